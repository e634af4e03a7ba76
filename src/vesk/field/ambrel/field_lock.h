// What keeps a query's snapshot consistent beside mutations: each field has
// a lock that a mutation holds for its whole run and a query holds while it
// reads its snapshot, so the snapshot is the field wholly before or wholly
// after each mutation. The thread holding the lock may take it again (a
// mutation may query the field). A mutation started from inside one of the
// field's own queries on the same thread (an RGJ's Python method calling
// back) is refused with RuntimeError: it would change the field under the
// query.
#pragma once

#include "vesk/field/ambrel/field.h"

#include <atomic>
#include <vector>

namespace vesk::ambrel {

class FieldLock {
 public:
  explicit FieldLock(PyObject* self) : lock_(as_field(self)->lock) {
    const unsigned long me = PyThread_get_thread_ident();
    if (owner().load(std::memory_order_acquire) == me) {
      ++lock_.depth;
      return;
    }
    // Waiting detaches this thread from the interpreter, so the holder runs on.
    PyMutex_Lock(&lock_.mutex);
    owner().store(me, std::memory_order_release);
    lock_.depth = 1;
  }
  ~FieldLock() {
    if (--lock_.depth == 0) {
      owner().store(0, std::memory_order_release);
      PyMutex_Unlock(&lock_.mutex);
    }
  }
  FieldLock(const FieldLock&) = delete;
  FieldLock& operator=(const FieldLock&) = delete;

 private:
  std::atomic_ref<unsigned long> owner() { return std::atomic_ref<unsigned long>(lock_.owner); }
  FieldMutex& lock_;
};

// Lets go of the field's lock while this thread holds it once only (a
// query computing over its snapshot, which no mutation can reach), so that
// mutations and other queries go on meanwhile; takes it back at the end.
// Held more deeply (a query inside a mutation or inside another query of
// the field), the lock stays.
class FieldLockPause {
 public:
  explicit FieldLockPause(PyObject* field) : lock_(field ? &as_field(field)->lock : nullptr) {
    if (lock_ == nullptr || owner().load(std::memory_order_acquire) != PyThread_get_thread_ident() ||
        lock_->depth != 1) {
      lock_ = nullptr;
      return;
    }
    lock_->depth = 0;
    owner().store(0, std::memory_order_release);
    PyMutex_Unlock(&lock_->mutex);
  }
  ~FieldLockPause() {
    if (lock_ == nullptr) return;
    PyMutex_Lock(&lock_->mutex);
    owner().store(PyThread_get_thread_ident(), std::memory_order_release);
    lock_->depth = 1;
  }
  FieldLockPause(const FieldLockPause&) = delete;
  FieldLockPause& operator=(const FieldLockPause&) = delete;

 private:
  std::atomic_ref<unsigned long> owner() { return std::atomic_ref<unsigned long>(lock_->owner); }
  FieldMutex* lock_;
};

// The fields whose queries run on this thread, innermost last.
class QueryScope {
 public:
  explicit QueryScope(PyObject* self) { active().push_back(self); }
  ~QueryScope() { active().pop_back(); }
  QueryScope(const QueryScope&) = delete;
  QueryScope& operator=(const QueryScope&) = delete;

  static bool inside(PyObject* self) {
    for (PyObject* f : active())
      if (f == self) return true;
    return false;
  }

 private:
  static std::vector<PyObject*>& active() {
    thread_local std::vector<PyObject*> fields;
    return fields;
  }
};

inline bool refuse_mutation_in_query(PyObject* self) {
  if (!QueryScope::inside(self)) return false;
  PyErr_SetString(PyExc_RuntimeError,
                  "the field cannot be changed from inside one of its own queries");
  return true;
}

// Method table entries: a query, and a mutation, of the field. Each is
// behind the shared C++ exception boundary (guarded), scope and lock
// included. A query holds the lock throughout, so whatever it asks of the
// field's Python objects (RGJs of other classes, a tree it cannot read
// natively) comes from one state; its native computing lets go of it.
template <FastKwFn fn>
PyObject* query_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QueryScope scope(self);
  FieldLock lock(self);
  return fn(self, args, nargs, kwnames);
}

template <FastKwFn fn>
PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded<query_body<fn>>(self, args, nargs, kwnames);
}

template <FastKwFn fn>
PyObject* mutation_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (refuse_mutation_in_query(self)) return nullptr;
  FieldLock lock(self);
  return fn(self, args, nargs, kwnames);
}

template <FastKwFn fn>
PyObject* mutation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded<mutation_body<fn>>(self, args, nargs, kwnames);
}

template <int (*fn)(PyObject*, PyObject*, void*)>
int mutating_setter_body(PyObject* self, PyObject* value, void* closure) {
  if (refuse_mutation_in_query(self)) return -1;
  FieldLock lock(self);
  return fn(self, value, closure);
}

template <int (*fn)(PyObject*, PyObject*, void*)>
int mutating_setter(PyObject* self, PyObject* value, void* closure) noexcept {
  return guarded<mutating_setter_body<fn>>(self, value, closure);
}

}  // namespace vesk::ambrel
