// Walking and editing quad nodes through their Python attributes, so the
// merge and deletion work with any tree that keeps the node contract
// (rgj_idx, rgj_risks, leaf, children, neighbors, chdToIdx, nghToIdx and
// subscription by child name).
#pragma once

#include "vesk/field/ambrel/field.h"

#include <array>
#include <utility>

namespace vesk::ambrel::tree {

inline constexpr std::array<const char*, 4> kChildNames = {"tl", "tr", "bl", "br"};

inline bool set_attr(PyObject* obj, const char* name, PyObject* value) {
  return PyObject_SetAttrString(obj, name, value) == 0;
}

// node[name] for a child name; nullptr with an exception set on failure.
inline Ref child(PyObject* node, const char* name) {
  PyObject* key = interned(name);
  if (key == nullptr) return Ref();
  return Ref(PyObject_GetItem(node, key));
}

// Truth of node.<name>; -1 with an exception set.
inline int attr_truth(PyObject* obj, const char* name) {
  Ref value = getattr(obj, name);
  if (!value) return -1;
  return PyObject_IsTrue(value.get());
}

// A new list of None, as long as the sized object `sizing` (chdToIdx, nghToIdx).
inline Ref none_list_like(PyObject* sizing) {
  Py_ssize_t n = PyObject_Length(sizing);
  if (n < 0) return Ref();
  Ref list(PyList_New(n));
  if (!list) return Ref();
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(Py_None));
  return list;
}

// children and neighbors of `node` replaced by lists of None.
inline bool drop_links(PyObject* node) {
  for (auto [list_name, sizing_name] : {std::pair{"children", "chdToIdx"}, std::pair{"neighbors", "nghToIdx"}}) {
    Ref sizing = getattr(node, sizing_name);
    if (!sizing) return false;
    Ref nones = none_list_like(sizing.get());
    if (!nones || !set_attr(node, list_name, nones.get())) return false;
  }
  return true;
}

// Bounds native recursion over trees given from outside (a malformed tree
// may be cyclic).
class RecursionGuard {
 public:
  RecursionGuard() : ok_(Py_EnterRecursiveCall(" while walking a quadtree") == 0) {}
  ~RecursionGuard() {
    if (ok_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace vesk::ambrel::tree
