// Object slots of a geometry read and written under the object's lock; the
// geometry modules share them.
#pragma once

#include "native/ref.h"

namespace vesk::geometry {

// A new reference to a slot's object, read under the object's lock.
inline Ref read_slot(PyObject* self, PyObject* const* slot) {
  (void)self;  // only the free-threaded build locks
  Ref value;
  Py_BEGIN_CRITICAL_SECTION(self);
  value = Ref::borrow(*slot);
  Py_END_CRITICAL_SECTION();
  return value;
}

// Stores value (None for nullptr); the old object is released after the
// lock is dropped, since a finaliser may touch this object.
inline void write_slot(PyObject* self, PyObject** slot, PyObject* value) {
  (void)self;
  PyObject* old;
  Py_BEGIN_CRITICAL_SECTION(self);
  old = *slot;
  *slot = Py_NewRef(value ? value : Py_None);
  Py_END_CRITICAL_SECTION();
  Py_XDECREF(old);
}

}  // namespace vesk::geometry
