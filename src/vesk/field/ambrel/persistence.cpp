// Pickling: a reconstructor call plus a state tuple holding every field in
// alphabetical order, guarded by a layout checksum. The reconstructor's name
// and the checksums are part of the stored format; stored pickles depend on
// them, so they never change.
#include "vesk/field/ambrel/pyops.h"

namespace vesk::ambrel {

namespace {

// Written into every pickle made by field_reduce.
constexpr long kChecksum = 0x35902b;
// The checksums unpickle_risk_field accepts; the first equals kChecksum.
constexpr long kAcceptedChecksums[] = {0x35902b, 0xc9ca7ca, 0xc33cc1e};
// The entries of the state tuple. A 14th entry, when present, holds the instance __dict__.
constexpr Py_ssize_t kStateFields = 13;
// Looked up in the module globals by field_reduce and registered under the same name as a module
// function at the end of this file.
const char kReconstructor[] = "__pyx_unpickle_RiskField";

// The 13 entries of the state, read together under the object's lock.
Ref capture_state(PyObject* self) {
  // Borrowed under the lock into Refs, so the objects stay alive while the tuple is built after
  // the lock is released.
  Ref objects[8];
  double conservative_tol, risk_epsilon;
  int reload_center, conservative;
  Py_ssize_t rgj_idx;
  Py_BEGIN_CRITICAL_SECTION(self);
  RiskFieldObject* f = as_field(self);
  objects[0] = Ref::borrow(f->bbox);
  objects[1] = Ref::borrow(f->center_point);
  objects[2] = Ref::borrow(f->extra_info);
  objects[3] = Ref::borrow(f->maximum_cell_size);
  objects[4] = Ref::borrow(f->minimum_cell_size);
  objects[5] = Ref::borrow(f->quadtree);
  objects[6] = Ref::borrow(f->rgjs);
  objects[7] = Ref::borrow(f->size);
  conservative_tol = f->conservative_tol;
  risk_epsilon = f->risk_epsilon;
  reload_center = f->reload_center;
  conservative = f->conservative;
  rgj_idx = f->rgj_idx;
  Py_END_CRITICAL_SECTION();
  // Indexes: 0 reload_center, 1 bbox, 2 center_point, 3 conservative, 4 conservative_tol, 5
  // extra_info, 6 maximum_cell_size, 7 minimum_cell_size, 8 quadtree, 9 rgj_idx, 10 rgjs, 11
  // risk_epsilon, 12 size. apply_state reads the same positions, and "N" hands over the new bools
  // and int.
  return Ref(Py_BuildValue("(NOONdOOOONOdO)", new_bool(reload_center != 0), objects[0].get(),
                           objects[1].get(), new_bool(conservative != 0), conservative_tol,
                           objects[2].get(), objects[3].get(), objects[4].get(), objects[5].get(),
                           PyLong_FromSsize_t(rgj_idx), objects[6].get(), risk_epsilon,
                           objects[7].get()));
}

// Whether any of the object-valued entries is set: then the state cannot
// travel inside the reconstructor's arguments.
bool has_object_entries(PyObject* state) {
  // The eight object entries. Flags, floats and rgj_idx (0, 3, 4, 9, 11) never force deferral.
  for (Py_ssize_t i : {1, 2, 5, 6, 7, 8, 10, 12}) {
    if (PyTuple_GET_ITEM(state, i) != Py_None) return true;
  }
  return false;
}

PyObject* field_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("__reduce__", nargs, kwnames)) return nullptr;
  Ref state = capture_state(self);
  if (!state) return nullptr;
  bool deferred = false;
  PyObject* dict_found = nullptr;
  // Returns 0 with dict_found null when there is no __dict__, as for a plain RiskField.
  if (PyObject_GetOptionalAttrString(self, "__dict__", &dict_found) < 0) return nullptr;
  Ref instance_dict(dict_found);
  if (instance_dict && instance_dict.get() != Py_None) {
    int nonempty = truth(instance_dict.get());
    if (nonempty < 0) return nullptr;
    if (nonempty) {
      Ref extended(PyTuple_Pack(1, instance_dict.get()));
      if (!extended) return nullptr;
      // The dict becomes entry 13, which apply_state reads after the 13 fields.
      state = Ref(PySequence_Concat(state.get(), extended.get()));
      if (!state) return nullptr;
      deferred = true;
    }
  }
  // Example: a field whose objects are all None and with no dict is rebuilt from the
  // reconstructor's arguments alone. If any entry is set, pickle creates the object first and then
  // passes the state to __setstate__, so entries can refer back to the field.
  if (!deferred) deferred = has_object_entries(state.get());
  Ref reconstructor = global(kReconstructor);
  if (!reconstructor) return nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  if (deferred) {
    // Deferred form: the reconstructor gets None as its state and the state travels as the third
    // item of the reduce tuple.
    return Py_BuildValue("(O(OlO)O)", reconstructor.get(), type, kChecksum, Py_None, state.get());
  }
  return Py_BuildValue("(O(OlO))", reconstructor.get(), type, kChecksum, state.get());
}

