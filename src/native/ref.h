// Owned references and small call helpers shared by every extension module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk {

// Move-only owner of one strong reference. Business code never calls
// Py_DECREF itself: it holds references in Refs and hands one to Python
// with release().
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  static Ref steal(PyObject* owned) noexcept { return Ref(owned); }
  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // A new strong reference to the held object, for returning it while keeping it.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  void reset(PyObject* owned = nullptr) noexcept {
    PyObject* old = std::exchange(p_, owned);
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Replace an object slot of an instance, keeping the old value alive until
// the slot holds the new one (a finaliser may look at the slot).
inline void set_slot(PyObject*& slot, PyObject* value) noexcept {
  PyObject* old = slot;
  Py_XINCREF(value);
  slot = value;
  Py_XDECREF(old);
}

// References dropped inside a critical section are released once the
// outermost ReleaseLater of the thread ends, after the section: a release
// may run a finaliser, and that must not run under an object's lock nor see
// the object half changed. Declare the ReleaseLater before
// Py_BEGIN_CRITICAL_SECTION; without one, release() drops at once.
struct DeferredReleases {
  int depth = 0;
  std::vector<PyObject*> items;
};
inline thread_local DeferredReleases deferred_releases;

inline void release(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  DeferredReleases& d = deferred_releases;
  if (d.depth > 0) {
    try {
      d.items.push_back(obj);
      return;
    } catch (const std::bad_alloc&) {
      // no room to defer: released at once
    }
  }
  Py_DECREF(obj);
}

class ReleaseLater {
 public:
  ReleaseLater() noexcept { ++deferred_releases.depth; }
  ~ReleaseLater() {
    DeferredReleases& d = deferred_releases;
    if (--d.depth > 0) return;
    // Each item leaves the list before it is released: a finaliser may
    // defer and flush again.
    while (!d.items.empty()) {
      PyObject* obj = d.items.back();
      d.items.pop_back();
      Py_DECREF(obj);
    }
  }
  ReleaseLater(const ReleaseLater&) = delete;
  ReleaseLater& operator=(const ReleaseLater&) = delete;
};

// Replaces an object slot; the old value goes through release().
inline void replace_slot(PyObject*& slot, PyObject* value) noexcept {
  release(std::exchange(slot, Py_XNewRef(value)));
}

inline PyObject* new_none() noexcept { return Py_NewRef(Py_None); }
inline PyObject* new_bool(bool v) noexcept { return Py_NewRef(v ? Py_True : Py_False); }

// An interned str for a C literal, kept alive for the life of the process
// (interned strings are mortal), so the returned borrowed pointer stays valid.
// Literals are cached by address: repeated calls cost one map lookup.
// The lock is the interpreter's kind, which detaches a waiting thread: with
// the interpreter lock off, a thread blocked on a plain mutex would hold up
// a stop-the-world pause that the holder, interning, may be waiting for.
inline PyObject* interned(const char* text) noexcept {
  static PyMutex lock;
  static std::unordered_map<const char*, PyObject*> cache;
  PyMutex_Lock(&lock);
  PyObject* s = nullptr;
  auto found = cache.find(text);
  if (found != cache.end()) {
    s = found->second;
  } else if ((s = PyUnicode_InternFromString(text)) != nullptr) {
    try {
      cache.emplace(text, s);  // the cache owns this reference
    } catch (const std::bad_alloc&) {
      Py_CLEAR(s);  // uncached, it could not stay alive
      PyErr_NoMemory();
    }
  }
  PyMutex_Unlock(&lock);
  return s;
}

struct Kw {
  const char* name;
  PyObject* value;  // borrowed
};

// callable(*pos, **kw) through vectorcall; keyword order is kept.
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> pos,
                std::initializer_list<Kw> kw = {}) {
  PyObject* stack[16];
  Py_ssize_t n = 0;
  if (pos.size() + kw.size() > 16) {
    PyErr_SetString(PyExc_SystemError, "too many call arguments");
    return Ref();
  }
  for (PyObject* p : pos) stack[n++] = p;
  Ref kwnames;
  if (kw.size() != 0) {
    kwnames = Ref(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
    if (!kwnames) return Ref();
    Py_ssize_t i = 0;
    for (const Kw& k : kw) {
      PyObject* name = PyUnicode_InternFromString(k.name);
      if (name == nullptr) return Ref();
      PyTuple_SET_ITEM(kwnames.get(), i++, name);
      stack[n++] = k.value;
    }
  }
  return Ref(PyObject_Vectorcall(callable, stack, static_cast<size_t>(pos.size()),
                                 kwnames.get()));
}

// obj.name(*pos, **kw), the method found by normal attribute lookup.
inline Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> pos,
                       std::initializer_list<Kw> kw = {}) {
  Ref method(PyObject_GetAttrString(obj, name));
  if (!method) return Ref();
  return call(method.get(), pos, kw);
}

inline Ref getattr(PyObject* obj, const char* name) {
  return Ref(PyObject_GetAttrString(obj, name));
}

inline Ref from_double(double v) { return Ref(PyFloat_FromDouble(v)); }
inline Ref from_ssize(Py_ssize_t v) { return Ref(PyLong_FromSsize_t(v)); }

}  // namespace vesk
