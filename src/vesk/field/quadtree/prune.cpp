// Repairing a tree after RGJs left its field, node by node on the nodes'
// native storage: what a field deletion does through the node attributes,
// without an array per node. Used only while nothing a Python-level walk
// would consult has been replaced on the two types.
#include "vesk/field/quadtree/prune.h"

#include "native/numpy.h"
#include "vesk/field/quadtree/pristine.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

namespace vesk::quadtree {

namespace {

// The class attributes a walk through the attributes consults.
ClassAttribute originals[] = {
    {&node_type, "rgj_idx", nullptr},        {&node_type, "rgj_risks", nullptr},
    {&node_type, "boundary_zone", nullptr},  {&node_type, "boundary_max_range", nullptr},
    {&node_type, "leaf", nullptr},           {&node_type, "size", nullptr},
    {&node_type, "children", nullptr},       {&node_type, "neighbors", nullptr},
    {&node_type, "chdToIdx", nullptr},       {&node_type, "nghToIdx", nullptr},
    {&node_type, "__getitem__", nullptr},    {&tree_type, "leaves", nullptr},
    {&tree_type, "root", nullptr},           {&tree_type, "max_sector_size", nullptr},
    {&tree_type, "search_leaves", nullptr},  {&tree_type, "mark_leaf", nullptr},
};

// The risks of a node as a plain float64 vector (native, or an aligned
// C-contiguous float64 array); false for anything else.
bool plain_risks(NodeObject* n, std::span<double>* out) {
  // A null rgj_risks means the risks live in the node's own buffer of risks_n doubles.
  PyObject* obj = n->rgj_risks;
  if (obj == nullptr) {
    *out = {n->risks, static_cast<size_t>(n->risks_n)};
    return true;
  }
  // Exact ndarrays only: a subclass or any other sequence takes the numpy route in filter_risks.
  if (!PyArray_CheckExact(obj)) return false;
  PyArrayObject* a = np::arr(obj);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_IS_C_CONTIGUOUS(a) ||
      !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a))
    return false;
  *out = {static_cast<double*>(PyArray_DATA(a)), static_cast<size_t>(PyArray_SIZE(a))};
  return true;
}

// numpy's max: NaN as soon as one entry is NaN.
double largest(std::span<const double> values) {
  // The caller guarantees at least one value, since filter_risks asks only for a non-empty list.
  // Example: {2, 7, 3} gives 7, and {1, NaN, 5} gives NaN on reaching the second entry.
  double top = values[0];
  for (double v : values) {
    if (std::isnan(v)) return v;
    if (v > top) top = v;
  }
  return top;
}

// One pass over a tree after a deletion: clean visits nodes that may list deleted RGJs, and
// renumber visits the subtrees of nodes that list none. keep_ holds the marks of the node being
// handled; a node is done with it (indexes, then risks) before its children are walked, so
// children overwriting it does no harm.
class Pruner {
 public:
  Pruner(PyObject* leaves, double max_sector, std::vector<char> deleted, std::vector<int64_t> shift,
         VeskPruneFallback fallback, void* ctx)
      : leaves_(leaves),
        max_sector_(max_sector),
        deleted_(std::move(deleted)),
        shift_(std::move(shift)),
        fallback_(fallback),
        ctx_(ctx) {}

  bool clean(PyObject* quad) {
    if (quad == Py_None) return true;
    // Nodes that are not exactly QuadNode go to the caller's fallback with renumber_only 0; the
    // recursion guard turns a branch deeper than the interpreter's limit into RecursionError.
    if (!exact_node(quad)) return fallback_(ctx_, quad, 0) == 0;
    if (Py_EnterRecursiveCall(" while walking a quadtree")) return false;
    const bool ok = clean_node(as_node(quad));
    Py_LeaveRecursiveCall();
    return ok;
  }

  bool renumber(PyObject* quad) {
    if (quad == Py_None) return true;
    // Same dispatch for renumbering; here the fallback gets renumber_only 1.
    if (!exact_node(quad)) return fallback_(ctx_, quad, 1) == 0;
    if (Py_EnterRecursiveCall(" while walking a quadtree")) return false;
    const bool ok = renumber_node(as_node(quad));
    Py_LeaveRecursiveCall();
    return ok;
  }

