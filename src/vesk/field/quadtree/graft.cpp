// Grafting a second tree onto a tree node by node, on the nodes' native
// storage. Trees split only where RGJs compete, so where one tree ends in a
// leaf the other may go on: the leaf's entries are carried down the other
// tree's branch, each node listing those that can matter on its square.
// Used only while nothing a Python-level walk would consult has been
// replaced on the two types.
#include "vesk/field/quadtree/graft.h"

#include "native/numpy.h"
#include "vesk/field/quadtree/build.h"
#include "vesk/field/quadtree/pristine.h"

#include <algorithm>
#include <cmath>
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

// Carries RGJ entries down a branch: each node listing those of its
// parent's carried entries whose upper risk bound on its own square is at
// least risk_epsilon, with that bound. Nodes of one round, at any depth, are
// bounded together, so each RGJ is asked once per round.
class Carrier {
 public:
  Carrier(std::span<const Ref> rgjs, double risk_epsilon) : bounds_(rgjs), n_rgjs_(rgjs.size()), eps_(risk_epsilon) {}

  // Schedules the entries for node and what lies below it; in_front puts
  // them before the node's own entries (the receiving field's RGJs come
  // first in every list).
  bool add(PyObject* node, std::span<const int64_t> entries, bool in_front) {
    if (entries.empty() || !is_node(node)) return true;
    for (int64_t v : entries)
      if (v < 0 || static_cast<size_t>(v) >= n_rgjs_) {
        PyErr_Format(PyExc_IndexError, "quad lists RGJ index %lld, outside a field of %zd RGJs",
                     static_cast<long long>(v), static_cast<Py_ssize_t>(n_rgjs_));
        return false;
      }
    const size_t begin = next_cand_.size();
    next_cand_.insert(next_cand_.end(), entries.begin(), entries.end());
    next_.push_back(Task{Ref::borrow(node), begin, next_cand_.size(), in_front});
    return true;
  }

  bool run() {
    std::vector<Pending> squares;
    std::vector<int64_t> kept_idx;
    std::vector<double> kept_risks;
    while (!next_.empty()) {
      tasks_.swap(next_);
      cand_.swap(next_cand_);
      next_.clear();
      next_cand_.clear();
      squares.clear();
      size_t out = 0;
      for (const Task& t : tasks_) {
        const NodeObject* n = as_node(t.node.get());
        squares.push_back(Pending{n->cx, n->cy, n->size, t.begin, t.end, out});
        out += t.end - t.begin;
      }
      if (!bounds_.evaluate(squares, cand_)) return false;
      for (size_t k = 0; k < tasks_.size(); ++k) {
        const Task& t = tasks_[k];
        const double* upper = bounds_.upper(squares[k]);
        kept_idx.clear();
        kept_risks.clear();
        for (size_t i = t.begin; i < t.end; ++i)
          if (upper[i - t.begin] >= eps_) {
            kept_idx.push_back(cand_[i]);
            kept_risks.push_back(upper[i - t.begin]);
          }
        if (kept_idx.empty()) continue;
        NodeObject* n = as_node(t.node.get());
        if (!add_entries(n, kept_idx, kept_risks, t.in_front)) return false;
        bool leaf;
        Py_BEGIN_CRITICAL_SECTION(t.node.get());
        leaf = n->leaf;
        Py_END_CRITICAL_SECTION();
        if (leaf) continue;
        for (Py_ssize_t q = 0; q < kChildren; ++q) {
          Ref c;
          Py_BEGIN_CRITICAL_SECTION(t.node.get());
          c = child_of(n, q);
          Py_END_CRITICAL_SECTION();
          if (!add(c.get(), kept_idx, t.in_front)) return false;
        }
      }
    }
    return true;
  }

 private:
  struct Task {
    Ref node;
    size_t begin;  // its candidates in cand_
    size_t end;
    bool in_front;
  };

