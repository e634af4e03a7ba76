// Instance layouts of QuadNode and QuadTree and what the module's sources
// share about them.
#pragma once

#include "native/ref.h"

#include <vector>

namespace vesk::quadtree {

struct NodeObject {
  PyObject_HEAD
  PyObject* rgj_idx;    // int64 array of RGJ indexes (the field may replace it)
  PyObject* rgj_risks;  // float64 array parallel to rgj_idx
  PyObject* children;   // list of kChildren entries, node or None
  PyObject* neighbors;  // list of kNeighbors entries, node or None
  double cx;
  double cy;
  double size;
  double boundary_max_range;
  long boundary_zone;
  bool leaf;
};

struct TreeObject {
  PyObject_HEAD
  PyObject* root;
  PyObject* leaves;  // set of the leaf nodes
  double min_sector_size;
  double max_sector_size;
  double risk_epsilon;
  double conservative_tol;
  double size;
  bool conservative;
};

// Set once by the module's exec slot (the module loads once per process).
extern PyTypeObject* node_type;
extern PyTypeObject* tree_type;
extern PyObject* rebuild_node_fn;
extern PyObject* rebuild_tree_fn;

inline bool is_node(PyObject* o) { return o != nullptr && PyObject_TypeCheck(o, node_type); }
inline NodeObject* as_node(PyObject* o) { return reinterpret_cast<NodeObject*>(o); }
inline TreeObject* as_tree(PyObject* o) { return reinterpret_cast<TreeObject*>(o); }

// A new leaf node over the given square: empty index arrays, children and
// neighbours all None.
Ref new_node(double cx, double cy, double size);

// Type specs, for the module's exec slot.
PyObject* make_node_type(PyObject* module);
PyObject* make_tree_type(PyObject* module);

// Leaves under node (node included) by their leaf flag, as a new set.
Ref collect_leaves(PyObject* node);

// Recomputes every node's neighbours from the squares.
bool link_neighbors(PyObject* root);

// The path from the root to the deepest node holding (x, y); [root] for a
// point outside the root square. Borrowed pointers.
bool locate_path(PyObject* root, double x, double y, std::vector<PyObject*>& path);

// Module-level reconstructors that pickles name.
PyObject* rebuild_node(PyObject* module, PyObject* args);
PyObject* rebuild_tree(PyObject* module, PyObject* args);

// len(node.rgj_idx), or -1 with an exception set.
Py_ssize_t idx_length(PyObject* node);

}  // namespace vesk::quadtree
