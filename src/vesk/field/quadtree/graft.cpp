// Grafting a second tree onto a tree node by node, on the nodes' native
// storage. Trees split only where RGJs compete, so where one tree ends in a
// leaf the other may go on: the leaf's entries are carried down the other
// tree's branch, each node listing those that can matter on its square.
// The same merge of appended RGJs can also run without the second tree being
// made (RgjMerger), which is how the package's own field merges. Used only
// while nothing a Python-level walk would consult has been replaced on the
// two types.
#include "vesk/field/quadtree/graft.h"

#include "native/boundary.h"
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

void raise_boundary(NodeObject* n, double top) {
  if (top > n->boundary_max_range) n->boundary_max_range = top;
  if (std::isinf(top)) n->boundary_zone = 0;
}

// Joins entries to a node's list (before its own entries with in_front, the
// receiving field's RGJs coming first in every list) and raises its
// boundary summary.
bool append_entries(NodeObject* n, std::span<const int64_t> idx, std::span<const double> risks,
                    bool in_front) {
  if (idx.empty()) return true;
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
  std::vector<int64_t> joined_idx;
  joined_idx.reserve(own.values().size() + idx.size());
  if (in_front) joined_idx.assign(idx.begin(), idx.end());
  joined_idx.insert(joined_idx.end(), own.values().begin(), own.values().end());
  if (!in_front) joined_idx.insert(joined_idx.end(), idx.begin(), idx.end());
  std::span<const double> own_risks;
  const bool plain = plain_risks(n, &own_risks);
  std::vector<double> joined_risks;
  if (plain) {
    if (in_front) joined_risks.assign(risks.begin(), risks.end());
    joined_risks.insert(joined_risks.end(), own_risks.begin(), own_risks.end());
    if (!in_front) joined_risks.insert(joined_risks.end(), risks.begin(), risks.end());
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
  ok = set_native_idx(n, joined_idx.data(), static_cast<Py_ssize_t>(joined_idx.size()));
  if (ok && plain)
    ok = set_native_risks(n, joined_risks.data(), static_cast<Py_ssize_t>(joined_risks.size()));
  if (ok && !plain) replace_slot(n->rgj_risks, joined.get());
  if (ok) raise_boundary(n, top);
  Py_END_CRITICAL_SECTION();
  return ok;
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
        squares.push_back(Pending{n->cx, n->cy, n->size, t.begin, t.end, out, 0});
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
        if (!append_entries(n, kept_idx, kept_risks, t.in_front)) return false;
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

  BoundEvaluator bounds_;
  size_t n_rgjs_;
  double eps_;
  std::vector<Task> tasks_, next_;
  std::vector<int64_t> cand_, next_cand_;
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


// Merges RGJs appended to a field into its tree as the graft of a tree built
// over them alone on the same root square would (Builder's rule, not
// conservative), without making that tree: its nodes are followed level by
// level beside the receiving tree's, and only those hung where the
// receiving tree has no node are made. Entries are joined to natively held
// lists as the walk meets them, with what it takes to undo that; every
// other edit waits for the end of the walk, so a node the walk cannot take
// leaves the tree as it was.
class RgjMerger {
 public:
  struct Limits {
    double side;
    double min_sector;
    double max_sector;
    double risk_epsilon;
    double conservative_tol;
  };

  RgjMerger(std::span<const Ref> rgjs, size_t first_new, PyObject* leaves, const Limits& limits)
      : bounds_(rgjs), n_rgjs_(rgjs.size()), first_new_(first_new), leaves_(leaves), lim_(limits) {}

  // 1 when merged, 0 when the receiving tree holds a node the walk leaves to
  // the graft of a made tree; -1 on an error during the walk (nothing
  // changed in these two cases), -2 on one after it.
  int run(PyObject* root) {
    const NodeObject* r = as_node(root);
    tasks_.push_back(Task{Ref::borrow(root), Kind::paired, r->cx, r->cy, lim_.side, 0, 0, 0, 0, Ref(), -1});
    for (size_t j = first_new_; j < n_rgjs_; ++j) cand_.push_back(static_cast<int64_t>(j));
    tasks_[0].mid = tasks_[0].end = cand_.size();
    bool root_level = true;
    while (!tasks_.empty()) {
      int step;
      try {
        step = walk_level(root_level);
      } catch (...) {
        set_error_from_cxx();  // the walk's own edits are taken back first
        step = -1;
      }
      if (step <= 0) {
        if (undo()) return step;
        if (step == 0) PyErr_SetString(PyExc_RuntimeError, "quadtree lists were read while a merge edited them");
        return -2;
      }
      root_level = false;
      tasks_.swap(next_);
      cand_.swap(next_cand_);
      next_.clear();
      next_cand_.clear();
    }
    return apply() ? 1 : -2;
  }

 private:
  // paired: a node of the second tree where the receiving tree has `node`;
  // ghost: one whose entries the graft never reaches (below a node listing
  // nothing), followed only for the build's node budget; made: one hung
  // where the receiving tree has none, made as the build makes it; carry:
  // a receiving node below a leaf of the second tree.
  enum class Kind { paired, ghost, made, carry };

  struct Task {
    Ref node;  // the receiving node; for made, its parent
    Kind kind;
    double cx, cy, side;  // for carry, read from the node when its level is walked
    // Candidates in cand_: [begin, mid) the second tree's (its parent's
    // list), [mid, end) entries carried down.
    size_t begin, mid, end;
    int depth;
    Ref made_parent;  // made below a made node: that node (node is unset)
    int slot;         // made: its slot in its parent
    bool leaf = false;  // carry: the node's flag, read with its square
  };

  // Entries for a list held as objects, joined when the walk is over.
  struct Append {
    Ref node;
    size_t begin, end;  // in op_idx_ / op_risks_
  };

  // A natively held list as it was before the walk joined entries to it.
  struct Undo {
    Ref node;
    Py_ssize_t idx_n, risks_n;
    double boundary_max_range;
    long boundary_zone;
  };

  struct Link {
    Ref parent;
    int slot;
    Ref child;
    bool hang;  // below a receiving node: put in place when the tree is edited
  };

  // How far ahead the walk asks for what it is about to read: the receiving
  // tree's nodes lie scattered in memory. A node's first two cache lines
  // hold what the walk reads (see NodeObject); its children and its lists
  // are asked for once it has arrived.
  static constexpr size_t kNodesAhead = 32;
  static constexpr size_t kLinksAhead = 16;

  static void prefetch(const void* p) {
    if (p == nullptr) return;
    __builtin_prefetch(p);
    __builtin_prefetch(static_cast<const char*>(p) + 64);
  }

  // Only a hint: the slots are read without the node's lock and nothing read
  // here is relied on.
  static void prefetch_links(const Task& t) {
    if (!t.node || t.kind == Kind::made || t.kind == Kind::ghost) return;
    const NodeObject* n = as_node(t.node.get());
    __builtin_prefetch(__atomic_load_n(&n->idx, __ATOMIC_RELAXED));
    __builtin_prefetch(__atomic_load_n(&n->risks, __ATOMIC_RELAXED));
    if (__atomic_load_n(&n->leaf, __ATOMIC_RELAXED)) return;
    for (int q = 0; q < kChildren; ++q) __builtin_prefetch(__atomic_load_n(&n->kids[q], __ATOMIC_RELAXED));
  }

  int walk_level(bool root_level) {
    squares_.clear();
    size_t out = 0;
    for (size_t k = 0; k < tasks_.size(); ++k) {
      Task& t = tasks_[k];
      if (k + kNodesAhead < tasks_.size()) prefetch(tasks_[k + kNodesAhead].node.get());
      if (t.kind == Kind::carry) {
        const NodeObject* n = as_node(t.node.get());
        Py_BEGIN_CRITICAL_SECTION(t.node.get());
        t.cx = n->cx;
        t.cy = n->cy;
        t.side = n->size;
        t.leaf = n->leaf;
        Py_END_CRITICAL_SECTION();
      }
      // Only the second tree's own lists drop dominated entries.
      const size_t lower_count = root_level || t.kind == Kind::carry ? 0 : t.mid - t.begin;
      squares_.push_back(Pending{t.cx, t.cy, t.side, t.begin, t.end, out, lower_count});
      out += t.end - t.begin;
    }
    if (!bounds_.evaluate(squares_, cand_)) return -1;

    // The second tree's lists, and which of its nodes split.
    list_begin_.assign(tasks_.size() + 1, 0);
    split_.assign(tasks_.size(), 0);
    list_idx_.clear();
    list_risks_.clear();
    size_t new_squares = 0;
    for (size_t k = 0; k < tasks_.size(); ++k) {
      const Task& t = tasks_[k];
      list_begin_[k] = list_idx_.size();
      if (t.kind == Kind::carry) continue;
      const double* upper = bounds_.upper(squares_[k]);
      const size_t count = t.mid - t.begin;
      if (root_level) {
        // The root lists every RGJ.
        list_idx_.insert(list_idx_.end(), cand_.begin() + t.begin, cand_.begin() + t.mid);
        list_risks_.insert(list_risks_.end(), upper, upper + count);
      } else {
        keep_listed(cand_.data() + t.begin, upper, bounds_.lower(squares_[k]), count, lim_.risk_epsilon,
                    lim_.conservative_tol, false, list_idx_, list_risks_);
      }
      const size_t listed = list_idx_.size() - list_begin_[k];
      const bool wants = (t.side > lim_.min_sector && listed >= 2) || t.side > lim_.max_sector;
      if (wants && t.depth < kMaxDepth) {
        split_[k] = 1;
        new_squares += kChildren;
      }
    }
    list_begin_[tasks_.size()] = list_idx_.size();
    // The build makes no level that would pass its node budget.
    if (new_squares > 0 && second_nodes_ + new_squares > kNodeBudget) std::fill(split_.begin(), split_.end(), 0);
    else second_nodes_ += new_squares;

    for (size_t k = 0; k < tasks_.size(); ++k) {
      if (k + kNodesAhead < tasks_.size()) prefetch(tasks_[k + kNodesAhead].node.get());
      if (k + kLinksAhead < tasks_.size()) prefetch_links(tasks_[k + kLinksAhead]);
      int step = 1;
      switch (tasks_[k].kind) {
        case Kind::paired: step = paired(k); break;
        case Kind::ghost: ghost(k); break;
        case Kind::made: step = made(k) ? 1 : -1; break;
        case Kind::carry: step = carry(k) ? 1 : -1; break;
      }
      if (step <= 0) return step;
      // let go of the node while it is at hand
      tasks_[k].node = Ref();
      tasks_[k].made_parent = Ref();
    }
    return 1;
  }

  std::span<const int64_t> listed_idx(size_t k) const {
    return {list_idx_.data() + list_begin_[k], list_begin_[k + 1] - list_begin_[k]};
  }
  std::span<const double> listed_risks(size_t k) const {
    return {list_risks_.data() + list_begin_[k], list_begin_[k + 1] - list_begin_[k]};
  }

  // A task for each child square of task k, the second tree's candidates
  // being k's list; carried entries follow.
  void child_task(size_t k, int q, Kind kind, Ref node, Ref made_parent, std::span<const int64_t> carried) {
    const Task& t = tasks_[k];
    double c[2];
    child_center(t.cx, t.cy, t.side, q, c);
    const size_t begin = next_cand_.size();
    if (kind != Kind::ghost) next_cand_.insert(next_cand_.end(), listed_idx(k).begin(), listed_idx(k).end());
    const size_t mid = next_cand_.size();
    next_cand_.insert(next_cand_.end(), carried.begin(), carried.end());
    next_.push_back(Task{std::move(node), kind, c[0], c[1], t.side * 0.5, begin, mid, next_cand_.size(),
                         t.depth + 1, std::move(made_parent), q});
  }

  void carry_task(Ref node, std::span<const int64_t> carried, int depth) {
    const size_t begin = next_cand_.size();
    next_cand_.insert(next_cand_.end(), carried.begin(), carried.end());
    next_.push_back(Task{std::move(node), Kind::carry, 0.0, 0.0, 0.0, begin, begin, next_cand_.size(),
                         depth + 1, Ref(), -1});
  }

  void ghost(size_t k) {
    if (!split_[k]) return;
    for (int q = 0; q < kChildren; ++q) child_task(k, q, Kind::ghost, Ref(), Ref(), {});
  }

  int paired(size_t k) {
    const Task& t = tasks_[k];
    if (listed_idx(k).empty()) {
      ghost(k);
      return 1;
    }
    NodeObject* rq = as_node(t.node.get());
    const bool split = split_[k] != 0;
    bool leaf;
    Ref kids[kChildren];
    bool hangs = false;
    Py_BEGIN_CRITICAL_SECTION(t.node.get());
    leaf = rq->leaf;
    for (int q = 0; q < kChildren; ++q) {
      kids[q] = leaf ? Ref::borrow(Py_None) : child_of(rq, q);
      hangs = hangs || kids[q].get() == Py_None;
    }
    Py_END_CRITICAL_SECTION();
    // What the receiving node lists before the join goes down any branch of
    // the second tree hung below it (copied into the tasks before the join).
    IndexView own;
    if (split && hangs && (!own.load(rq) || !valid(own.values()))) return -1;
    for (int q = 0; q < kChildren; ++q) {
      PyObject* rc = kids[q].get();
      if (split) {
        if (rc == Py_None) {
          child_task(k, q, Kind::made, Ref::borrow(t.node.get()), Ref(), own.values());
        } else if (exact_node(rc)) {
          child_task(k, q, Kind::paired, std::move(kids[q]), Ref(), {});
        } else {
          return 0;  // the graft of a made tree hands such a pair to the attribute walk
        }
      } else if (is_node(rc)) {
        carry_task(std::move(kids[q]), listed_idx(k), t.depth);
      }
    }
    if (!join(t.node, listed_idx(k), listed_risks(k))) return -1;
    if (leaf && split) to_inner_.push_back(Ref::borrow(t.node.get()));
    return 1;
  }

  bool made(size_t k) {
    const Task& t = tasks_[k];
    Ref node = new_node(t.cx, t.cy, t.side);
    if (!node) return false;
    // The receiving node's entries that matter here come first.
    const double* upper = bounds_.upper(squares_[k]) + (t.mid - t.begin);
    joined_idx_.clear();
    joined_risks_.clear();
    for (size_t i = t.mid; i < t.end; ++i)
      if (upper[i - t.mid] >= lim_.risk_epsilon) {
        joined_idx_.push_back(cand_[i]);
        joined_risks_.push_back(upper[i - t.mid]);
      }
    const size_t carried = joined_idx_.size();
    joined_idx_.insert(joined_idx_.end(), listed_idx(k).begin(), listed_idx(k).end());
    joined_risks_.insert(joined_risks_.end(), listed_risks(k).begin(), listed_risks(k).end());
    if (!fill_node(node.get(), joined_idx_.data(), joined_risks_.data(), joined_idx_.size())) return false;
    if (t.made_parent) {
      NodeObject* parent = as_node(t.made_parent.get());
      if (!put_child(parent, t.slot, node.get())) return false;
      parent->leaf = false;
    }
    links_.push_back(Link{Ref::borrow(t.made_parent ? t.made_parent.get() : t.node.get()), t.slot,
                          Ref::borrow(node.get()), !t.made_parent});
    if (!split_[k]) {
      made_leaves_.push_back(std::move(node));
      return true;
    }
    const std::span<const int64_t> kept(joined_idx_.data(), carried);
    for (int q = 0; q < kChildren; ++q) child_task(k, q, Kind::made, Ref(), Ref::borrow(node.get()), kept);
    return true;
  }

  bool carry(size_t k) {
    const Task& t = tasks_[k];
    const double* upper = bounds_.upper(squares_[k]);
    kept_idx_.clear();
    kept_risks_.clear();
    for (size_t i = t.mid; i < t.end; ++i)
      if (upper[i - t.mid] >= lim_.risk_epsilon) {
        kept_idx_.push_back(cand_[i]);
        kept_risks_.push_back(upper[i - t.mid]);
      }
    if (kept_idx_.empty()) return true;
    if (!join(t.node, kept_idx_, kept_risks_)) return false;
    if (t.leaf) return true;
    NodeObject* n = as_node(t.node.get());
    Ref kids[kChildren];
    Py_BEGIN_CRITICAL_SECTION(t.node.get());
    for (int q = 0; q < kChildren; ++q) kids[q] = child_of(n, q);
    Py_END_CRITICAL_SECTION();
    for (int q = 0; q < kChildren; ++q)
      if (is_node(kids[q].get())) carry_task(std::move(kids[q]), kept_idx_, t.depth);
    return true;
  }

  // Joins entries after a receiving node's own: natively held lists now,
  // any other at the end of the walk.
  bool join(const Ref& node, std::span<const int64_t> idx, std::span<const double> risks) {
    NodeObject* n = as_node(node.get());
    undo_.push_back(Undo{Ref::borrow(node.get()), 0, 0, 0.0, 0});  // made before the lock is taken
    Undo& before = undo_.back();
    bool ok = true;
    bool now;
    Py_BEGIN_CRITICAL_SECTION(node.get());
    now = n->rgj_idx == nullptr && n->rgj_risks == nullptr;
    if (now) {
      before.idx_n = n->idx_n;
      before.risks_n = n->risks_n;
      before.boundary_max_range = n->boundary_max_range;
      before.boundary_zone = n->boundary_zone;
      ok = append_native_idx(n, idx, 0) && append_native_risks(n, risks);
      // a failed append may have grown the indexes alone: undone with the rest
      if (ok) raise_boundary(n, *std::max_element(risks.begin(), risks.end()));
    }
    Py_END_CRITICAL_SECTION();
    if (now) return ok;
    undo_.pop_back();
    const size_t begin = op_idx_.size();
    op_idx_.insert(op_idx_.end(), idx.begin(), idx.end());
    op_risks_.insert(op_risks_.end(), risks.begin(), risks.end());
    appends_.push_back(Append{Ref::borrow(node.get()), begin, op_idx_.size()});
    return true;
  }

  // False when a list was made into an object meanwhile (another thread
  // read it): what was joined to it cannot be taken back.
  bool undo() {
    bool whole = true;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      NodeObject* n = as_node(it->node.get());
      Py_BEGIN_CRITICAL_SECTION(it->node.get());
      if (n->rgj_idx == nullptr && n->rgj_risks == nullptr) {
        n->idx_n = it->idx_n;
        n->risks_n = it->risks_n;
        n->boundary_max_range = it->boundary_max_range;
        n->boundary_zone = it->boundary_zone;
      } else {
        whole = false;
      }
      Py_END_CRITICAL_SECTION();
    }
    return whole;
  }

  bool valid(std::span<const int64_t> entries) const {
    for (int64_t v : entries)
      if (v < 0 || static_cast<size_t>(v) >= n_rgjs_) {
        PyErr_Format(PyExc_IndexError, "quad lists RGJ index %lld, outside a field of %zd RGJs",
                     static_cast<long long>(v), static_cast<Py_ssize_t>(n_rgjs_));
        return false;
      }
    return true;
  }

  // The edits that waited for the end of the walk.
  bool apply() {
    for (const Append& a : appends_)
      if (!append_entries(as_node(a.node.get()), {op_idx_.data() + a.begin, a.end - a.begin},
                          {op_risks_.data() + a.begin, a.end - a.begin}, false))
        return false;
    // Leaves the second tree goes on below stop being leaves.
    for (const Ref& node : to_inner_) {
      const int found = PySet_Discard(leaves_, node.get());
      if (found < 0) return false;
      if (found == 0) {
        PyErr_SetObject(PyExc_KeyError, node.get());
        return false;
      }
      Py_BEGIN_CRITICAL_SECTION(node.get());
      clear_links(as_node(node.get()));
      as_node(node.get())->leaf = false;
      Py_END_CRITICAL_SECTION();
    }
    for (const Link& l : links_) {
      if (!l.hang) continue;
      bool ok;
      Py_BEGIN_CRITICAL_SECTION(l.parent.get());
      ok = put_child(as_node(l.parent.get()), l.slot, l.child.get());
      Py_END_CRITICAL_SECTION();
      if (!ok) return false;
    }
    for (const Ref& leaf : made_leaves_)
      if (PySet_Add(leaves_, leaf.get()) < 0) return false;
    // Made nodes link to their neighbours in the merged tree, parents first.
    for (const Link& l : links_) {
      Py_BEGIN_CRITICAL_SECTION(l.parent.get());
      link_child(as_node(l.parent.get()), l.slot, as_node(l.child.get()));
      Py_END_CRITICAL_SECTION();
    }
    return true;
  }

  BoundEvaluator bounds_;
  size_t n_rgjs_;
  size_t first_new_;
  PyObject* leaves_;
  Limits lim_;
  size_t second_nodes_ = 1;
  std::vector<Task> tasks_, next_;
  std::vector<int64_t> cand_, next_cand_;
  std::vector<Pending> squares_;
  std::vector<size_t> list_begin_;
  std::vector<char> split_;
  std::vector<int64_t> list_idx_;
  std::vector<double> list_risks_;
  std::vector<int64_t> joined_idx_, kept_idx_;
  std::vector<double> joined_risks_, kept_risks_;
  std::vector<Undo> undo_;
  std::vector<Append> appends_;
  std::vector<int64_t> op_idx_;
  std::vector<double> op_risks_;
  std::vector<Ref> to_inner_;
  std::vector<Link> links_;
  std::vector<Ref> made_leaves_;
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

int graft_rgjs(PyObject* tree, PyObject* rgjs, int64_t shift) {
  if (tree == nullptr || Py_TYPE(tree) != tree_type || rgjs == nullptr || !PyList_Check(rgjs)) return 0;
  int pristine = class_attributes_unchanged(originals);
  if (pristine <= 0) return pristine;
  Ref leaves, root;
  RgjMerger::Limits limits;
  Py_BEGIN_CRITICAL_SECTION(tree);
  const TreeObject* t = as_tree(tree);
  leaves = Ref::borrow(t->leaves);
  root = Ref::borrow(t->root);
  limits = {t->size, t->min_sector_size, t->max_sector_size, t->risk_epsilon, t->conservative_tol};
  Py_END_CRITICAL_SECTION();
  if (!PySet_CheckExact(leaves.get()) || !exact_node(root.get())) return 0;
  // The limits as QuadTree() takes them from the tree; anything it would
  // refuse or build without a square is left to it.
  Square square = square_of(root.get());
  if (!(std::isfinite(limits.side) && limits.side > 0.0) || !std::isfinite(square.cx) ||
      !std::isfinite(square.cy) || std::isnan(limits.min_sector) || std::isnan(limits.max_sector) ||
      std::isnan(limits.risk_epsilon) || std::isnan(limits.conservative_tol))
    return 0;
  limits.min_sector = std::max(limits.min_sector, min_sector_floor(limits.side));
  limits.max_sector = std::max(limits.max_sector, max_sector_floor(limits.side));
  limits.conservative_tol = std::max(limits.conservative_tol, 0.0);
  const Py_ssize_t n = PyList_GET_SIZE(rgjs);
  if (shift < 0 || shift > n) return 0;
  if (shift == n) return 1;
  // Held here: the bounds below call into the RGJs, which may edit the list.
  std::vector<Ref> held(static_cast<size_t>(n));
  for (size_t j = 0; j < held.size(); ++j) {
    held[j] = Ref(PyList_GetItemRef(rgjs, static_cast<Py_ssize_t>(j)));
    if (!held[j]) return -1;
  }
  RgjMerger merger(held, static_cast<size_t>(shift), leaves.get(), limits);
  return merger.run(root.get());
}

}  // namespace vesk::quadtree
