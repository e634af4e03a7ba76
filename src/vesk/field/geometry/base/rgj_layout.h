// Instance layout of RGJGeometry, shared with the modules whose classes
// extend it (the line strings check their base against this size).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk::geometry {

struct RGJGeometryObject {
  PyObject_HEAD
  PyObject* coordinates;
  PyObject* repulsion;
  PyObject* inv_repulsion;
  PyObject* eye_repulsion;
  PyObject* grad_matrix;
  PyObject* properties;
  PyObject* bbox;
};

}  // namespace vesk::geometry
