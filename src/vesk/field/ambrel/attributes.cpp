// Attribute access of RiskField: every read and write under the object's lock.
#include "vesk/field/ambrel/field.h"
#include "vesk/field/ambrel/field_lock.h"

namespace vesk::ambrel {

namespace {

using ObjectMember = PyObject* RiskFieldObject::*;
using DoubleMember = double RiskFieldObject::*;

// closure of the getset entries: which member they expose.
struct ObjectAttr {
  // Pointer to the PyObject* member of RiskFieldObject that get_object and set_object read or
  // replace.
  ObjectMember member;
};
struct DoubleAttr {
  DoubleMember member;
};

// One static closure per exposed object attribute; its address goes into the getset entry below,
// so it lives as long as the type.
ObjectAttr attr_center_point{&RiskFieldObject::center_point};
ObjectAttr attr_size{&RiskFieldObject::size};
ObjectAttr attr_bbox{&RiskFieldObject::bbox};
ObjectAttr attr_extra_info{&RiskFieldObject::extra_info};
ObjectAttr attr_quadtree{&RiskFieldObject::quadtree};
ObjectAttr attr_minimum_cell_size{&RiskFieldObject::minimum_cell_size};
ObjectAttr attr_maximum_cell_size{&RiskFieldObject::maximum_cell_size};
DoubleAttr attr_risk_epsilon{&RiskFieldObject::risk_epsilon};
DoubleAttr attr_conservative_tol{&RiskFieldObject::conservative_tol};

// Whatever get_field yields is handed over with release(), so the caller receives the reference
// the Ref held.
PyObject* get_object(PyObject* self, void* closure) {
  return get_field(self, static_cast<ObjectAttr*>(closure)->member).release();
}

// Deleting the attribute stores None rather than raising; any other object is stored unchecked.
int set_object(PyObject* self, PyObject* value, void* closure) {
  set_field(self, static_cast<ObjectAttr*>(closure)->member, value ? value : Py_None);
  return 0;
}

PyObject* get_rgjs(PyObject* self, void*) { return get_field(self, &RiskFieldObject::rgjs).release(); }

int set_rgjs(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) value = Py_None;
  // Only an exact list or None is accepted: a list subclass or a tuple raises TypeError, e.g.
  // "Expected list, got tuple", and the member is left unchanged.
  if (value != Py_None && !PyList_CheckExact(value)) {
    PyErr_Format(PyExc_TypeError, msg::kExpectedType, "list", Py_TYPE(value)->tp_name);
    return -1;
  }
  set_field(self, &RiskFieldObject::rgjs, value);
  return 0;
}

PyObject* get_double(PyObject* self, void* closure) {
  return PyFloat_FromDouble(get_scalar(self, static_cast<DoubleAttr*>(closure)->member));
}

int set_double(PyObject* self, PyObject* value, void* closure) {
  // Deleting a float attribute raises NotImplementedError with the text "__del__".
  if (value == nullptr) {
    PyErr_SetString(PyExc_NotImplementedError, msg::kDelete);
    return -1;
  }
  // An exact float is read directly; anything else goes through PyFloat_AsDouble, so ints and
  // objects with __float__ convert too.
  double v = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
  // -1.0 is a valid value, so only a pending error marks failure.
  if (v == -1.0 && PyErr_Occurred()) return -1;
  set_scalar(self, static_cast<DoubleAttr*>(closure)->member, v);
  return 0;
}

PyObject* get_conservative(PyObject* self, void*) {
  // The flag is stored as an integer; any nonzero value reads as True.
  return new_bool(get_scalar(self, &RiskFieldObject::conservative) != 0);
}

int set_conservative(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_NotImplementedError, msg::kDelete);
    return -1;
  }
  // Truth follows Python's rules: 0 or an empty list store 0, a non-empty string stores 1; a
  // failing __bool__ returns -1 and leaves the flag as it was.
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  set_scalar(self, &RiskFieldObject::conservative, truth);
  return 0;
}

// Getters pass through guarded and setters through mutating_setter; rgjs and conservative carry no
// closure because their functions name their member themselves.
AddGetSets attributes{
    {"rgjs", guarded<get_rgjs>, mutating_setter<set_rgjs>, nullptr, nullptr},
    {"center_point", guarded<get_object>, mutating_setter<set_object>, nullptr, &attr_center_point},
    {"size", guarded<get_object>, mutating_setter<set_object>, nullptr, &attr_size},
    {"bbox", guarded<get_object>, mutating_setter<set_object>, nullptr, &attr_bbox},
    {"extra_info", guarded<get_object>, mutating_setter<set_object>, nullptr, &attr_extra_info},
    {"quadtree", guarded<get_object>, mutating_setter<set_object>, nullptr, &attr_quadtree},
    {"minimum_cell_size", guarded<get_object>, mutating_setter<set_object>, nullptr, &attr_minimum_cell_size},
    {"maximum_cell_size", guarded<get_object>, mutating_setter<set_object>, nullptr, &attr_maximum_cell_size},
    {"risk_epsilon", guarded<get_double>, mutating_setter<set_double>, nullptr, &attr_risk_epsilon},
    {"conservative_tol", guarded<get_double>, mutating_setter<set_double>, nullptr, &attr_conservative_tol},
    {"conservative", guarded<get_conservative>, mutating_setter<set_conservative>, nullptr, nullptr},
};

}  // namespace

}  // namespace vesk::ambrel