  // The node's list with the given entries joined, and its boundary summary.
  bool add_entries(NodeObject* n, std::span<const int64_t> idx, std::span<const double> risks, bool in_front) {
    PyObject* self = reinterpret_cast<PyObject*>(n);
    const double top = *std::max_element(risks.begin(), risks.end());
    bool ok = true;
    bool done = false;
    Py_BEGIN_CRITICAL_SECTION(self);
    // Natively held lists of the receiving tree grow in place: they can be
    // long, and this adds one or two entries.
    if (!in_front && n->rgj_idx == nullptr && n->rgj_risks == nullptr) {
      done = true;
      ok = append_native_idx(n, idx, 0) && append_native_risks(n, risks);
      if (ok) raise_boundary(n, top);
    }
    Py_END_CRITICAL_SECTION();
    if (done) return ok;
    IndexView own;
    if (!own.load(n)) return false;
    joined_idx_.clear();
    if (in_front) joined_idx_.assign(idx.begin(), idx.end());
    joined_idx_.insert(joined_idx_.end(), own.values().begin(), own.values().end());
    if (!in_front) joined_idx_.insert(joined_idx_.end(), idx.begin(), idx.end());
    std::span<const double> own_risks;
    const bool plain = plain_risks(n, &own_risks);
    if (plain) {
      joined_risks_.clear();
      if (in_front) joined_risks_.assign(risks.begin(), risks.end());
      joined_risks_.insert(joined_risks_.end(), own_risks.begin(), own_risks.end());
      if (!in_front) joined_risks_.insert(joined_risks_.end(), risks.begin(), risks.end());
    }
    Ref joined;
    if (!plain) {
      // Risks held in any other form are joined as numpy joins them.
      Ref old_values = node_risks_object(self);
      Ref added = np::empty_f64({static_cast<npy_intp>(risks.size())});
      if (!old_values || !added) return false;
      std::copy(risks.begin(), risks.end(), np::f64_data(added.get()));
      Ref pair(PyList_New(2));
      if (!pair) return false;
      PyList_SET_ITEM(pair.get(), in_front ? 1 : 0, old_values.release());
      PyList_SET_ITEM(pair.get(), in_front ? 0 : 1, added.release());
      joined = Ref(PyArray_Concatenate(pair.get(), 0));
      if (!joined) return false;
    }
    Py_BEGIN_CRITICAL_SECTION(self);
    ok = set_native_idx(n, joined_idx_.data(), static_cast<Py_ssize_t>(joined_idx_.size()));
    if (ok && plain)
      ok = set_native_risks(n, joined_risks_.data(), static_cast<Py_ssize_t>(joined_risks_.size()));
    if (ok && !plain) replace_slot(n->rgj_risks, joined.get());
    if (ok) raise_boundary(n, top);
    Py_END_CRITICAL_SECTION();
    return ok;
  }

  static void raise_boundary(NodeObject* n, double top) {
    if (top > n->boundary_max_range) n->boundary_max_range = top;
    if (std::isinf(top)) n->boundary_zone = 0;
  }

  BoundEvaluator bounds_;
  size_t n_rgjs_;
  double eps_;
  std::vector<Task> tasks_, next_;
  std::vector<int64_t> cand_, next_cand_;
  std::vector<int64_t> joined_idx_;
  std::vector<double> joined_risks_;
};

