// Module vesk.field.quadtree: the QuadTree and QuadNode types, their pickle
// reconstructors and the C entry points other extension modules use.
#define VESK_NUMPY_IMPORT
#include "native/module.h"
#include "native/numpy.h"
#include "vesk/field/quadtree/bounds.h"
#include "vesk/field/quadtree/graft.h"
#include "vesk/field/quadtree/prune.h"
#include "vesk/field/quadtree/quadtree_api.h"
#include "vesk/field/quadtree/types.h"

#include <vector>

namespace vesk::quadtree {
namespace {

InitGuard guard{"quadtree"};

VESK_DEFINE_CREATE(guard)

bool check_tree(PyObject* tree) {
  if (tree != nullptr && PyObject_TypeCheck(tree, tree_type)) return true;
  PyErr_Format(PyExc_TypeError, "expected a QuadTree, not %.200s",
               tree ? Py_TYPE(tree)->tp_name : "NULL");
  return false;
}

// The same walk as find_quads_chain followed by the field's choice: the
// chain is path[0] and path[start..]; the deepest listed node serves.
// The references written to out[0..i) are dropped again when a later point
// fails, so that out holds none on failure.
int fail_clearing(PyObject** out, Py_ssize_t filled) {
  for (Py_ssize_t k = 0; k < filled; ++k) Py_CLEAR(out[k]);
  return -1;
}

// The same walk as find_quads_chain followed by the field's choice: the
// chain is path[0] and path[start..]; the deepest listed node serves. The
// path holds its nodes while a user rgj_idx's __len__ runs.
int serving_nodes(PyObject* tree, const double* xy, Py_ssize_t n, Py_ssize_t max_depth,
                  PyObject** out) {
  if (!check_tree(tree)) return -1;
  Ref root = tree_root(tree);
  std::vector<Ref> path;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!locate_path(root.get(), xy[2 * i], xy[2 * i + 1], path)) return fail_clearing(out, i);
    const size_t start = chain_start(path.size(), max_depth);
    const Ref* chosen = &path[0];
    for (size_t k = path.size(); k-- > start;) {
      Py_ssize_t len = idx_length(path[k].get());
      if (len < 0) return fail_clearing(out, i);
      if (len > 0) {
        chosen = &path[k];
        break;
      }
    }
    out[i] = chosen->new_ref();
  }
  return 0;
}

int deepest_nodes(PyObject* tree, const double* xy, Py_ssize_t n, Py_ssize_t max_depth,
                  PyObject** out) {
  if (!check_tree(tree)) return -1;
  Ref root = tree_root(tree);
  std::vector<Ref> path;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!locate_path(root.get(), xy[2 * i], xy[2 * i + 1], path)) return fail_clearing(out, i);
    out[i] = (max_depth == 0 ? path[0] : path.back()).new_ref();
  }
  return 0;
}

// Graft and prune release what they replace once they are done, outside
// every node's lock.
int graft_entry(PyObject* tree, PyObject* new_tree, PyObject* rootquad, PyObject* newquad,
                int64_t shift, PyObject* rgjs, VeskGraftFallback fallback, void* ctx) {
  ReleaseLater later;
  return graft_trees(tree, new_tree, rootquad, newquad, shift, rgjs, fallback, ctx);
}

int graft_rgjs_entry(PyObject* tree, PyObject* rgjs, int64_t shift) {
  ReleaseLater later;
  return graft_rgjs(tree, rgjs, shift);
}

int prune_entry(PyObject* tree, PyObject* root, const int64_t* deleted, Py_ssize_t n_deleted,
                Py_ssize_t count_before, VeskPruneFallback fallback, void* ctx) {
  ReleaseLater later;
  return prune_tree(tree, root, deleted, n_deleted, count_before, fallback, ctx);
}

PyObject* node_rgj_idx(PyObject* node) {
  if (!is_node(node)) {
    PyErr_Format(PyExc_TypeError, "expected a QuadNode, not %.200s",
                 node ? Py_TYPE(node)->tp_name : "NULL");
    return nullptr;
  }
  return node_idx_object(node).release();
}

VeskQuadTreeAPI c_api = {VESK_QUADTREE_API_VERSION,   nullptr,
                         nullptr,                     guarded<serving_nodes>,
                         guarded<deepest_nodes>,      guarded<node_rgj_idx>,
                         guarded<graft_entry>,        guarded<prune_entry>,
                         guarded<graft_rgjs_entry>};

// The bounds the build uses, for checking them against sampled risks.
PyObject* risk_bounds_py(PyObject*, PyObject* args) {
  double dist, lambda, r;
  if (!PyArg_ParseTuple(args, "ddd:_risk_bounds", &dist, &lambda, &r)) return nullptr;
  RiskBounds b = risk_bounds(dist, lambda, r);
  return Py_BuildValue("(dd)", b.upper, b.lower);
}

PyMethodDef module_methods[] = {
    {"_risk_bounds", guarded<risk_bounds_py>, METH_VARARGS,
     "_risk_bounds(squared_centre_dist, largest_eigenvalue, half_diagonal) -> (upper, lower)"},
    {"_rebuild_node", guarded<rebuild_node>, METH_VARARGS, "Reconstructor of pickled QuadNode objects."},
    {"_rebuild_tree", guarded<rebuild_tree>, METH_VARARGS, "Reconstructor of pickled QuadTree objects."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (!guard.begin_exec()) return -1;
  if (np::import() < 0) return -1;
  Ref node(make_node_type(module));
  if (!node) return -1;
  Ref tree(make_tree_type(module));
  if (!tree) return -1;
  Ref rebuild_node_obj(PyObject_GetAttrString(module, "_rebuild_node"));
  if (!rebuild_node_obj) return -1;
  Ref rebuild_tree_obj(PyObject_GetAttrString(module, "_rebuild_tree"));
  if (!rebuild_tree_obj) return -1;
  // The module lives for the rest of the process: these stay valid.
  node_type = reinterpret_cast<PyTypeObject*>(node.new_ref());
  tree_type = reinterpret_cast<PyTypeObject*>(tree.new_ref());
  rebuild_node_fn = rebuild_node_obj.release();
  rebuild_tree_fn = rebuild_tree_obj.release();
  if (!remember_graft_originals() || !remember_prune_originals()) return -1;
  c_api.node_type = node_type;
  c_api.tree_type = tree_type;
  if (PyModule_AddObjectRef(module, "QuadNode", node.get()) < 0) return -1;
  if (PyModule_AddObjectRef(module, "QuadTree", tree.get()) < 0) return -1;
  if (PyModule_AddIntConstant(module, "MAX_DEPTH", kMaxDepth) < 0 ||
      PyModule_AddIntConstant(module, "MAX_FORCED_DEPTH", kMaxForcedDepth) < 0 ||
      PyModule_AddIntConstant(module, "NODE_BUDGET", static_cast<long>(kNodeBudget)) < 0)
    return -1;
  Ref capsule(PyCapsule_New(&c_api, VESK_QUADTREE_CAPSULE, nullptr));
  if (!capsule || PyModule_AddObjectRef(module, "_C_API", capsule.get()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(guarded<vesk_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "quadtree",
                          "Square decomposition of a risk field: QuadTree and QuadNode.",
                          0,
                          module_methods,
                          slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace
}  // namespace vesk::quadtree

PyMODINIT_FUNC PyInit_quadtree() { return PyModuleDef_Init(&vesk::quadtree::module_def); }
