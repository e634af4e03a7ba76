/*
 * Records at start-up the object each listed class attribute resolves to, plus dict copies of
 * QuadNode's chdToIdx and nghToIdx, and later tells whether anything changed.
 * remember_class_attributes has to run before class_attributes_unchanged, which compares
 * attributes by identity and the two maps by equality against the copies, so a map edited in place
 * is caught as well as one replaced.
 */
#include "vesk/field/quadtree/pristine.h"

#include <utility>

namespace vesk::quadtree {

namespace {

// Copies of the two maps' contents, to see them edited in place.
PyObject* child_map_copy = nullptr;
PyObject* neighbor_map_copy = nullptr;

int child_maps_unchanged() {
  for (auto [name, copy] : {std::pair{"chdToIdx", child_map_copy}, std::pair{"nghToIdx", neighbor_map_copy}}) {
    Ref now(PyObject_GetAttrString(reinterpret_cast<PyObject*>(node_type), name));
    if (!now) return -1;
    int same = PyObject_RichCompareBool(now.get(), copy, Py_EQ);
    // Stops at the first map that differs (0) or whose comparison raised (-1).
    if (same <= 0) return same;
  }
  return 1;
}

}  // namespace

bool remember_class_attributes(std::span<ClassAttribute> attributes) {
  for (ClassAttribute& a : attributes) {
    a.value = PyObject_GetAttrString(reinterpret_cast<PyObject*>(*a.type), a.name);
    if (a.value == nullptr) return false;
  }
  if (child_map_copy != nullptr) return true;
  PyObject* node = reinterpret_cast<PyObject*>(node_type);
  Ref chd(PyObject_GetAttrString(node, "chdToIdx"));
  if (!chd) return false;
  Ref ngh(PyObject_GetAttrString(node, "nghToIdx"));
  if (!ngh) return false;
  child_map_copy = PyDict_Copy(chd.get());
  neighbor_map_copy = PyDict_Copy(ngh.get());
  return child_map_copy != nullptr && neighbor_map_copy != nullptr;
}

int class_attributes_unchanged(std::span<const ClassAttribute> attributes) {
  for (const ClassAttribute& a : attributes) {
    Ref now(PyObject_GetAttrString(reinterpret_cast<PyObject*>(*a.type), a.name));
    if (!now) return -1;
    if (now.get() != a.value) return 0;
  }
  return child_maps_unchanged();
}

}  // namespace vesk::quadtree