 private:
  // A node's indexes: native storage (edited in place), or an object put
  // there, converted as the attribute walk converts it.
  struct Indexes {
    bool native = false;
    // Keeps the converted array alive while values points into its data.
    Ref held;
    std::span<const int64_t> values;
  };

  // The attribute is read under the node's lock but converted after the lock is released, since
  // PyArray_FROMANY may run Python code; obj keeps the object while another thread could replace
  // rgj_idx.
  static bool load(NodeObject* n, Indexes& out) {
    [[maybe_unused]] PyObject* self = reinterpret_cast<PyObject*>(n);
    Ref obj;
    Py_BEGIN_CRITICAL_SECTION(self);
    out.native = n->rgj_idx == nullptr;
    if (out.native)
      out.values = {n->idx, static_cast<size_t>(n->idx_n)};
    else
      obj = Ref::borrow(n->rgj_idx);
    Py_END_CRITICAL_SECTION();
    if (out.native) return true;
    // A one-dimensional int64 array; anything that does not convert fails here with numpy's error.
    out.held = Ref(PyArray_FROMANY(obj.get(), NPY_INT64, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    if (!out.held) return false;
    out.values = {static_cast<const int64_t*>(PyArray_DATA(np::arr(out.held))),
                  static_cast<size_t>(PyArray_SIZE(np::arr(out.held)))};
    return true;
  }

  // Runs before any write, so an out-of-range index raises IndexError with the node untouched and
  // never reaches deleted_ or shift_.
  bool in_range(std::span<const int64_t> values) const {
    const auto total = static_cast<int64_t>(deleted_.size());
    for (int64_t v : values) {
      if (v < 0 || v >= total) {
        PyErr_Format(PyExc_IndexError, "quad lists RGJ index %lld, outside a field of %zd RGJs",
                     static_cast<long long>(v), static_cast<Py_ssize_t>(total));
        return false;
      }
    }
    return true;
  }

  // The node's indexes replaced by the renumbered ones that keep_ marks
  // (all when keep_all).
  bool write_indexes(NodeObject* n, const Indexes& idx, bool keep_all) {
    const size_t count = idx.values.size();
    bool ok = true;
    Py_BEGIN_CRITICAL_SECTION(reinterpret_cast<PyObject*>(n));
    if (idx.native) {
      // Renumbering never moves an entry forward: in place is safe.
      int64_t* block = n->idx;
      size_t out = 0;
      // block[i] is read before block[out] is written, and out never passes i.
      for (size_t i = 0; i < count; ++i)
        if (keep_all || keep_[i]) block[out++] = shift_[static_cast<size_t>(block[i])];
      // When nothing is kept, the node's index storage is reset to no entries.
      if (out == 0)
        ok = set_native_idx(n, nullptr, 0);
      else
        n->idx_n = static_cast<Py_ssize_t>(out);
    } else {
      // Indexes held as an object are rebuilt in scratch_idx_ and written into native storage.
      scratch_idx_.clear();
      for (size_t i = 0; i < count; ++i)
        if (keep_all || keep_[i]) scratch_idx_.push_back(shift_[static_cast<size_t>(idx.values[i])]);
      ok = set_native_idx(n, scratch_idx_.data(), static_cast<Py_ssize_t>(scratch_idx_.size()));
    }
    Py_END_CRITICAL_SECTION();
    return ok;
  }

  bool renumber_node(NodeObject* n) {
    Indexes idx;
    if (!load(n, idx)) return false;
    // A node listing nothing ends the renumbering, and its subtree is not visited.
    if (idx.values.empty()) return true;
    if (!in_range(idx.values)) return false;
    if (!write_indexes(n, idx, true)) return false;
    return each_child(n, false);
  }

  // Example: deleted {1} of 4 gives shift [0, 0, 1, 2]; a node listing [0, 1, 3] gets keep_ [1, 0,
  // 1] and kept 2, and ends with indexes [0, 2] and the first and third of its risks.
  bool clean_node(NodeObject* n) {
    Indexes idx;
    if (!load(n, idx)) return false;
    if (!in_range(idx.values)) return false;
    const size_t count = idx.values.size();
    keep_.assign(count, 1);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      keep_[i] = !deleted_[static_cast<size_t>(idx.values[i])];
      kept += keep_[i];
    }
    // With no deleted entry only renumbering is needed, for this node and below; an empty node
    // stops the walk.
    if (kept == count) {
      if (count == 0) return true;
      if (!write_indexes(n, idx, true)) return false;
      return each_child(n, false);
    }

    if (!write_indexes(n, idx, false)) return false;
    if (!filter_risks(n, count)) return false;

    // Leaf and size are read together under the lock, after the Python calls of filter_risks.
    bool leaf, small;
    Py_BEGIN_CRITICAL_SECTION(reinterpret_cast<PyObject*>(n));
    leaf = n->leaf;
    small = n->size <= max_sector_;
    Py_END_CRITICAL_SECTION();
    if (leaf) return true;
    // An emptied inner node larger than max_sector_ stays inner and has its children cleaned.
    if (kept == 0 && small) return collapse(n);
    return each_child(n, true);
  }

  // Drops the risks keep_ does not mark and recomputes the boundary
  // summary; risks held in any other form go through numpy as the
  // attribute walk sends them.
  bool filter_risks(NodeObject* n, size_t count) {
    PyObject* self = reinterpret_cast<PyObject*>(n);
    bool done = false;
    bool ok = true;
    Py_BEGIN_CRITICAL_SECTION(self);
    std::span<double> risks;
    // The fast path runs only when the stored risks match the index count entry for entry.
    // Otherwise the numpy path runs, where boolean indexing with a mask of another length raises.
    if (plain_risks(n, &risks) && risks.size() == count) {
      done = true;
      scratch_risks_.clear();
      for (size_t i = 0; i < count; ++i)
        if (keep_[i]) scratch_risks_.push_back(risks[i]);
      // Kept risks in native storage are copied over the front of the node's own buffer; an empty
      // result, or risks held as an array, go through set_native_risks.
      if (n->rgj_risks == nullptr && !scratch_risks_.empty()) {
        std::copy(scratch_risks_.begin(), scratch_risks_.end(), n->risks);
        n->risks_n = static_cast<Py_ssize_t>(scratch_risks_.size());
      } else {
        ok = set_native_risks(n, scratch_risks_.data(), static_cast<Py_ssize_t>(scratch_risks_.size()));
      }
      if (ok) {
        // Example: risks [0.2, inf, 0.5] with keep_ [1, 1, 0] give boundary_max_range inf and
        // boundary_zone 0; with no risks left these are 0.0 and 1.
        n->boundary_max_range = scratch_risks_.empty() ? 0.0 : largest(scratch_risks_);
        n->boundary_zone = std::isinf(n->boundary_max_range) ? 0 : 1;
      }
    }
    Py_END_CRITICAL_SECTION();
    if (done) return ok;

    // Generic path, all outside the lock: a mask is built from keep_, the old risks are indexed
    // with it, the result is set through the rgj_risks attribute, and its max is converted with
    // float().
    npy_intp len = static_cast<npy_intp>(count);
    Ref mask(PyArray_SimpleNew(1, &len, NPY_BOOL));
    if (!mask) return false;
    auto* m = static_cast<npy_bool*>(PyArray_DATA(np::arr(mask)));
    for (size_t i = 0; i < count; ++i) m[i] = keep_[i] ? NPY_TRUE : NPY_FALSE;
    Ref old_risks = node_risks_object(self);
    if (!old_risks) return false;
    Ref kept(PyObject_GetItem(old_risks.get(), mask.get()));
    if (!kept || PyObject_SetAttrString(self, "rgj_risks", kept.get()) < 0) return false;
    Py_ssize_t left = PyObject_Length(kept.get());
    if (left < 0) return false;
    double range = 0.0;
    if (left > 0) {
      Ref top = call_method(kept.get(), "max", {});
      if (!top) return false;
      Ref as_float(PyNumber_Float(top.get()));
      if (!as_float) return false;
      range = PyFloat_AS_DOUBLE(as_float.get());
    }
    Py_BEGIN_CRITICAL_SECTION(self);
    n->boundary_max_range = range;
    n->boundary_zone = std::isinf(range) ? 0 : 1;
    Py_END_CRITICAL_SECTION();
    return true;
  }

  // An inner node left without RGJs becomes a leaf; its subtree goes.
  bool collapse(NodeObject* n) {
    PyObject* self = reinterpret_cast<PyObject*>(n);
    // The leaves are gathered before clear_links, since the child links are how they are found.
    Ref below = collect_leaves(self);
    if (!below) return false;
    Ref it(PyObject_GetIter(below.get()));
    if (!it) return false;
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref held(item);
      if (PySet_Discard(leaves_, item) < 0) return false;
    }
    // PyIter_Next returns null both at the end and on error; only this check tells them apart.
    if (PyErr_Occurred()) return false;
    Py_BEGIN_CRITICAL_SECTION(self);
    clear_links(n);
    n->leaf = true;
    Py_END_CRITICAL_SECTION();
    return PySet_Add(leaves_, self) == 0;
  }

