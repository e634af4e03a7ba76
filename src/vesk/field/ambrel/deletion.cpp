// delRGJ: removes RGJs by position. With a quadtree the tree is repaired in
// place: deleted indexes leave every quad, the rest are renumbered, boundary
// summaries are recomputed, and small quads left empty collapse into leaves.
// The package's own tree is repaired on its native node storage; any other
// tree (or one whose classes were changed) is walked through its attributes.
#include "native/numpy.h"
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field.h"
#include "vesk/field/ambrel/field_lock.h"
#include "vesk/field/ambrel/tree_walk.h"
#include "vesk/field/quadtree/quadtree_api.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <vector>

namespace vesk::ambrel {

namespace {

// Positions to delete, validated against the field's length, as
// non-negative positions without duplicates in descending order.
bool normalise_positions(std::span<const int64_t> given, Py_ssize_t length,
                         std::vector<int64_t>& out) {
  std::vector<char> seen(static_cast<size_t>(length), 0);
  for (int64_t p : given) {
    if (p < -length || p >= length) {
      PyErr_Format(PyExc_IndexError,
                   "delRGJ() position %lld is out of range for a field of %zd RGJs",
                   static_cast<long long>(p), length);
      return false;
    }
    seen[static_cast<size_t>(p < 0 ? p + length : p)] = 1;
  }
  out.clear();
  for (Py_ssize_t k = length - 1; k >= 0; --k) {
    if (seen[static_cast<size_t>(k)]) out.push_back(k);
  }
  return true;
}

// For every former position, its position after the deletion (meaningless
// for the deleted ones).
std::vector<int64_t> shift_map_of(const std::vector<char>& deleted) {
  std::vector<int64_t> shift(deleted.size());
  int64_t removed = 0;
  for (size_t k = 0; k < deleted.size(); ++k) {
    removed += deleted[k];
    shift[k] = static_cast<int64_t>(k) - removed;
  }
  return shift;
}

Ref as_i64(PyObject* obj) {
  return Ref(PyArray_FROMANY(obj, NPY_INT64, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
}

// quad.rgj_idx as a contiguous int64 array.
Ref node_indexes(PyObject* quad) {
  Ref raw = tree::getattr(quad, tree::kRgjIdx);
  if (!raw) return raw;
  return as_i64(raw.get());
}

Ref new_i64(npy_intp n) { return np::empty_i64(n); }

struct Repair {
  PyObject* qtree;
  std::vector<char> deleted;    // by former position
  std::vector<int64_t> shift;   // by former position

  bool check_range(std::span<const int64_t> idx) const {
    for (int64_t v : idx) {
      if (v < 0 || v >= static_cast<int64_t>(deleted.size())) {
        PyErr_Format(PyExc_IndexError, "quad lists RGJ index %lld, outside a field of %zd RGJs",
                     static_cast<long long>(v), static_cast<Py_ssize_t>(deleted.size()));
        return false;
      }
    }
    return true;
  }

  Ref renumbered(std::span<const int64_t> idx, const std::vector<char>* keep) const {
    npy_intp count = 0;
    for (size_t i = 0; i < idx.size(); ++i) count += keep == nullptr || (*keep)[i];
    Ref out = new_i64(count);
    if (!out) return Ref();
    auto* dst = static_cast<int64_t*>(PyArray_DATA(np::arr(out)));
    for (size_t i = 0; i < idx.size(); ++i) {
      if (keep == nullptr || (*keep)[i]) *dst++ = shift[static_cast<size_t>(idx[i])];
    }
    return out;
  }

  // Renumbers a subtree that holds none of the deleted indexes.
  bool shift_subtree(PyObject* quad) {
    if (quad == Py_None) return true;
    tree::RecursionGuard guard;
    if (!guard.ok()) return false;
    Ref idx = node_indexes(quad);
    if (!idx) return false;
    return shift_node(quad, idx.get());
  }

  bool shift_node(PyObject* quad, PyObject* idx) {
    std::span<const int64_t> values(static_cast<const int64_t*>(PyArray_DATA(np::arr(idx))),
                                    static_cast<size_t>(PyArray_SIZE(np::arr(idx))));
    if (values.empty()) return true;
    if (!check_range(values)) return false;
    Ref out = renumbered(values, nullptr);
    if (!out || !tree::set_attr(quad, tree::kRgjIdx, out.get())) return false;
    int leaf = tree::attr_truth(quad, tree::kLeaf);
    if (leaf < 0) return false;
    if (leaf) return true;
    return for_children(quad, [this](PyObject* c) { return shift_subtree(c); });
  }

  template <typename Fn>
  bool for_children(PyObject* quad, Fn&& fn) {
    for (tree::Name& name : tree::kChildNames) {
      Ref c = tree::child(quad, name);
      if (!c || !fn(c.get())) return false;
    }
    return true;
  }

  bool set_boundary(PyObject* quad, PyObject* risks) {
    Py_ssize_t n = PyObject_Length(risks);
    if (n < 0) return false;
    Ref range, zone;
    if (n > 0) {
      Ref top = call_method(risks, "max", {});
      if (!top) return false;
      range = Ref(PyNumber_Float(top.get()));
      if (!range) return false;
      zone = from_ssize(std::isinf(PyFloat_AsDouble(range.get())) ? 0 : 1);
    } else {
      range = from_double(0.0);
      zone = from_ssize(1);
    }
    return range && zone && tree::set_attr(quad, tree::kBoundaryMaxRange, range.get()) &&
           tree::set_attr(quad, tree::kBoundaryZone, zone.get());
  }

  // Turns an inner quad left without RGJs into a leaf, dropping its subtree.
  bool collapse(PyObject* quad) {
    Ref found = call_method(qtree, "search_leaves", {quad});
    if (!found) return false;
    Ref leaves = getattr(qtree, "leaves");
    if (!leaves) return false;
    Ref remaining(PyNumber_InPlaceSubtract(leaves.get(), found.get()));
    if (!remaining || !tree::set_attr(qtree, "leaves", remaining.get())) return false;
    if (!tree::drop_links(quad)) return false;
    return static_cast<bool>(call_method(qtree, "mark_leaf", {quad}));
  }

  bool clean(PyObject* quad) {
    if (quad == Py_None) return true;
    tree::RecursionGuard guard;
    if (!guard.ok()) return false;
    Ref idx = node_indexes(quad);
    if (!idx) return false;
    std::span<const int64_t> values(static_cast<const int64_t*>(PyArray_DATA(np::arr(idx))),
                                    static_cast<size_t>(PyArray_SIZE(np::arr(idx))));
    if (!check_range(values)) return false;

    std::vector<char> keep(values.size());
    bool keep_all = true;
    npy_intp kept = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      keep[i] = !deleted[static_cast<size_t>(values[i])];
      keep_all = keep_all && keep[i];
      kept += keep[i];
    }
    if (keep_all) return shift_node(quad, idx.get());

    Ref new_idx = renumbered(values, &keep);
    if (!new_idx || !tree::set_attr(quad, tree::kRgjIdx, new_idx.get())) return false;
    npy_intp n = static_cast<npy_intp>(values.size());
    Ref mask(PyArray_SimpleNew(1, &n, NPY_BOOL));
    if (!mask) return false;
    auto* m = static_cast<npy_bool*>(PyArray_DATA(np::arr(mask)));
    for (size_t i = 0; i < values.size(); ++i) m[i] = keep[i] ? NPY_TRUE : NPY_FALSE;
    Ref risks = tree::getattr(quad, tree::kRgjRisks);
    if (!risks) return false;
    Ref kept_risks(PyObject_GetItem(risks.get(), mask.get()));
    if (!kept_risks || !tree::set_attr(quad, tree::kRgjRisks, kept_risks.get())) return false;
    if (!set_boundary(quad, kept_risks.get())) return false;

    int leaf = tree::attr_truth(quad, tree::kLeaf);
    if (leaf < 0) return false;
    if (leaf) return true;
    if (kept == 0) {
      Ref quad_size = tree::getattr(quad, tree::kSize);
      if (!quad_size) return false;
      Ref limit = getattr(qtree, "max_sector_size");
      if (!limit) return false;
      int small = PyObject_RichCompareBool(quad_size.get(), limit.get(), Py_LE);
      if (small < 0) return false;
      if (small) return collapse(quad);
    }
    return for_children(quad, [this](PyObject* c) { return clean(c); });
  }
};

const VeskQuadTreeAPI* quadtree_api() { return module_state().quadtree_api; }

// A node the native repair leaves to the walk through the attributes.
int repair_by_attributes(void* ctx, PyObject* quad, int renumber_only) {
  auto* repair = static_cast<Repair*>(ctx);
  return (renumber_only ? repair->shift_subtree(quad) : repair->clean(quad)) ? 0 : -1;
}

// The repair on the tree's native storage when it is the QuadTree the
// module imported and still names: 1 when done, 0 to walk the attributes,
// -1 with an exception set.
int repair_natively(PyObject* qtree, PyObject* root, const std::vector<int64_t>& positions,
                    Py_ssize_t count_before, Repair& repair) {
  const VeskQuadTreeAPI* api = quadtree_api();
  if (api == nullptr || Py_TYPE(qtree) != api->tree_type) return 0;
  Ref quadtree_class = global("QuadTree");
  if (!quadtree_class) {
    // the walk needs no class: a missing name only rules out the shortcut
    if (!PyErr_ExceptionMatches(PyExc_NameError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (quadtree_class.get() != reinterpret_cast<PyObject*>(api->tree_type)) return 0;
  return api->prune(qtree, root, positions.data(), static_cast<Py_ssize_t>(positions.size()),
                    count_before, guarded<repair_by_attributes>, &repair);
}

Ref refresh_after_delete(PyObject* self, PyObject* reload_bbox) {
  int reload = PyObject_IsTrue(reload_bbox);
  if (reload < 0) return Ref();
  if (reload && !call_method(self, "reload_bbox", {})) return Ref();
  // With no RGJ left there is no box to centre on: the centre keeps its
  // last value.
  if (get_scalar(self, &RiskFieldObject::reload_center)) {
    Py_ssize_t n = PyObject_Length(self);
    if (n < 0) return Ref();
    if (n > 0) {
      Ref center = call_method(self, "__calculate_center_point__", {});
      if (!center) return Ref();
      set_field(self, &RiskFieldObject::center_point, center.get());
    }
  }
  return Ref::borrow(Py_None);
}

// The removals from the RGJ list and what undoes them: the RGJs put back
// where they were, the box and the centre as before, and the tree (once
// its repair has begun, or when the list cannot be put back) rebuilt over
// the field or dropped. The pending error is kept.
class Deletion {
 public:
  Deletion(PyObject* self, PyObject* rgjs, PyObject* removed, const std::vector<int64_t>& positions)
      : self_(self),
        rgjs_(rgjs),
        removed_(removed),
        positions_(positions),
        bbox_(get_field(self, &RiskFieldObject::bbox)),
        center_(get_field(self, &RiskFieldObject::center_point)) {}

  bool run() {
    for (int64_t p : positions_) {
      if (PySequence_DelItem(rgjs_, static_cast<Py_ssize_t>(p)) < 0) return false;
      ++done_;
    }
    return true;
  }

  // conservative_tree: the tree whose conservative flag the deletion cleared,
  // to set again when the tree is kept.
  void undo(bool tree_edited, PyObject* conservative_tree) {
    PyObject* error = PyErr_GetRaisedException();
    bool restored = true;
    for (size_t j = done_; j-- > 0;) {
      Ref at = from_ssize(static_cast<Py_ssize_t>(positions_[j]));
      PyObject* item = PyList_GET_ITEM(removed_, static_cast<Py_ssize_t>(j));
      if (!at || !call_method(rgjs_, "insert", {at.get(), item})) {
        PyErr_Clear();
        restored = false;
        break;
      }
    }
    set_field(self_, &RiskFieldObject::bbox, bbox_.get());
    set_field(self_, &RiskFieldObject::center_point, center_.get());
    if (tree_edited || !restored) {
      if (get_field(self_, &RiskFieldObject::quadtree).get() != Py_None) rebuild_or_drop_tree(self_);
    } else if (conservative_tree && !tree::set_attr(conservative_tree, "conservative", Py_True)) {
      PyErr_Clear();
    }
    PyErr_SetRaisedException(error);
  }

 private:
  PyObject* self_;
  PyObject* rgjs_;
  PyObject* removed_;
  const std::vector<int64_t>& positions_;
  Ref bbox_, center_;
  size_t done_ = 0;
};

const Signature kDelSig{"delRGJ", {"idxs", "reload_bbox", "pop_field"}, 1, -1, false, {"True", "False"}};

PyObject* del_rgj_impl(PyObject* self, PyObject* idxs_arg, PyObject* reload_bbox, PyObject* pop_field) {
  Ref np = global("np");
  if (!np) return nullptr;
  Ref as1d = call_method(np.get(), "atleast_1d", {idxs_arg});
  if (!as1d) return nullptr;
  Ref as_int = call_method(as1d.get(), "astype", {reinterpret_cast<PyObject*>(&PyLong_Type)});
  if (!as_int) return nullptr;
  Ref flat(PyArray_FROMANY(as_int.get(), NPY_INT64, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!flat) return nullptr;
  std::span<const int64_t> given(static_cast<const int64_t*>(PyArray_DATA(np::arr(flat))),
                                 static_cast<size_t>(PyArray_SIZE(np::arr(flat))));

  Py_ssize_t length = PyObject_Length(self);
  if (length < 0) return nullptr;
  std::vector<int64_t> positions;
  if (!normalise_positions(given, length, positions)) return nullptr;

  Ref qtree = get_field(self, &RiskFieldObject::quadtree);
  bool with_tree = qtree.get() != Py_None;
  int conservative = 0;
  if (with_tree) {
    conservative = tree::attr_truth(qtree.get(), "conservative");
    if (conservative < 0) return nullptr;
    if (conservative) {
      if (!warn(msg::kMadeNonConservative)) return nullptr;
      if (!tree::set_attr(qtree.get(), "conservative", Py_False)) return nullptr;
    }
  }

  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  Ref removed(PyList_New(0));
  if (!removed) return nullptr;
  for (int64_t p : positions) {
    Ref item(PySequence_GetItem(rgjs.get(), static_cast<Py_ssize_t>(p)));
    if (!item || PyList_Append(removed.get(), item.get()) < 0) return nullptr;
  }
  Deletion deletion(self, rgjs.get(), removed.get(), positions);
  bool tree_edited = false;
  if (!deletion.run() || !refresh_after_delete(self, reload_bbox)) {
    deletion.undo(tree_edited, conservative ? qtree.get() : nullptr);
    return nullptr;
  }

  if (with_tree && !positions.empty()) {
    tree_edited = true;
    bool repaired = false;
    try {
      Repair repair{qtree.get(), std::vector<char>(static_cast<size_t>(length), 0), {}};
      for (int64_t p : positions) repair.deleted[static_cast<size_t>(p)] = 1;
      repair.shift = shift_map_of(repair.deleted);
      Ref root = getattr(qtree.get(), "root");
      int native = root ? repair_natively(qtree.get(), root.get(), positions, length, repair) : -1;
      repaired = native > 0 || (native == 0 && repair.clean(root.get()));
    } catch (...) {
      set_error_from_cxx();  // undone like any other failure
    }
    if (!repaired) {
      deletion.undo(tree_edited, nullptr);
      return nullptr;
    }
  }

  int pop = PyObject_IsTrue(pop_field);
  if (pop < 0) return nullptr;
  if (!pop) return new_none();
  return call(reinterpret_cast<PyObject*>(risk_field_type()), {}, {{"rgjs", removed.get()}}).release();
}

PyObject* del_rgj(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kDelSig, args, nargs, kwnames, a)) return nullptr;
  return del_rgj_impl(self, a[0], or_default(a[1], Py_True), or_default(a[2], Py_False));
}


AddMethods methods{{"delRGJ", fastcall(mutation<del_rgj>), kFastKw,
     signature_doc(kDelSig, doc::kDelRgj)}};

}  // namespace

}  // namespace vesk::ambrel
