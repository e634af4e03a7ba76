// Native entry points of the geometry base, exported as the capsule
// vesk.field.geometry.base._C_API. A caller that holds an RGJ asks is_own()
// first: only when the instance's method is still the base's own (not
// overridden by a subclass, nor shadowed on the instance) does the native
// function give the same answer as calling the method.
//
//   const vesk::geometry::RGJCApi* api = vesk::geometry::import_rgj_capi();
//   if (api && api->is_own(rgj, vesk::geometry::kRGJEval) == 1)
//     risks = api->eval(rgj, points);
//
// Every function returns a new reference (or -1 / nullptr with an exception
// set); points are anything the method itself accepts. The functions reach
// repulsion_vector and get_dist_matrix by attribute lookup on the instance,
// as the methods do.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk::geometry {

inline constexpr int kRGJCApiVersion = 1;
inline constexpr const char kRGJCApiCapsule[] = "vesk.field.geometry.base._C_API";

enum RGJMethod : int {
  kRGJEval = 0,
  kRGJSquaredDist = 1,
  kRGJGradient = 2,
  kRGJContactPoint = 3,
  kRGJInBbox = 4,
  kRGJGetDistMatrix = 5,
};

struct RGJCApi {
  int version;  // kRGJCApiVersion
  PyTypeObject* rgj_type;
  PyTypeObject* multi_rgj_type;
  // 1 when obj.<method> is the base's own implementation, 0 when it is not
  // (or obj is no RGJ), -1 with an exception set.
  int (*is_own)(PyObject* obj, int method);
  // obj.eval(points): (m,) float64.
  PyObject* (*eval)(PyObject* obj, PyObject* points);
  // obj.squared_dist(points, scaled=..., inverted=...): (m,) float64.
  PyObject* (*squared_dist)(PyObject* obj, PyObject* points, int scaled, int inverted);
  // obj.gradient(points, min_dist_select=...): (m, 2) float64.
  PyObject* (*gradient)(PyObject* obj, PyObject* points, int min_dist_select);
  // obj.contact_point(points, min_dist_select=...): (rows, 2) float64.
  PyObject* (*contact_point)(PyObject* obj, PyObject* points, int min_dist_select);
  // obj.in_bbox(point): 1, 0, or -1 with an exception set.
  int (*in_bbox)(PyObject* obj, PyObject* point);
  // obj.get_dist_matrix(scaled=..., inverted=...): the stored matrix.
  PyObject* (*get_dist_matrix)(PyObject* obj, int scaled, int inverted);
};

// The table, or nullptr with an exception set. The base module is imported
// by its full name, not reached by attribute from the package: this runs
// while vesk.field.geometry itself is still being imported.
inline const RGJCApi* import_rgj_capi() {
  PyObject* module = PyImport_ImportModule("vesk.field.geometry.base");
  if (module == nullptr) return nullptr;
  PyObject* capsule = PyObject_GetAttrString(module, "_C_API");
  Py_DECREF(module);
  if (capsule == nullptr) return nullptr;
  auto* api = static_cast<const RGJCApi*>(PyCapsule_GetPointer(capsule, kRGJCApiCapsule));
  Py_DECREF(capsule);  // the module keeps the capsule for the life of the process
  if (api != nullptr && api->version != kRGJCApiVersion) {
    PyErr_Format(PyExc_ImportError, "%s has version %d, expected %d", kRGJCApiCapsule,
                 api->version, kRGJCApiVersion);
    return nullptr;
  }
  return api;
}

}  // namespace vesk::geometry