  // Each child slot in order, read as node[key] reads it.
  bool each_child(NodeObject* n, bool clean_them) {
    [[maybe_unused]] PyObject* self = reinterpret_cast<PyObject*>(n);
    for (Py_ssize_t q = 0; q < kChildren; ++q) {
      Ref c;
      Py_BEGIN_CRITICAL_SECTION(self);
      // leaf is read again for each slot, and a leaf yields None for every slot.
      c = n->leaf ? Ref::borrow(Py_None) : child_of(n, q);
      Py_END_CRITICAL_SECTION();
      if (!(clean_them ? clean(c.get()) : renumber(c.get()))) return false;
    }
    return true;
  }

  PyObject* leaves_;
  double max_sector_;
  std::vector<char> deleted_;    // by former position
  std::vector<int64_t> shift_;   // by former position: the position after
  VeskPruneFallback fallback_;
  void* ctx_;
  // One flag per entry of the node being handled.
  std::vector<char> keep_;
  // Reused across nodes to avoid an allocation per node.
  std::vector<int64_t> scratch_idx_;
  std::vector<double> scratch_risks_;
};

}  // namespace

bool remember_prune_originals() { return remember_class_attributes(originals); }

int prune_tree(PyObject* tree, PyObject* root, const int64_t* deleted, Py_ssize_t n_deleted,
               Py_ssize_t count_before, VeskPruneFallback fallback, void* ctx) {
  // 0 means nothing was changed and the caller walks the attributes itself.
  if (tree == nullptr || Py_TYPE(tree) != tree_type) return 0;
  int pristine = class_attributes_unchanged(originals);
  // 0 when an attribute was replaced or a map edited, -1 when the check raised.
  if (pristine <= 0) return pristine;
  Ref leaves;
  double max_sector;
  Py_BEGIN_CRITICAL_SECTION(tree);
  leaves = Ref::borrow(as_tree(tree)->leaves);
  max_sector = as_tree(tree)->max_sector_size;
  Py_END_CRITICAL_SECTION();
  if (!PySet_CheckExact(leaves.get())) return 0;
  if (count_before < 0) {
    PyErr_SetString(PyExc_ValueError, "prune: negative RGJ count");
    return -1;
  }
  // A position listed twice only sets its flag twice.
  std::vector<char> gone(static_cast<size_t>(count_before), 0);
  for (Py_ssize_t k = 0; k < n_deleted; ++k) {
    const int64_t p = deleted[k];
    if (p < 0 || p >= count_before) {
      PyErr_Format(PyExc_IndexError, "prune: deleted position %lld outside a field of %zd RGJs",
                   static_cast<long long>(p), count_before);
      return -1;
    }
    gone[static_cast<size_t>(p)] = 1;
  }
  std::vector<int64_t> shift(gone.size());
  int64_t removed = 0;
  // shift[k] is k minus the number of deleted positions up to and including k. Example: deleted
  // {1} of 4 gives [0, 0, 1, 2].
  for (size_t k = 0; k < gone.size(); ++k) {
    removed += gone[k];
    shift[k] = static_cast<int64_t>(k) - removed;
  }
  Pruner pruner(leaves.get(), max_sector, std::move(gone), std::move(shift), fallback, ctx);
  // On -1, the nodes handled before the failure keep their edits.
  return pruner.clean(root) ? 1 : -1;
}

}  // namespace vesk::quadtree
