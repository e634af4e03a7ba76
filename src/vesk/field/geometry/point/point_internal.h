// Declarations shared by the source files of the point module.
#pragma once

#include "vesk/field/geometry/base/extension.h"

#include <new>

namespace vesk::point {

// Own fields after the base layout: the vertices as segments of no length,
// in the line strings' shapes (_p1 the vertices, _v zeros, _v_dot_v ones).
inline constexpr std::size_t kOwnFields = 3;

// The module's classes: ext.root is PointRGJ, ext.multi MultiPointRGJ.
extern geometry::ext::Extension ext;

int point_init(PyObject* self, PyObject* args, PyObject* kwargs);
extern PyMethodDef point_methods[];
extern PyMethodDef pickle_methods[];    // __reduce__, __setstate__
extern PyMethodDef module_functions[];  // the reconstructor

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_cfunction(FastMethod f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace vesk::point
