// Pickling of the line strings: a reconstructor call plus a state tuple of
// the twelve fields in alphabetical order, guarded by a layout checksum.
#include "native/args.h"
#include "native/messages.h"
#include "native/module.h"
#include "vesk/field/geometry/linestring/linestring_internal.h"

namespace vesk::linestring {
namespace {

using geometry::RGJGeometryObject;

// Written into every pickle by reduce. reconstruct accepts it and both other entries of kAccepted,
// so a pickle carrying any of those three checksums loads through the same twelve-entry layout.
constexpr long kChecksum = 0x6c1788e;  // written; the two others are accepted
constexpr long kAccepted[] = {0x6c1788e, 0xea76c65, 0x175d8fd};
// The state holds exactly twelve entries in the order of state_slots. apply_state treats a
// thirteenth entry as an optional instance dictionary and ignores anything after it.
constexpr Py_ssize_t kStateSize = 12;
// reduce looks these two names up in the module globals, and reconstructor_defs registers them, so
// the two must match; reconstruct also uses them as the function name in argument errors.
constexpr const char kLineReconstructor[] = "__pyx_unpickle_LineStringRGJ";
constexpr const char kMultiReconstructor[] = "__pyx_unpickle_MultiLineStringRGJ";

// The object fields in state order, lines_n (entry 8) aside.
void state_slots(PyObject* self, PyObject** out[kStateSize]) {
  // Slot 8 is left null because lines_n is a C integer, not an object field; reduce and
  // apply_state both branch on kLinesN before they dereference a slot.
  RGJGeometryObject* b = base_of(self);
  SegmentFields* f = fields_of(self);
  out[0] = &f->p1;
  out[1] = &f->v;
  out[2] = &f->v_dot_v;
  out[3] = &b->bbox;
  out[4] = &b->coordinates;
  out[5] = &b->eye_repulsion;
  out[6] = &b->grad_matrix;
  out[7] = &b->inv_repulsion;
  out[8] = nullptr;
  out[9] = &f->points_in_line_pair;
  out[10] = &b->properties;
  out[11] = &b->repulsion;
}

// Must equal the index that state_slots leaves null, or a null slot pointer would be dereferenced.
constexpr Py_ssize_t kLinesN = 8;

// Returns (reconstructor, (type, checksum, state)) when every object field is None and there is no
// truthy __dict__. Otherwise it returns (reconstructor, (type, checksum, None), state), which
// makes pickle call __setstate__ with state after the reconstructor has built the object. A fresh
// object whose eleven object fields are all None takes the two-element form.
PyObject* reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("__reduce__", nargs, kwnames)) return nullptr;
  Ref fields(PyTuple_New(kStateSize));
  if (!fields) return nullptr;
  PyObject** slots[kStateSize];
  state_slots(self, slots);
  bool any_object = false;
  bool failed = false;
  // The reads and their Py_NewRef run inside the critical section, so each value is owned before
  // the lock drops and the twelve entries come from one consistent view of the object.
  Py_BEGIN_CRITICAL_SECTION(self);
  for (Py_ssize_t i = 0; i < kStateSize; ++i) {
    PyObject* value;
    if (i == kLinesN) {
      value = PyLong_FromSsize_t(fields_of(self)->lines_n);
      if (value == nullptr) {
        failed = true;
        break;
      }
    } else {
      value = Py_NewRef(*slots[i]);
      // lines_n is always an integer and does not count here; only an object field other than None
      // sends the state through __setstate__.
      any_object = any_object || value != Py_None;
    }
    PyTuple_SET_ITEM(fields.get(), i, value);
  }
  Py_END_CRITICAL_SECTION();
  // The partly filled tuple is released by its Ref and the conversion error stays set.
  if (failed) return nullptr;

  Ref state_tuple = std::move(fields);
  bool deferred = any_object;
  PyObject* dict = nullptr;
  // An object without __dict__ leaves dict null with a return of 0, so it simply skips the
  // dictionary step.
  if (PyObject_GetOptionalAttrString(self, "__dict__", &dict) < 0) return nullptr;
  Ref owned_dict(dict);
  if (dict != nullptr && dict != Py_None) {
    const int truth = PyObject_IsTrue(dict);
    if (truth < 0) return nullptr;
    // Only a truthy dictionary is appended, as entry 12 of a new thirteen-element tuple; an empty
    // one leaves the state at twelve entries.
    if (truth) {
      Ref extra(PyTuple_Pack(1, dict));
      if (!extra) return nullptr;
      state_tuple = Ref(PySequence_Concat(state_tuple.get(), extra.get()));
      if (!state_tuple) return nullptr;
      deferred = true;
    }
  }

  // PyObject_TypeCheck is also true for subclasses, so subclasses of the multi type are rebuilt by
  // the multi reconstructor.
  const bool multi = PyObject_TypeCheck(self, vesk::linestring::state.multi_type);
  Ref reconstructor = lookup_global(vesk::linestring::state.globals,
                                    multi ? kMultiReconstructor : kLineReconstructor);
  if (!reconstructor) return nullptr;
  Ref checksum(PyLong_FromLong(kChecksum));
  if (!checksum) return nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  if (deferred) {
    Ref args(PyTuple_Pack(3, type, checksum.get(), Py_None));
    if (!args) return nullptr;
    return PyTuple_Pack(3, reconstructor.get(), args.get(), state_tuple.get());
  }
  Ref args(PyTuple_Pack(3, type, checksum.get(), state_tuple.get()));
  if (!args) return nullptr;
  return PyTuple_Pack(2, reconstructor.get(), args.get());
}

