// The field as a sized, iterable, indexable collection of its RGJs. The
// field is its own iterator: one cursor, shared by every loop over it.
#include "vesk/field/ambrel/pyops.h"

namespace vesk::ambrel {

namespace {

// All three protocols read the rgjs list fresh on each call. The length, sequence and mapping
// slots share the same functions. The cursor lives in the field's rgj_idx scalar: __iter__ rewinds
// it and hands back the field, and __next__ reads it and advances it. Subscription takes a Python
// int or a numpy integer for one RGJ. Any other iterable except str and bytes gives a list of
// RGJs, and every other index type gets a warning and None.
Py_ssize_t field_len(PyObject* self) {
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  return PyObject_Size(rgjs.get());
}

PyObject* field_iter(PyObject* self) {
  // Every new loop rewinds the cursor, and with it every loop already in progress.
  set_scalar(self, &RiskFieldObject::rgj_idx, Py_ssize_t{0});
  return Py_NewRef(self);
}

// NULL without an exception ends the iteration; the cursor stays past the
// end until the next __iter__.
PyObject* field_next(PyObject* self) {
  Py_ssize_t cursor = get_scalar(self, &RiskFieldObject::rgj_idx);
  // The size is taken through the field's own length slot on each step, so a list that grows
  // during a loop is followed to its new end.
  Py_ssize_t n = PyObject_Size(self);
  if (n < 0) return nullptr;
  if (cursor >= n) return nullptr;
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  Ref index(PyLong_FromSsize_t(cursor));
  if (!index) return nullptr;
  Ref rgj(PyObject_GetItem(rgjs.get(), index.get()));
  if (!rgj) return nullptr;
  // The cursor advances only after a successful fetch, so a failed lookup leaves it on the same
  // RGJ.
  set_scalar(self, &RiskFieldObject::rgj_idx, cursor + 1);
  return rgj.release();
}

Ref rgj_at(PyObject* rgjs, PyObject* index) {
  // int() is applied first, so 1.7 picks index 1, and a negative result counts from the end of the
  // list.
  Ref as_int(PyNumber_Long(index));
  if (!as_int) return Ref();
  return Ref(PyObject_GetItem(rgjs, as_int.get()));
}

bool unsupported_index(PyObject* idxs) {
  Ref type_text(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(idxs))));
  if (!type_text) return false;
  Ref text(PyUnicode_FromFormat("%s%U%s", msg::kUnsupportedIndexPrefix, type_text.get(),
                                msg::kUnsupportedIndexSuffix));
  if (!text) return false;
  // A false return from the warning call makes the subscription fail instead of answering None.
  return warn_object(module_globals(), text.get());
}

PyObject* field_getitem(PyObject* self, PyObject* idxs) {
  Ref np = global("np");
  if (!np) return nullptr;
  Ref np_integer = getattr(np.get(), "integer");
  if (!np_integer) return nullptr;
  // A plain int is caught first, without the isinstance call against np.integer.
  int integral = PyLong_Check(idxs) ? 1 : PyObject_IsInstance(idxs, np_integer.get());
  if (integral < 0) return nullptr;
  if (integral) return rgj_at(get_field(self, &RiskFieldObject::rgjs).get(), idxs).release();

  Ref iterable = global("Iterable");
  if (!iterable) return nullptr;
  int is_iterable = PyObject_IsInstance(idxs, iterable.get());
  if (is_iterable < 0) return nullptr;
  // Strings and bytes are iterable but are not taken as lists of indexes, so they get the warning.
  if (is_iterable && !PyUnicode_Check(idxs) && !PyBytes_Check(idxs)) {
    Ref picked(PyList_New(0));
    if (!picked) return nullptr;
    Ref it(PyObject_GetIter(idxs));
    if (!it) return nullptr;
    while (Ref index{PyIter_Next(it.get())}) {
      Ref rgj = rgj_at(get_field(self, &RiskFieldObject::rgjs).get(), index.get());
      if (!rgj || PyList_Append(picked.get(), rgj.get()) < 0) return nullptr;
    }
    // A null from PyIter_Next means either the end of the iterable or an error, and this check
    // tells them apart.
    if (PyErr_Occurred()) return nullptr;
    return picked.release();
  }

  if (!unsupported_index(idxs)) return nullptr;
  return new_none();
}

// The integer-index slot of the sequence protocol answers as subscription.
PyObject* field_item(PyObject* self, Py_ssize_t i) {
  // Sequence-protocol access goes through subscription, so both routes accept the same indexes and
  // answer the same way.
  Ref index(PyLong_FromSsize_t(i));
  if (!index) return nullptr;
  return field_getitem(self, index.get());
}

AddSlots slots{
    {Py_sq_length, reinterpret_cast<void*>(guarded<field_len>)},
    {Py_mp_length, reinterpret_cast<void*>(guarded<field_len>)},
    {Py_sq_item, reinterpret_cast<void*>(guarded<field_item>)},
    {Py_mp_subscript, reinterpret_cast<void*>(guarded<field_getitem>)},
    {Py_tp_iter, reinterpret_cast<void*>(guarded<field_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded<field_next>)},
};

}  // namespace

}  // namespace vesk::ambrel
