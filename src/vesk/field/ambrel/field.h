// The RiskField instance layout and what the files of this module share:
// the module namespace, field access under the object's lock, and the
// registries through which each concern file adds its methods to the type.
#pragma once

#include "native/args.h"
#include "native/messages.h"
#include "native/module.h"
#include "native/ref.h"
#include "vesk/field/geometry/base/rgj_capi.h"
#include "vesk/field/quadtree/quadtree_api.h"

#include <initializer_list>
#include <vector>

namespace vesk::ambrel {

// See field_lock.h. Zero (unlocked, no owner) when the object is allocated.
struct FieldMutex {
  PyMutex mutex;
  unsigned long owner;
  Py_ssize_t depth;
};

struct RiskFieldObject {
  PyObject_HEAD
  PyObject* rgjs;
  PyObject* center_point;
  PyObject* size;
  PyObject* bbox;
  PyObject* extra_info;
  PyObject* quadtree;
  PyObject* minimum_cell_size;
  PyObject* maximum_cell_size;
  double risk_epsilon;
  double conservative_tol;
  int conservative;
  int reload_center;
  Py_ssize_t rgj_idx;
  FieldMutex lock;
};

inline RiskFieldObject* as_field(PyObject* self) {
  return reinterpret_cast<RiskFieldObject*>(self);
}

// The module's namespace dict (borrowed; the module lives as long as the
// process once imported, re-initialisation being refused).
PyObject* module_globals();
// The RiskField class itself (borrowed), for the places that call it by
// identity rather than by name.
PyTypeObject* risk_field_type();
// The constructor's parameters, for its parser and the class docstring.
extern const Signature kInitSig;
// The numpy module the field imported (borrowed): a native path that
// stands for a call of np.<function> checks that the global np is still it.
PyObject* numpy_imported();
// np.inf as read when the module was imported: the default maximum cell size.
PyObject* default_maximum_cell_size();

// Names, keyword tuples and native tables the field uses, made once by the
// module's exec slot: a failure there fails the import, instead of being
// cached by a function-local static (or held under its guard while an
// import runs).
struct ModuleState {
  PyObject* rgj_idx;            // "rgj_idx"
  PyObject* eval;               // "eval"
  PyObject* squared_dist;       // "squared_dist"
  PyObject* in_bbox;            // "in_bbox"
  PyObject* find_quads_chain;   // "find_quads_chain"
  PyObject* group_points;       // "_RiskField__group_points_by_quads_with_rgjs"
  PyObject* kw_scaled_inverted;  // ("scaled", "inverted")
  PyObject* kw_min_dist_select;  // ("min_dist_select",)
  const geometry::RGJCApi* rgj_api;
  const VeskQuadTreeAPI* quadtree_api;
};
const ModuleState& module_state();

// A module-level name, looked up at each use.
inline Ref global(const char* name) { return lookup_global(module_globals(), name); }
inline bool warn(const char* text) { return vesk::warn(module_globals(), text); }

// One object field read or written under the object's critical section.
inline Ref get_field(PyObject* self, PyObject* RiskFieldObject::*member) {
  Ref out;
  Py_BEGIN_CRITICAL_SECTION(self);
  out = Ref::borrow(as_field(self)->*member);
  Py_END_CRITICAL_SECTION();
  return out;
}

inline void set_field(PyObject* self, PyObject* RiskFieldObject::*member, PyObject* value) {
  PyObject* old;
  Py_BEGIN_CRITICAL_SECTION(self);
  old = as_field(self)->*member;
  Py_XINCREF(value);
  as_field(self)->*member = value;
  Py_END_CRITICAL_SECTION();
  Py_XDECREF(old);
}

template <typename T>
inline T get_scalar(PyObject* self, T RiskFieldObject::*member) {
  T out;
  Py_BEGIN_CRITICAL_SECTION(self);
  out = as_field(self)->*member;
  Py_END_CRITICAL_SECTION();
  return out;
}

template <typename T>
inline void set_scalar(PyObject* self, T RiskFieldObject::*member, T value) {
  Py_BEGIN_CRITICAL_SECTION(self);
  as_field(self)->*member = value;
  Py_END_CRITICAL_SECTION();
}

// Registries filled by static objects in each concern file before the
// module's exec slot assembles the type.
std::vector<PyMethodDef>& method_registry();
std::vector<PyGetSetDef>& getset_registry();
std::vector<PyType_Slot>& slot_registry();
std::vector<PyMethodDef>& module_function_registry();

struct AddMethods {
  AddMethods(std::initializer_list<PyMethodDef> defs) {
    method_registry().insert(method_registry().end(), defs);
  }
};
struct AddGetSets {
  AddGetSets(std::initializer_list<PyGetSetDef> defs) {
    getset_registry().insert(getset_registry().end(), defs);
  }
};
struct AddSlots {
  AddSlots(std::initializer_list<PyType_Slot> defs) {
    slot_registry().insert(slot_registry().end(), defs);
  }
};
struct AddModuleFunctions {
  AddModuleFunctions(std::initializer_list<PyMethodDef> defs) {
    module_function_registry().insert(module_function_registry().end(), defs);
  }
};

// Casts a METH_FASTCALL | METH_KEYWORDS implementation for a PyMethodDef.
using FastKwFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fastcall(FastKwFn fn) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)); }
inline constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// The box and the centre after RGJs were appended (reload_bbox: whether to
// reload the box).
bool refresh_after_add(PyObject* self, PyObject* reload_bbox);

// After a mutation failed once it had begun to edit the quadtree: the tree
// is rebuilt over the field's RGJs, or dropped when even that fails, so it
// never lists RGJs the field does not have. The pending error is kept.
void rebuild_or_drop_tree(PyObject* self);

// np.atleast_2d(points).astype(float): the conversion every batch query
// applies to its points.
Ref to_point_array(PyObject* points);

}  // namespace vesk::ambrel
