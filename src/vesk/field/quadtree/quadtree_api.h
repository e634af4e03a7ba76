/* Native entry points of vesk.field.quadtree for other extension modules.
 *
 *   const VeskQuadTreeAPI* api = vesk_quadtree_import_api();
 *   if (api == NULL) return -1;   // ImportError / AttributeError set
 *
 * The struct lives as long as the quadtree module, which stays imported once
 * loaded. */
#ifndef VESK_QUADTREE_API_H
#define VESK_QUADTREE_API_H

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_QUADTREE_CAPSULE "vesk.field.quadtree._C_API"
#define VESK_QUADTREE_API_VERSION 6

/* Called by graft for a pair of nodes it leaves to the caller (either is
 * not exactly a QuadNode): must merge newquad into rootquad as the graft
 * would. Returns 0, or -1 with an exception set. */
typedef int (*VeskGraftFallback)(void* ctx, PyObject* rootquad, PyObject* newquad);

/* Called by prune for a node it leaves to the caller (not exactly a
 * QuadNode): must clean quad as prune would, or with renumber_only set only
 * renumber its subtree. Returns 0, or -1 with an exception set. */
typedef int (*VeskPruneFallback)(void* ctx, PyObject* quad, int renumber_only);

typedef struct {
  int version; /* VESK_QUADTREE_API_VERSION */
  PyTypeObject* tree_type; /* QuadTree: check with Py_TYPE(obj) == api->tree_type */
  PyTypeObject* node_type; /* QuadNode */

  /* For each of the n points (xy: n rows of two doubles, C order) writes the
   * node that serves it into out[i]: walking the point's chain (as
   * find_quads_chain(points, max_depth) gives it) from the deepest node to the
   * root, the first node whose rgj_idx has a non-zero length, else the
   * chain's first node. max_depth < 0 means no limit. The references are
   * new: the caller releases each. Returns 0, or -1 with an exception set
   * (tree not a QuadTree, a broken node) and no reference left in out. */
  int (*serving_nodes)(PyObject* tree, const double* xy, Py_ssize_t n, Py_ssize_t max_depth,
                       PyObject** out);

  /* Like serving_nodes, but the deepest node of each chain (find_quad). */
  int (*deepest_nodes)(PyObject* tree, const double* xy, Py_ssize_t n, Py_ssize_t max_depth,
                       PyObject** out);

  /* The node's rgj_idx attribute as a new reference (NULL with TypeError for
   * an object that is not a QuadNode). */
  PyObject* (*node_rgj_idx)(PyObject* node);

  /* Merges new_tree, built over RGJs appended after the first `shift` ones
   * of tree's field and on the same root square, into tree, starting with
   * newquad into rootquad (the two roots); rgjs is the list of all the
   * field's RGJs, the appended ones included. For each pair whose new node
   * lists RGJs, the new node's indexes (plus shift) and risks are appended
   * to the receiving node's, boundary_zone becomes 0 when the new node's is
   * 0, boundary_max_range takes the larger value; a receiving leaf meeting
   * an inner node leaves tree.leaves (KeyError when absent) and gets
   * children and neighbours of None; then child by child ("tl", "tr", "bl",
   * "br"): pairs are merged; a new child where the receiving node has none
   * is hung there with replace_branch after its indexes are shifted; and
   * where only one of the two nodes has a child, the other node's entries
   * (the receiving node's as they were before the join, or the new node's
   * shifted) are carried down that child's branch: each node there lists,
   * besides its own, those of its parent's carried entries whose upper
   * risk bound on its square is at least tree.risk_epsilon, with that
   * bound (the receiving field's RGJs first). Pairs that are not both
   * exactly QuadNode go to fallback. Returns 1 when grafted; 0, having
   * changed nothing, when either tree is not exactly a QuadTree, its leaves
   * not exactly a set, or an attribute of the two classes the walk relies
   * on was replaced (the caller then walks the attributes itself); -1 with
   * an exception set. */
  int (*graft)(PyObject* tree, PyObject* new_tree, PyObject* rootquad, PyObject* newquad,
               int64_t shift, PyObject* rgjs, VeskGraftFallback fallback, void* ctx);

  /* Repairs tree after the RGJs at the n_deleted positions `deleted` (each
   * in [0, count_before), in any order) left its field of count_before
   * RGJs, starting at root (tree's root). Every index is checked against
   * count_before (IndexError). A node listing a deleted index drops those
   * entries and their risks, the rest are renumbered to the positions
   * after the deletion, boundary_max_range becomes the largest risk left
   * (0.0 when none) and boundary_zone 0 when that is infinite, else 1; an
   * inner node left with nothing whose size is at most the tree's
   * max_sector_size becomes a leaf (its leaves leave tree.leaves, its
   * children and neighbours become None) and its subtree is not visited;
   * other inner nodes have their children ("tl", "tr", "bl", "br") cleaned
   * in turn. A node listing no deleted index only has its subtree
   * renumbered, down to the nodes listing nothing. Nodes that are not
   * exactly QuadNode go to fallback. Returns 1 when repaired; 0, having
   * changed nothing, when tree is not exactly a QuadTree, its leaves not
   * exactly a set, or an attribute of the two classes the walk relies on
   * was replaced; -1 with an exception set. */
  int (*prune)(PyObject* tree, PyObject* root, const int64_t* deleted, Py_ssize_t n_deleted,
               Py_ssize_t count_before, VeskPruneFallback fallback, void* ctx);

  /* Merges the RGJs at positions shift.. of rgjs (the list of all tree's
   * field's RGJs, the appended ones included) into tree as graft merges the
   * tree QuadTree() builds over them alone on tree's root square (with
   * tree's size, sector limits, risk_epsilon and conservative_tol, not
   * conservative) would, without making that tree: only its branches that
   * are hung where tree has no node are made, and they link to their
   * neighbours in tree. Returns 1 when merged; 0, having changed nothing,
   * where graft would return 0 or hand a pair to its fallback, or where
   * QuadTree() would refuse the limits or build without a square (the caller
   * then builds that tree and grafts it); -1 with an exception set and tree
   * unchanged (a bound could not be computed); -2 with an exception set
   * once tree was being edited. */
  int (*graft_rgjs)(PyObject* tree, PyObject* rgjs, int64_t shift);
} VeskQuadTreeAPI;

/* The module is imported by its full name, not reached by attribute from the
 * package, which may still be being imported. */
static inline const VeskQuadTreeAPI* vesk_quadtree_import_api(void) {
  PyObject* module = PyImport_ImportModule("vesk.field.quadtree");
  if (module == NULL) return NULL;
  PyObject* capsule = PyObject_GetAttrString(module, "_C_API");
  Py_DECREF(module);
  if (capsule == NULL) return NULL;
  const VeskQuadTreeAPI* api = (const VeskQuadTreeAPI*)PyCapsule_GetPointer(capsule, VESK_QUADTREE_CAPSULE);
  Py_DECREF(capsule); /* the module keeps the capsule for the life of the process */
  if (api != NULL && api->version != VESK_QUADTREE_API_VERSION) {
    PyErr_Format(PyExc_ImportError, "vesk.field.quadtree C API version %d, expected %d",
                 api->version, VESK_QUADTREE_API_VERSION);
    return NULL;
  }
  return api;
}

#ifdef __cplusplus
}
#endif

#endif /* VESK_QUADTREE_API_H */
