// Repairing a tree after RGJs left its field, on the nodes' native storage.
#pragma once

#include "vesk/field/quadtree/quadtree_api.h"
#include "vesk/field/quadtree/types.h"

#include <cstdint>

namespace vesk::quadtree {

// Keeps the class attributes the repair relies on, as the module made them;
// for the module's exec slot, after both types exist.
bool remember_prune_originals();

// The prune entry point of the C API (see quadtree_api.h).
int prune_tree(PyObject* tree, PyObject* root, const int64_t* deleted, Py_ssize_t n_deleted,
               Py_ssize_t count_before, VeskPruneFallback fallback, void* ctx);

}  // namespace vesk::quadtree