// Entries 0 to 11 in order, lines_n through the integer protocol; then the
// instance dictionary, when there is a truthy entry 12.
bool apply_state(PyObject* self, PyObject* state_tuple) {
  PyObject** slots[kStateSize];
  state_slots(self, slots);
  for (Py_ssize_t i = 0; i < kStateSize; ++i) {
    PyObject* item = PyTuple_GetItem(state_tuple, i);  // IndexError when short
    if (item == nullptr) return false;
    if (i == kLinesN) {
      // PyNumber_AsSsize_t goes through __index__, so a float fails with TypeError and a too large
      // integer with OverflowError. Because -1 is also a valid result, PyErr_Occurred tells the
      // two apart.
      const Py_ssize_t n = PyNumber_AsSsize_t(item, PyExc_OverflowError);
      if (n == -1 && PyErr_Occurred()) return false;
      write_lines_n(self, n);
    } else {
      // Entries are written in index order, so a failure at entry i leaves entries 0 to i-1
      // already replaced.
      write_slot(self, slots[i], item);
    }
  }
  if (PyTuple_GET_SIZE(state_tuple) <= kStateSize) return true;
  PyObject* extra = PyTuple_GET_ITEM(state_tuple, kStateSize);
  const int truth = PyObject_IsTrue(extra);
  // A falsy entry 12 returns true with nothing merged; a failing truth test returns false with its
  // error set.
  if (truth <= 0) return truth == 0;
  Ref dict = getattr(self, "__dict__");
  if (!dict) return false;
  // An exact dict is merged directly; any other mapping goes through its own update method.
  if (PyDict_CheckExact(dict.get())) return PyDict_Update(dict.get(), extra) == 0;
  return static_cast<bool>(call_method(dict.get(), "update", {extra}));
}

PyObject* setstate(PyObject* self, PyObject* state_tuple) {
  if (state_tuple == Py_None) {
    PyErr_SetString(PyExc_TypeError, msg::kNotNone);
    return nullptr;
  }
  if (!PyTuple_Check(state_tuple)) {
    PyErr_Format(PyExc_TypeError, msg::kExpectedType, "tuple", Py_TYPE(state_tuple)->tp_name);
    return nullptr;
  }
  return apply_state(self, state_tuple) ? new_none() : nullptr;
}

// The order of checks is: parse the three arguments, convert the checksum to a C long, type-check
// the state, match the checksum, create the object, then apply the state. A None state means the
// deferred form, where __setstate__ applies the state later.
PyObject* reconstruct(const char* fname, PyTypeObject* cls, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(Signature{fname, {"__pyx_type", "__pyx_checksum", "__pyx_state"}, 3}, args,
                  nargs, kwnames, a))
    return nullptr;
  const long checksum = PyLong_AsLong(a[1]);
  if (checksum == -1 && PyErr_Occurred()) return nullptr;
  PyObject* state_tuple = a[2];
  if (state_tuple != Py_None && !PyTuple_Check(state_tuple)) {
    PyErr_Format(PyExc_TypeError, msg::kArgumentType, "__pyx_state", "tuple",
                 Py_TYPE(state_tuple)->tp_name);
    return nullptr;
  }
  bool accepted = false;
  for (long c : kAccepted) accepted = accepted || c == checksum;
  if (!accepted) {
    Ref pickle(PyImport_ImportModule("pickle"));
    if (!pickle) return nullptr;
    Ref error = getattr(pickle.get(), "PickleError");
    if (!error) return nullptr;
    // Filled with the interpreter's own % formatting, as the format's
    // other writers do.
    Ref format(PyUnicode_FromString(msg::kIncompatibleChecksums));
    if (!format) return nullptr;
    // The received checksum, the three accepted ones and the layout text are passed to %
    // formatting in that order.
    Ref values(Py_BuildValue("(lllls)", checksum, kAccepted[0], kAccepted[1], kAccepted[2],
                             msg::kLineStringLayout));
    if (!values) return nullptr;
    Ref text(PyUnicode_Format(format.get(), values.get()));
    // If formatting fails, its own error is left set and returned instead of the PickleError.
    if (text) PyErr_SetObject(error.get(), text.get());
    return nullptr;
  }
  Ref obj = new_for_reconstruct(cls, a[0]);
  if (!obj) return nullptr;
  if (state_tuple != Py_None && !apply_state(obj.get(), state_tuple)) return nullptr;
  return obj.release();
}

PyObject* unpickle_line(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reconstruct(kLineReconstructor, vesk::linestring::state.line_type, args, nargs, kwnames);
}

PyObject* unpickle_multi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reconstruct(kMultiReconstructor, vesk::linestring::state.multi_type, args, nargs, kwnames);
}

}  // namespace

// __setstate__ takes its one argument directly under METH_O. Its pointer passes through void (*)()
// before the PyCFunction cast, which is the usual way to convert between function pointer types.
PyMethodDef pickle_methods[] = {
    {"__reduce__", as_cfunction(guarded<reduce>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("__reduce__($self, /)\n--\n\nReconstructor call and state for pickling.")},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<setstate>)), METH_O,
     PyDoc_STR("__setstate__($self, state, /)\n--\n\nRestore the fields from a pickled state tuple.")},
    {nullptr, nullptr, 0, nullptr},
};

// These entries are registered under the same names that reduce looks up in the module globals.
PyMethodDef reconstructor_defs[] = {
    {kLineReconstructor, as_cfunction(guarded<unpickle_line>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("Rebuild a pickled LineStringRGJ.")},
    {kMultiReconstructor, as_cfunction(guarded<unpickle_multi>), METH_FASTCALL | METH_KEYWORDS,
     PyDoc_STR("Rebuild a pickled MultiLineStringRGJ.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vesk::linestring
