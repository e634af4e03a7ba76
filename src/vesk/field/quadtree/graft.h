// Grafting a second tree onto a tree on the nodes' native storage.
#pragma once

#include "vesk/field/quadtree/quadtree_api.h"
#include "vesk/field/quadtree/types.h"

#include <cstdint>

namespace vesk::quadtree {

// Keeps the class attributes the graft relies on, as the module made them;
// for the module's exec slot, after both types exist.
bool remember_graft_originals();

// The graft entry point of the C API (see quadtree_api.h).
int graft_trees(PyObject* tree, PyObject* new_tree, PyObject* rootquad, PyObject* newquad,
                int64_t shift, PyObject* rgjs, VeskGraftFallback fallback, void* ctx);

// The graft_rgjs entry point of the C API (see quadtree_api.h).
int graft_rgjs(PyObject* tree, PyObject* rgjs, int64_t shift);

}  // namespace vesk::quadtree
