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

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_QUADTREE_CAPSULE "vesk.field.quadtree._C_API"
#define VESK_QUADTREE_API_VERSION 1

typedef struct {
  int version; /* VESK_QUADTREE_API_VERSION */
  PyTypeObject* tree_type; /* QuadTree: check with Py_TYPE(obj) == api->tree_type */
  PyTypeObject* node_type; /* QuadNode */

  /* For each of the n points (xy: n rows of two doubles, C order) writes the
   * node that serves it into out[i]: walking the point's chain (as
   * find_quads_chain(points, max_depth) gives it) from the deepest node to the
   * root, the first node whose rgj_idx has a non-zero length, else the
   * chain's first node. max_depth < 0 means no limit. The references are
   * borrowed from the tree: valid while the tree is not edited. Returns 0, or
   * -1 with an exception set (tree not a QuadTree, a broken node). */
  int (*serving_nodes)(PyObject* tree, const double* xy, Py_ssize_t n, Py_ssize_t max_depth,
                       PyObject** out);

  /* Like serving_nodes, but the deepest node of each chain (find_quad). */
  int (*deepest_nodes)(PyObject* tree, const double* xy, Py_ssize_t n, Py_ssize_t max_depth,
                       PyObject** out);

  /* The node's rgj_idx attribute as a new reference (NULL with TypeError for
   * an object that is not a QuadNode). */
  PyObject* (*node_rgj_idx)(PyObject* node);
} VeskQuadTreeAPI;

static inline const VeskQuadTreeAPI* vesk_quadtree_import_api(void) {
  const VeskQuadTreeAPI* api = (const VeskQuadTreeAPI*)PyCapsule_Import(VESK_QUADTREE_CAPSULE, 0);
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
