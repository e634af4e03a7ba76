// Grafting a second tree onto a tree node by node, on the nodes' native
// storage: what a field merge does through the node attributes, without
// making an array per node. Used only while nothing a Python-level walk
// would consult has been replaced on the two types.
#include "vesk/field/quadtree/graft.h"

#include "native/numpy.h"
#include "vesk/field/quadtree/pristine.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace vesk::quadtree {

namespace {

// The class attributes a walk through the attributes consults. Anything put
// in their place (a property, a method, another child map) is honoured by
// the walk through the attributes only.
ClassAttribute originals[] = {
    {&node_type, "rgj_idx", nullptr},     {&node_type, "rgj_risks", nullptr},
    {&node_type, "boundary_zone", nullptr}, {&node_type, "boundary_max_range", nullptr},
    {&node_type, "leaf", nullptr},        {&node_type, "children", nullptr},
    {&node_type, "neighbors", nullptr},   {&node_type, "chdToIdx", nullptr},
    {&node_type, "nghToIdx", nullptr},    {&node_type, "__getitem__", nullptr},
    {&tree_type, "leaves", nullptr},      {&tree_type, "replace_branch", nullptr},
    {&tree_type, "root", nullptr},
};

// A node's indexes as int64 values, from native storage or, for an object
// put there, converted as the attribute walk converts it.
class IndexView {
 public:
  bool load(NodeObject* n) {
    if (n->rgj_idx == nullptr) {
      values_ = {n->idx, static_cast<size_t>(n->idx_n)};
      return true;
    }
    held_ = Ref(PyArray_FROMANY(n->rgj_idx, NPY_INT64, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    if (!held_) return false;
    values_ = {static_cast<const int64_t*>(PyArray_DATA(np::arr(held_))),
               static_cast<size_t>(PyArray_SIZE(np::arr(held_)))};
    return true;
  }
  std::span<const int64_t> values() const { return values_; }

 private:
  Ref held_;
  std::span<const int64_t> values_;
};

// A node's risks when they are a plain float64 vector (native, or an
// aligned C-contiguous float64 array); false for anything else.
bool plain_risks(NodeObject* n, std::span<const double>* out) {
  PyObject* obj = n->rgj_risks;
  if (obj == nullptr) {
    *out = {n->risks, static_cast<size_t>(n->risks_n)};
    return true;
  }
  if (!PyArray_CheckExact(obj)) return false;
  PyArrayObject* a = np::arr(obj);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_IS_C_CONTIGUOUS(a) ||
      !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a))
    return false;
  *out = {static_cast<const double*>(PyArray_DATA(a)), static_cast<size_t>(PyArray_SIZE(a))};
  return true;
}

class Grafter {
 public:
  Grafter(PyObject* leaves, int64_t shift, VeskGraftFallback fallback, void* ctx)
      : leaves_(leaves), shift_(shift), fallback_(fallback), ctx_(ctx) {}

  // Merges newquad (a node of the second tree, not None) into rootquad.
  bool merge(PyObject* rootquad, PyObject* newquad) {
    if (!exact_node(rootquad) || !exact_node(newquad)) return fallback_(ctx_, rootquad, newquad) == 0;
    if (Py_EnterRecursiveCall(" while grafting a quadtree")) return false;
    const bool ok = merge_nodes(as_node(rootquad), as_node(newquad));
    Py_LeaveRecursiveCall();
    return ok;
  }

 private:
  bool merge_nodes(NodeObject* rq, NodeObject* nq) {
    IndexView added;
    if (!added.load(nq)) return false;
    if (added.values().empty()) return true;
    PyObject* rq_obj = reinterpret_cast<PyObject*>(rq);
    Py_BEGIN_CRITICAL_SECTION(rq_obj);
    if (nq->boundary_zone == 0) rq->boundary_zone = 0;
    if (nq->boundary_max_range > rq->boundary_max_range) rq->boundary_max_range = nq->boundary_max_range;
    Py_END_CRITICAL_SECTION();
    if (!join_indexes(rq, added.values()) || !join_risks(rq, nq)) return false;

    if (rq->leaf && !nq->leaf) {
      int found = PySet_Discard(leaves_, rq_obj);
      if (found < 0) return false;
      if (found == 0) {
        PyErr_SetObject(PyExc_KeyError, rq_obj);
        return false;
      }
      Py_BEGIN_CRITICAL_SECTION(rq_obj);
      clear_links(rq);
      rq->leaf = false;
      Py_END_CRITICAL_SECTION();
    }
    // A leaf of the second tree answers None for every child.
    if (nq->leaf) return true;
    for (Py_ssize_t q = 0; q < kChildren; ++q) {
      Ref nc = child_of(nq, q);
      Ref rc;
      Py_BEGIN_CRITICAL_SECTION(rq_obj);
      rc = rq->leaf ? Ref::borrow(Py_None) : child_of(rq, q);
      Py_END_CRITICAL_SECTION();
      if (rc.get() != Py_None) {
        if (nc.get() != Py_None && !merge(rc.get(), nc.get())) return false;
        continue;
      }
      if (nc.get() == Py_None) continue;
      if (!exact_node(nc.get())) return not_a_node(nc.get());
      if (!shift_branch(nc.get())) return false;
      if (!hang_branch(leaves_, rq_obj, q, nc.get())) return false;
    }
    return true;
  }

