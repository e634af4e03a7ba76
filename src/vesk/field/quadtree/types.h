// Instance layouts of QuadNode and QuadTree and what the module's sources
// share about them.
#pragma once

#include "native/ref.h"
#include "vesk/field/quadtree/bounds.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vesk::quadtree {

// A node keeps what the build gives it in native storage: the index and
// risk arrays and the links are made as Python objects only when they are
// read, since most nodes of a tree are never looked at that way. Once made
// (or assigned), the object is what the node holds from then on, so edits
// through it are seen everywhere.
struct NodeObject {
  PyObject_HEAD
  // What every walk reads of a node comes first, so that a node it meets
  // costs it as few cache lines as may be: the square, the flag, the
  // boundary summary, then the lists and the child slots.
  double cx;
  double cy;
  double size;
  double boundary_max_range;
  long boundary_zone;
  bool leaf;
  PyObject* rgj_idx;    // the rgj_idx object, or nullptr while held in idx
  PyObject* rgj_risks;  // the rgj_risks object, or nullptr while held in risks
  PyObject* children;   // the children list, or nullptr while held in kids
  int64_t* idx;         // PyMem block of idx_n entries
  double* risks;        // PyMem block of risks_n entries
  Py_ssize_t idx_n;
  Py_ssize_t risks_n;
  PyObject* kids[kChildren];  // owned; nullptr stands for None
  PyObject* neighbors;  // the neighbors list, or nullptr while held in ngh
  PyObject* ngh[kNeighbors];  // owned; nullptr stands for None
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
// A QuadNode itself, not a subclass (whose attributes may be overridden).
inline bool exact_node(PyObject* o) { return o != nullptr && Py_TYPE(o) == node_type; }
inline NodeObject* as_node(PyObject* o) { return reinterpret_cast<NodeObject*>(o); }
inline TreeObject* as_tree(PyObject* o) { return reinterpret_cast<TreeObject*>(o); }

// A new leaf node over the given square: empty index arrays, children and
// neighbours all None.
Ref new_node(double cx, double cy, double size);

// The child in slot q (0..3) as a new reference, None when empty or out of
// the list; any object a hand-edited list holds. The caller holds the
// node's lock (or the node is not shared yet).
Ref child_of(NodeObject* n, Py_ssize_t q);

// What a walk reads of a node, read together under the node's lock.
struct Square {
  double cx;
  double cy;
  double size;
  bool leaf;
};
Square square_of(PyObject* node);

// The child in slot q as a walk sees it (None below a leaf, whatever its
// slots hold), read under the node's lock; a new reference.
Ref walk_child(PyObject* node, Py_ssize_t q);

// Replaces the node's indexes and risks by native copies of the given
// values, dropping the objects held for them.
bool set_native_lists(NodeObject* n, const int64_t* idx, Py_ssize_t idx_n, const double* risks,
                      Py_ssize_t risks_n);
// Replaces only the indexes, or only the risks.
bool set_native_idx(NodeObject* n, const int64_t* idx, Py_ssize_t count);
bool set_native_risks(NodeObject* n, const double* risks, Py_ssize_t count);

// Appends to natively held indexes (each plus shift) or risks, in place.
bool append_native_idx(NodeObject* n, std::span<const int64_t> added, int64_t shift);
bool append_native_risks(NodeObject* n, std::span<const double> added);

// The rgj_idx / rgj_risks objects, made from native storage on first use.
Ref node_idx_object(PyObject* node);
Ref node_risks_object(PyObject* node);

// The children list, made from the native slots on first use; and the
// neighbours replaced by native links (owned references, nullptr = None).
Ref node_children_list(PyObject* node);
void set_native_neighbors(NodeObject* n, PyObject* const* links);
// Children and neighbours all None, held natively.
void clear_links(NodeObject* n);
// Puts subtree (a node or None) in child slot pos, keeping list mode when
// the node holds a list (widened with None when too short).
bool put_child(NodeObject* n, Py_ssize_t pos, PyObject* subtree);

// Type specs, for the module's exec slot.
PyObject* make_node_type(PyObject* module);
PyObject* make_tree_type(PyObject* module);

// Leaves under node (node included) by their leaf flag, as a new set.
Ref collect_leaves(PyObject* node);

// Recomputes every node's neighbours from the squares. fresh: the tree was
// just built here, so no node is reached twice.
bool link_neighbors(PyObject* root, bool fresh);

// The tree's root node, read under the tree's lock.
Ref tree_root(PyObject* tree);

// First index of a point's path kept in its chain after the root: the chain
// is path[0] followed by path[start..], at most max_depth nodes after the root
// (max_depth < 0: all of them).
size_t chain_start(size_t path_len, Py_ssize_t max_depth);

// The path from the root to the deepest node holding (x, y); [root] for a
// point outside the root square. The path holds its nodes: a caller may
// run Python code (a user rgj_idx's __len__) while it walks them.
bool locate_path(PyObject* root, double x, double y, std::vector<Ref>& path);

// replace_branch on a checked node and slot: the leaves of the branch that
// hung there leave `leaves`, those of subtree (a node or None) join it.
bool hang_branch(PyObject* leaves, PyObject* node, Py_ssize_t pos, PyObject* subtree);

// Module-level reconstructors that pickles name.
PyObject* rebuild_node(PyObject* module, PyObject* args);
PyObject* rebuild_tree(PyObject* module, PyObject* args);

// len(node.rgj_idx), or -1 with an exception set.
Py_ssize_t idx_length(PyObject* node);

// repr(tree), in describe.cpp.
PyObject* tree_repr(PyObject* self) noexcept;

}  // namespace vesk::quadtree
