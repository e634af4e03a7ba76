// The RGJ methods the queries ask, each as rgj.<method>(...) by attribute
// lookup, or straight through the geometry base's native entry points when
// the instance's method is still the base's own (same answer, no call
// overhead).
#pragma once

#include "vesk/field/ambrel/field.h"
#include "vesk/field/geometry/base/rgj_capi.h"

namespace vesk::ambrel {

// The base's table, imported with the module.
inline const geometry::RGJCApi* rgj_capi() { return module_state().rgj_api; }

// 1 when the native entry point answers for rgj.<method>, 0 when the method
// must be called, -1 with an exception set.
inline int rgj_native(PyObject* rgj, geometry::RGJMethod method) {
  const geometry::RGJCApi* api = rgj_capi();
  if (api == nullptr || !PyObject_TypeCheck(rgj, api->rgj_type)) return 0;
  return api->is_own(rgj, method);
}

inline PyObject* name_of(const char* text) { return interned(text); }

inline Ref rgj_eval(PyObject* rgj, PyObject* points) {
  int native = rgj_native(rgj, geometry::kRGJEval);
  if (native < 0) return Ref();
  if (native) return Ref(rgj_capi()->eval(rgj, points));
  PyObject* args[2] = {rgj, points};
  return Ref(PyObject_VectorcallMethod(module_state().eval, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref rgj_squared_dist(PyObject* rgj, PyObject* points, PyObject* scaled, PyObject* inverted) {
  int native = rgj_native(rgj, geometry::kRGJSquaredDist);
  if (native < 0) return Ref();
  if (native) {
    int s = PyObject_IsTrue(scaled);
    if (s < 0) return Ref();
    int i = PyObject_IsTrue(inverted);
    if (i < 0) return Ref();
    return Ref(rgj_capi()->squared_dist(rgj, points, s, i));
  }
  const ModuleState& s = module_state();
  PyObject* args[4] = {rgj, points, scaled, inverted};
  return Ref(PyObject_VectorcallMethod(s.squared_dist, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       s.kw_scaled_inverted));
}

// A method taking points and min_dist_select: gradient, contact_point,
// repulsion_vector. `native` names its entry point, or is -1 for none.
struct SelectingMethod {
  const char* name;
  int native;
};
inline constexpr SelectingMethod kGradient{"gradient", geometry::kRGJGradient};
inline constexpr SelectingMethod kContactPoint{"contact_point", geometry::kRGJContactPoint};
inline constexpr SelectingMethod kRepulsionVector{"repulsion_vector", -1};

// rgj.<method>(points, min_dist_select=flag)
inline Ref rgj_selecting(PyObject* rgj, const SelectingMethod& method, PyObject* points,
                         PyObject* min_dist_select) {
  if (method.native >= 0) {
    int native = rgj_native(rgj, static_cast<geometry::RGJMethod>(method.native));
    if (native < 0) return Ref();
    if (native) {
      int select = PyObject_IsTrue(min_dist_select);
      if (select < 0) return Ref();
      return Ref(method.native == geometry::kRGJGradient ? rgj_capi()->gradient(rgj, points, select)
                                                         : rgj_capi()->contact_point(rgj, points, select));
    }
  }
  PyObject* name = name_of(method.name);
  if (name == nullptr) return Ref();
  PyObject* args[3] = {rgj, points, min_dist_select};
  return Ref(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       module_state().kw_min_dist_select));
}

// 1 when rgj.in_bbox(point) is truthy, 0 when not, -1 on error.
inline int rgj_in_bbox(PyObject* rgj, PyObject* point) {
  int native = rgj_native(rgj, geometry::kRGJInBbox);
  if (native < 0) return -1;
  if (native) return rgj_capi()->in_bbox(rgj, point);
  PyObject* args[2] = {rgj, point};
  Ref answer(PyObject_VectorcallMethod(module_state().in_bbox, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!answer) return -1;
  return PyObject_IsTrue(answer.get());
}

}  // namespace vesk::ambrel