class Grafter {
 public:
  Grafter(PyObject* leaves, int64_t shift, Carrier& carrier, VeskGraftFallback fallback, void* ctx)
      : leaves_(leaves), shift_(shift), carrier_(carrier), fallback_(fallback), ctx_(ctx) {}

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
    // What the receiving node lists before the join: a branch of the second
    // tree hung below it must list those of them that matter there.
    std::vector<int64_t> own;
    if (!nq->leaf && has_empty_slot(rq)) {
      IndexView view;
      if (!view.load(rq)) return false;
      own.assign(view.values().begin(), view.values().end());
    }
    std::vector<int64_t> shifted(added.values().begin(), added.values().end());
    for (int64_t& v : shifted) v += shift_;
    Py_BEGIN_CRITICAL_SECTION(rq_obj);
    if (nq->boundary_zone == 0) rq->boundary_zone = 0;
    if (nq->boundary_max_range > rq->boundary_max_range) rq->boundary_max_range = nq->boundary_max_range;
    Py_END_CRITICAL_SECTION();
    if (!join_indexes(rq, shifted) || !join_risks(rq, nq)) return false;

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
    for (Py_ssize_t q = 0; q < kChildren; ++q) {
      // A leaf of the second tree answers None for every child.
      Ref nc = nq->leaf ? Ref::borrow(Py_None) : child_of(nq, q);
      Ref rc;
      Py_BEGIN_CRITICAL_SECTION(rq_obj);
      rc = rq->leaf ? Ref::borrow(Py_None) : child_of(rq, q);
      Py_END_CRITICAL_SECTION();
      if (rc.get() != Py_None) {
        // The second tree ends here: its entries go down the receiving branch.
        if (nc.get() == Py_None) {
          if (!carrier_.add(rc.get(), shifted, false)) return false;
        } else if (!merge(rc.get(), nc.get())) {
          return false;
        }
        continue;
      }
      if (nc.get() == Py_None) continue;
      if (!exact_node(nc.get())) return not_a_node(nc.get());
      if (!shift_branch(nc.get())) return false;
      if (!hang_branch(leaves_, rq_obj, q, nc.get())) return false;
      if (!carrier_.add(nc.get(), own, true)) return false;
    }
    return true;
  }

  // Whether a branch of the second tree may be hung below the node.
  static bool has_empty_slot(NodeObject* n) {
    bool empty = false;
    Py_BEGIN_CRITICAL_SECTION(reinterpret_cast<PyObject*>(n));
    for (Py_ssize_t q = 0; q < kChildren && !empty; ++q) empty = n->leaf || child_of(n, q).get() == Py_None;
    Py_END_CRITICAL_SECTION();
    return empty;
  }

  bool join_indexes(NodeObject* rq, std::span<const int64_t> shifted) {
    if (rq->rgj_idx == nullptr) {
      bool ok;
      Py_BEGIN_CRITICAL_SECTION(reinterpret_cast<PyObject*>(rq));
      ok = append_native_idx(rq, shifted, 0);
      Py_END_CRITICAL_SECTION();
      return ok;
    }
    IndexView kept;
    if (!kept.load(rq)) return false;
    joined_idx_.assign(kept.values().begin(), kept.values().end());
    joined_idx_.insert(joined_idx_.end(), shifted.begin(), shifted.end());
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
  Carrier& carrier_;
  VeskGraftFallback fallback_;
  void* ctx_;
  std::vector<int64_t> joined_idx_;
  std::vector<double> joined_risks_;
};

}  // namespace

bool remember_graft_originals() { return remember_class_attributes(originals); }

int graft_trees(PyObject* tree, PyObject* new_tree, PyObject* rootquad, PyObject* newquad, int64_t shift,
                PyObject* rgjs, VeskGraftFallback fallback, void* ctx) {
  if (tree == nullptr || new_tree == nullptr || Py_TYPE(tree) != tree_type ||
      Py_TYPE(new_tree) != tree_type)
    return 0;
  int pristine = class_attributes_unchanged(originals);
  if (pristine <= 0) return pristine;
  Ref leaves;
  double risk_epsilon;
  Py_BEGIN_CRITICAL_SECTION(tree);
  leaves = Ref::borrow(as_tree(tree)->leaves);
  risk_epsilon = as_tree(tree)->risk_epsilon;
  Py_END_CRITICAL_SECTION();
  if (!PySet_CheckExact(leaves.get())) return 0;
  if (newquad == Py_None) return 1;
  if (rgjs == nullptr || !PyList_Check(rgjs)) {
    PyErr_SetString(PyExc_TypeError, "graft: the field's RGJs must be given as a list");
    return -1;
  }
  // Held here: the bounds below call into the RGJs, which may edit the list.
  std::vector<Ref> held(static_cast<size_t>(PyList_GET_SIZE(rgjs)));
  for (size_t j = 0; j < held.size(); ++j) {
    held[j] = Ref(PyList_GetItemRef(rgjs, static_cast<Py_ssize_t>(j)));
    if (!held[j]) return -1;
  }
  Carrier carrier(held, risk_epsilon);
  Grafter grafter(leaves.get(), shift, carrier, fallback, ctx);
  return grafter.merge(rootquad, newquad) && carrier.run() ? 1 : -1;
}

}  // namespace vesk::quadtree