  bool join_indexes(NodeObject* rq, std::span<const int64_t> added) {
    if (rq->rgj_idx == nullptr) {
      bool ok;
      Py_BEGIN_CRITICAL_SECTION(reinterpret_cast<PyObject*>(rq));
      ok = append_native_idx(rq, added, shift_);
      Py_END_CRITICAL_SECTION();
      return ok;
    }
    IndexView kept;
    if (!kept.load(rq)) return false;
    joined_idx_.assign(kept.values().begin(), kept.values().end());
    for (int64_t v : added) joined_idx_.push_back(v + shift_);
    bool ok;
    Py_BEGIN_CRITICAL_SECTION(reinterpret_cast<PyObject*>(rq));
    ok = set_native_idx(rq, joined_idx_.data(), static_cast<Py_ssize_t>(joined_idx_.size()));
    Py_END_CRITICAL_SECTION();
    return ok;
  }

  bool join_risks(NodeObject* rq, NodeObject* nq) {
    PyObject* rq_obj = reinterpret_cast<PyObject*>(rq);
    std::span<const double> kept, added;
    if (plain_risks(rq, &kept) && plain_risks(nq, &added)) {
      if (rq->rgj_risks == nullptr) {
        bool ok;
        Py_BEGIN_CRITICAL_SECTION(rq_obj);
        ok = append_native_risks(rq, added);
        Py_END_CRITICAL_SECTION();
        return ok;
      }
      joined_risks_.assign(kept.begin(), kept.end());
      joined_risks_.insert(joined_risks_.end(), added.begin(), added.end());
      bool ok;
      Py_BEGIN_CRITICAL_SECTION(rq_obj);
      ok = set_native_risks(rq, joined_risks_.data(), static_cast<Py_ssize_t>(joined_risks_.size()));
      Py_END_CRITICAL_SECTION();
      return ok;
    }
    // Anything else is joined as numpy joins it.
    Ref old_values = node_risks_object(rq_obj);
    Ref new_values = node_risks_object(reinterpret_cast<PyObject*>(nq));
    if (!old_values || !new_values) return false;
    Ref pair(PyList_New(2));
    if (!pair) return false;
    PyList_SET_ITEM(pair.get(), 0, old_values.release());
    PyList_SET_ITEM(pair.get(), 1, new_values.release());
    Ref joined(PyArray_Concatenate(pair.get(), 0));
    if (!joined) return false;
    Py_BEGIN_CRITICAL_SECTION(rq_obj);
    replace_slot(rq->rgj_risks, joined.get());
    Py_END_CRITICAL_SECTION();
    return true;
  }

  // Moves the indexes of a branch of the second tree past the receiving
  // field's RGJs before it is hung; a node listing nothing ends its branch.
  bool shift_branch(PyObject* node) {
    if (node == Py_None) return true;
    if (!exact_node(node)) return not_a_node(node);
    if (Py_EnterRecursiveCall(" while grafting a quadtree")) return false;
    bool ok = shift_node(as_node(node));
    Py_LeaveRecursiveCall();
    return ok;
  }

  bool shift_node(NodeObject* n) {
    IndexView view;
    if (!view.load(n)) return false;
    if (view.values().empty()) return true;
    std::vector<int64_t> shifted(view.values().begin(), view.values().end());
    for (int64_t& v : shifted) v += shift_;
    if (!set_native_idx(n, shifted.data(), static_cast<Py_ssize_t>(shifted.size()))) return false;
    // Every entry of the children, whatever the leaf flag says.
    if (n->children == nullptr) {
      for (PyObject* kid : n->kids)
        if (kid != nullptr && !shift_branch(kid)) return false;
      return true;
    }
    Ref children = Ref::borrow(n->children);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
      Ref kid(PyList_GetItemRef(children.get(), i));
      if (!kid || !shift_branch(kid.get())) return false;
    }
    return true;
  }

  static bool not_a_node(PyObject* o) {
    PyErr_Format(PyExc_TypeError, "replace_branch() expects a QuadNode or None as subtree, not %.200s",
                 Py_TYPE(o)->tp_name);
    return false;
  }

  PyObject* leaves_;
  int64_t shift_;
  VeskGraftFallback fallback_;
  void* ctx_;
  std::vector<int64_t> joined_idx_;
  std::vector<double> joined_risks_;
};

}  // namespace

bool remember_graft_originals() { return remember_class_attributes(originals); }

int graft_trees(PyObject* tree, PyObject* new_tree, PyObject* rootquad, PyObject* newquad, int64_t shift,
                VeskGraftFallback fallback, void* ctx) {
  if (tree == nullptr || new_tree == nullptr || Py_TYPE(tree) != tree_type ||
      Py_TYPE(new_tree) != tree_type)
    return 0;
  int pristine = class_attributes_unchanged(originals);
  if (pristine <= 0) return pristine;
  Ref leaves;
  Py_BEGIN_CRITICAL_SECTION(tree);
  leaves = Ref::borrow(as_tree(tree)->leaves);
  Py_END_CRITICAL_SECTION();
  if (!PySet_CheckExact(leaves.get())) return 0;
  if (newquad == Py_None) return 1;
  Grafter grafter(leaves.get(), shift, fallback, ctx);
  return grafter.merge(rootquad, newquad) ? 1 : -1;
}

}  // namespace vesk::quadtree
