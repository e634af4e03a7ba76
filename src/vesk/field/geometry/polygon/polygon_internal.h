// Declarations shared by the source files of the polygon module.
#pragma once

#include "vesk/field/geometry/base/extension.h"

#include <new>

namespace vesk::polygon {

// Own fields after the base layout, by index.
enum OwnField : std::size_t {
  kP1 = 0,          // _p1: start of every edge, float64 (n, 2)
  kV = 1,           // _v: direction of every edge, float64 (n, 2)
  kVdotV = 2,       // _v_dot_v: squared edge lengths, 0 read as 1.0, float64 (n,)
  kVertices = 3,    // _vertices: every ring's vertices, closed, float64 (k, 2)
  kRingOffsets = 4,     // _ring_offsets: ring r is _vertices[o[r]:o[r + 1]], int64 (R + 1,)
  kPolygonOffsets = 5,  // _polygon_offsets: polygon p is rings o[p] to o[p + 1], int64 (P + 1,)
  kOwnFields = 6,
};

// The module's classes: ext.root is PolygonRGJ, ext.multi MultiPolygonRGJ.
extern geometry::ext::Extension ext;

int polygon_init(PyObject* self, PyObject* args, PyObject* kwargs);
extern PyMethodDef polygon_methods[];
extern PyMethodDef pickle_methods[];    // __reduce__, __setstate__
extern PyMethodDef module_functions[];  // the reconstructor

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_cfunction(FastMethod f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace vesk::polygon
