// Walking and editing quad nodes through their Python attributes, so the
// merge and deletion work with any tree that keeps the node contract
// (rgj_idx, rgj_risks, leaf, children, neighbors, chdToIdx, nghToIdx and
// subscription by child name).
#pragma once

#include "vesk/field/ambrel/field.h"

#include <array>
#include <utility>

namespace vesk::ambrel::tree {

// An attribute name made once and kept (when the module is executed, by
// intern_names): node walks read the same few attributes on thousands of
// nodes.
class Name {
 public:
  explicit constexpr Name(const char* text) : text_(text) {}
  PyObject* get() {
    if (obj_ == nullptr) obj_ = PyUnicode_InternFromString(text_);
    return obj_;
  }
  const char* text() const { return text_; }

 private:
  const char* text_;
  PyObject* obj_ = nullptr;
};

inline Name kRgjIdx{"rgj_idx"};
inline Name kRgjRisks{"rgj_risks"};
inline Name kLeaf{"leaf"};
inline Name kChildren{"children"};
inline Name kBoundaryZone{"boundary_zone"};
inline Name kBoundaryMaxRange{"boundary_max_range"};
inline Name kSize{"size"};

inline std::array<Name, 4> kChildNames = {Name{"tl"}, Name{"tr"}, Name{"bl"}, Name{"br"}};

// Makes every name above; false with an exception set.
inline bool intern_names() {
  for (Name* n : {&kRgjIdx, &kRgjRisks, &kLeaf, &kChildren, &kBoundaryZone, &kBoundaryMaxRange, &kSize,
                  &kChildNames[0], &kChildNames[1], &kChildNames[2], &kChildNames[3]})
    if (n->get() == nullptr) return false;
  return true;
}

inline Ref getattr(PyObject* obj, Name& name) {
  PyObject* key = name.get();
  if (key == nullptr) return Ref();
  return Ref(PyObject_GetAttr(obj, key));
}

inline bool set_attr(PyObject* obj, Name& name, PyObject* value) {
  PyObject* key = name.get();
  return key != nullptr && PyObject_SetAttr(obj, key, value) == 0;
}

inline bool set_attr(PyObject* obj, const char* name, PyObject* value) {
  return PyObject_SetAttrString(obj, name, value) == 0;
}

// node[name] for a child name; nullptr with an exception set on failure.
inline Ref child(PyObject* node, Name& name) {
  PyObject* key = name.get();
  if (key == nullptr) return Ref();
  return Ref(PyObject_GetItem(node, key));
}

// Truth of node.<name>; -1 with an exception set.
inline int attr_truth(PyObject* obj, const char* name) {
  Ref value = vesk::getattr(obj, name);
  if (!value) return -1;
  return PyObject_IsTrue(value.get());
}

inline int attr_truth(PyObject* obj, Name& name) {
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
    Ref sizing = vesk::getattr(node, sizing_name);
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
