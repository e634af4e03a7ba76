// Declarations shared by the source files of the line-string module.
#pragma once

#include "native/ref.h"
#include "vesk/field/geometry/base/rgj_layout.h"
#include "vesk/field/geometry/base/slots.h"

#include <cstddef>

namespace vesk::linestring {

// The segment model, stored after the base's instance layout. Its offset is
// only known once the base type is bound (a base built larger than the
// layout header says keeps its extra room), so it is reached through
// fields_of().
struct SegmentFields {
  PyObject* points_in_line_pair;
  PyObject* p1;
  PyObject* v;
  PyObject* v_dot_v;
  Py_ssize_t lines_n;
};

// Module state, set once by the exec slot (the module cannot be initialised
// twice in a process).
struct State {
  PyTypeObject* multi_rgj_type = nullptr;  // bound base of LineStringRGJ
  PyTypeObject* rgj_type = nullptr;
  PyTypeObject* line_type = nullptr;   // LineStringRGJ
  PyTypeObject* multi_type = nullptr;  // MultiLineStringRGJ
  PyObject* globals = nullptr;         // the module's namespace
  std::ptrdiff_t fields_offset = 0;
};

extern State state;

inline SegmentFields* fields_of(PyObject* self) {
  return reinterpret_cast<SegmentFields*>(reinterpret_cast<char*>(self) + state.fields_offset);
}

inline geometry::RGJGeometryObject* base_of(PyObject* self) {
  return reinterpret_cast<geometry::RGJGeometryObject*>(self);
}

using geometry::read_slot;
using geometry::write_slot;
Py_ssize_t read_lines_n(PyObject* self);
void write_lines_n(PyObject* self, Py_ssize_t value);

// Methods (segments.cpp, pickling.cpp).
int line_init(PyObject* self, PyObject* args, PyObject* kwargs);
int multi_init(PyObject* self, PyObject* args, PyObject* kwargs);
extern PyMethodDef line_methods[];
extern PyMethodDef multi_methods[];
extern PyMethodDef pickle_methods[];         // __reduce__, __setstate__
extern PyMethodDef reconstructor_defs[];     // the module-level reconstructors
int prepare_segments();                     // interned names; after the types exist

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_cfunction(FastMethod f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace vesk::linestring