bool state_entry(PyObject* state, Py_ssize_t i, PyObject** out) {
  // PyTuple_GET_ITEM does no bounds check, so a short tuple is turned into an IndexError here.
  if (i >= PyTuple_GET_SIZE(state)) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return false;
  }
  *out = PyTuple_GET_ITEM(state, i);
  return true;
}

bool apply_state(PyObject* self, PyObject* state) {
  PyObject* entry;
  auto object_field = [&](Py_ssize_t i, PyObject* RiskFieldObject::*member) {
    if (!state_entry(state, i, &entry)) return false;
    set_field(self, member, entry);
    return true;
  };
  auto flag_field = [&](Py_ssize_t i, int RiskFieldObject::*member) {
    if (!state_entry(state, i, &entry)) return false;
    // Any truthy entry is stored as 1; for example 2 becomes 1.
    int value = truth(entry);
    if (value < 0) return false;
    set_scalar(self, member, value);
    return true;
  };
  auto double_field = [&](Py_ssize_t i, double RiskFieldObject::*member) {
    if (!state_entry(state, i, &entry)) return false;
    double value = PyFloat_AsDouble(entry);
    // -1.0 is also a valid value, so only a pending error marks failure.
    if (value == -1.0 && PyErr_Occurred()) return false;
    set_scalar(self, member, value);
    return true;
  };
  // Entries are applied in order; if one fails, the earlier ones stay applied.
  if (!flag_field(0, &RiskFieldObject::reload_center)) return false;
  if (!object_field(1, &RiskFieldObject::bbox)) return false;
  if (!object_field(2, &RiskFieldObject::center_point)) return false;
  if (!flag_field(3, &RiskFieldObject::conservative)) return false;
  if (!double_field(4, &RiskFieldObject::conservative_tol)) return false;
  if (!object_field(5, &RiskFieldObject::extra_info)) return false;
  if (!object_field(6, &RiskFieldObject::maximum_cell_size)) return false;
  if (!object_field(7, &RiskFieldObject::minimum_cell_size)) return false;
  if (!object_field(8, &RiskFieldObject::quadtree)) return false;
  if (!state_entry(state, 9, &entry)) return false;
  // A value that does not fit Py_ssize_t raises OverflowError.
  Py_ssize_t cursor = PyNumber_AsSsize_t(entry, PyExc_OverflowError);
  if (cursor == -1 && PyErr_Occurred()) return false;
  set_scalar(self, &RiskFieldObject::rgj_idx, cursor);
  if (!state_entry(state, 10, &entry)) return false;
  // Only None or an exact list is accepted; list subclasses are rejected.
  if (entry != Py_None && !PyList_CheckExact(entry)) {
    PyErr_Format(PyExc_TypeError, msg::kExpectedType, "list", Py_TYPE(entry)->tp_name);
    return false;
  }
  set_field(self, &RiskFieldObject::rgjs, entry);
  if (!double_field(11, &RiskFieldObject::risk_epsilon)) return false;
  if (!object_field(12, &RiskFieldObject::size)) return false;

  // A shorter tuple has already failed above, so this returns for exactly 13 entries.
  if (PyTuple_GET_SIZE(state) <= kStateFields) return true;
  PyObject* extra = PyTuple_GET_ITEM(state, kStateFields);
  int present = truth(extra);
  // A falsy extra entry, such as an empty dict or None, is skipped; a failed truth test returns
  // false.
  if (present <= 0) return present == 0;
  Ref instance_dict = getattr(self, "__dict__");
  if (!instance_dict) return false;
  // A dict is updated directly; anything else answers through its update method.
  if (PyDict_Check(instance_dict.get())) return PyDict_Update(instance_dict.get(), extra) == 0;
  return static_cast<bool>(call_method(instance_dict.get(), "update", {extra}));
}

PyObject* field_setstate(PyObject* self, PyObject* state) {
  // None gets its own message, before the general tuple check.
  if (state == Py_None) {
    PyErr_SetString(PyExc_TypeError, msg::kNotNone);
    return nullptr;
  }
  if (!PyTuple_Check(state)) {
    PyErr_Format(PyExc_TypeError, msg::kExpectedType, "tuple", Py_TYPE(state)->tp_name);
    return nullptr;
  }
  if (!apply_state(self, state)) return nullptr;
  return new_none();
}

bool accepted(long checksum) {
  for (long known : kAcceptedChecksums) {
    if (checksum == known) return true;
  }
  return false;
}

// pickle.PickleError with the given and accepted checksums, formatted as the
// interpreter's % operator does (a negative checksum prints with its sign).
void raise_incompatible(PyObject* checksum) {
  // If any step here fails, that step's exception stays set in place of the PickleError.
  Ref pickle(PyImport_ImportModule("pickle"));
  if (!pickle) return;
  Ref error = getattr(pickle.get(), "PickleError");
  if (!error) return;
  Ref format(PyUnicode_FromString(msg::kIncompatibleChecksums));
  if (!format) return;
  // The given checksum, the three accepted ones and the layout text fill the message's five
  // fields.
  Ref values(Py_BuildValue("(Ollls)", checksum, kAcceptedChecksums[0], kAcceptedChecksums[1],
                           kAcceptedChecksums[2], msg::kRiskFieldLayout));
  if (!values) return;
  Ref text(PyUnicode_Format(format.get(), values.get()));
  if (!text) return;
  PyErr_SetObject(error.get(), text.get());
}

PyObject* unpickle_risk_field(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature sig{kReconstructor, {"__pyx_type", "__pyx_checksum", "__pyx_state"}, 3};
  PyObject* a[3];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  // A checksum outside the range of a C long raises OverflowError from PyLong_AsLong.
  long checksum = PyLong_AsLong(a[1]);
  if (checksum == -1 && PyErr_Occurred()) return nullptr;
  PyObject* state = a[2];
  // None is allowed: deferred pickles pass None here and supply the state through __setstate__.
  if (state != Py_None && !PyTuple_Check(state)) {
    PyErr_Format(PyExc_TypeError, msg::kArgumentType, "__pyx_state", "tuple",
                 Py_TYPE(state)->tp_name);
    return nullptr;
  }
  if (!accepted(checksum)) {
    // The rejected checksum is rebuilt as an int so the formatting prints it with its sign.
    Ref given(PyLong_FromLong(checksum));
    if (given) raise_incompatible(given.get());
    return nullptr;
  }
  Ref object = new_for_reconstruct(risk_field_type(), a[0]);
  if (!object) return nullptr;
  // With a None state the bare object is returned, and pickle calls __setstate__ on it next.
  if (state != Py_None && !apply_state(object.get(), state)) return nullptr;
  return object.release();
}

// Appended to method_registry, which create_type copies into the type.
AddMethods methods{
    {"__reduce__", fastcall(guarded<field_reduce>), kFastKw, nullptr},
    {"__setstate__", guarded<field_setstate>, METH_O, nullptr},
};

// Added by add_module_functions to the module dict, which is where field_reduce's
// global(kReconstructor) finds it.
AddModuleFunctions functions{
    {kReconstructor, fastcall(guarded<unpickle_risk_field>), kFastKw,
     "__pyx_unpickle_RiskField($module, /, __pyx_type, __pyx_checksum, __pyx_state)\n--\n\n"
     "Rebuilds a pickled RiskField."},
};

}  // namespace

}  // namespace vesk::ambrel
