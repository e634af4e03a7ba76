// addField: appends the RGJs of another field. With a quadtree the tree is
// not rebuilt: the incoming RGJs go into it as the graft of a second tree
// built over them alone on the same root square would put them. The
// package's own tree takes them without that tree being made (graft_rgjs
// in quadtree_api.h); otherwise the second tree is built, its indexes are
// shifted past the existing ones, and it is grafted node by node.
#include "native/numpy.h"
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field.h"
#include "vesk/field/ambrel/field_lock.h"
#include "vesk/field/ambrel/tree_walk.h"
#include "vesk/field/quadtree/quadtree_api.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>

namespace vesk::ambrel {

namespace {

// Restores the field's centre-tracking flag when the additions end, also
// when they fail.
class CenterFlagPause {
 public:
  explicit CenterFlagPause(PyObject* field)
      : field_(field), saved_(get_scalar(field, &RiskFieldObject::reload_center)) {
    set_scalar(field_, &RiskFieldObject::reload_center, 0);
  }
  ~CenterFlagPause() { set_scalar(field_, &RiskFieldObject::reload_center, saved_); }
  CenterFlagPause(const CenterFlagPause&) = delete;
  CenterFlagPause& operator=(const CenterFlagPause&) = delete;

 private:
  PyObject* field_;
  int saved_;
};

Ref index_range(Py_ssize_t start, Py_ssize_t stop) {
  Ref np = global("np");
  if (!np) return Ref();
  Ref a = from_ssize(start);
  if (!a) return Ref();
  Ref b = from_ssize(stop);
  if (!b) return Ref();
  return call_method(np.get(), "arange", {a.get(), b.get()});
}

// What a failed addition puts back, keeping the pending error: the RGJ list
// cut back to its length before, the box and the centre as they were.
class FieldRollback {
 public:
  explicit FieldRollback(PyObject* self)
      : self_(self),
        rgjs_(get_field(self, &RiskFieldObject::rgjs)),
        bbox_(get_field(self, &RiskFieldObject::bbox)),
        center_(get_field(self, &RiskFieldObject::center_point)),
        length_(PyList_Check(rgjs_.get()) ? PyList_GET_SIZE(rgjs_.get()) : -1) {}

  void undo() {
    PyObject* error = PyErr_GetRaisedException();
    if (length_ >= 0 && get_field(self_, &RiskFieldObject::rgjs).get() == rgjs_.get() &&
        PyList_GET_SIZE(rgjs_.get()) >= length_ &&
        PyList_SetSlice(rgjs_.get(), length_, PY_SSIZE_T_MAX, nullptr) < 0)
      PyErr_Clear();  // the list is left as it is; the first error is the one to report
    set_field(self_, &RiskFieldObject::bbox, bbox_.get());
    set_field(self_, &RiskFieldObject::center_point, center_.get());
    PyErr_SetRaisedException(error);
  }

 private:
  PyObject* self_;
  Ref rgjs_, bbox_, center_;
  Py_ssize_t length_;
};

Ref merge_plain(PyObject* self, PyObject* incoming, PyObject* reload_bbox) {
  // The incoming RGJs as they are now: merging a field into itself (or into
  // a field sharing its list) must not chase its own growing length.
  Ref items(PySequence_List(incoming));
  if (!items) return Ref();
  // Every entry made into an RGJ (and so checked) before the first is added.
  Ref make = getattr(self, "_new_rgj");
  if (!make) return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref rgj = call(make.get(), {PyList_GET_ITEM(items.get(), i)});
    if (!rgj) return Ref();
    PyList_SetItem(items.get(), i, rgj.release());
  }
  FieldRollback rollback(self);
  {
    CenterFlagPause pause(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      Ref rgj(PyList_GetItemRef(items.get(), i));
      if (!rgj || !call_method(self, "addRGJ", {},
                               {{"rgj", rgj.get()}, {"reload_bbox", Py_False}, {"_skip_quad", Py_True}})) {
        rollback.undo();
        return Ref();
      }
    }
  }
  if (!refresh_after_add(self, reload_bbox)) {
    rollback.undo();
    return Ref();
  }
  Py_ssize_t n = PyObject_Length(self);
  if (n < 0) return Ref();
  return index_range(n - PyList_GET_SIZE(items.get()), n);
}

Ref as_i64(PyObject* obj) {
  return Ref(PyArray_FROMANY(obj, NPY_INT64, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
}

std::span<const int64_t> i64_values(PyObject* array) {
  return {static_cast<const int64_t*>(PyArray_DATA(np::arr(array))),
          static_cast<size_t>(PyArray_SIZE(np::arr(array)))};
}

// out = [kept..., shifted + shift...]: a node's own indexes followed by the
// second tree's, moved past the receiving field's RGJs.
void join_shifted(std::span<const int64_t> kept, std::span<const int64_t> shifted, int64_t shift,
                  int64_t* out) {
  for (int64_t v : kept) *out++ = v;
  for (int64_t v : shifted) *out++ = v + shift;
}

// Shifts the indexes of a subtree of the second tree past the receiving
// field's own RGJs, before it is hung into the receiving tree.
bool update_idx(PyObject* quad, int64_t shift) {
  if (quad == Py_None) return true;
  tree::RecursionGuard guard;
  if (!guard.ok()) return false;
  Ref raw = tree::getattr(quad, tree::kRgjIdx);
  if (!raw) return false;
  Ref idx = as_i64(raw.get());
  if (!idx) return false;
  std::span<const int64_t> values = i64_values(idx.get());
  if (values.empty()) return true;
  Ref shifted = np::empty_i64(static_cast<npy_intp>(values.size()));
  if (!shifted) return false;
  join_shifted({}, values, shift, static_cast<int64_t*>(PyArray_DATA(np::arr(shifted))));
  if (!tree::set_attr(quad, tree::kRgjIdx, shifted.get())) return false;
  Ref children = tree::getattr(quad, tree::kChildren);
  if (!children) return false;
  Ref it(PyObject_GetIter(children.get()));
  if (!it) return false;
  while (Ref child{PyIter_Next(it.get())}) {
    if (!update_idx(child.get(), shift)) return false;
  }
  return !PyErr_Occurred();
}

// A C-contiguous 1-D float64 array, joined directly instead of through the
// general concatenation.
bool is_f64_vector(PyObject* obj) {
  return PyArray_CheckExact(obj) && PyArray_NDIM(np::arr(obj)) == 1 &&
         PyArray_TYPE(np::arr(obj)) == NPY_DOUBLE && PyArray_IS_C_CONTIGUOUS(np::arr(obj)) &&
         PyArray_ISALIGNED(np::arr(obj)) && PyArray_ISNOTSWAPPED(np::arr(obj));
}

bool join_risks(PyObject* rootquad, PyObject* newquad) {
  Ref old_values = tree::getattr(rootquad, tree::kRgjRisks);
  if (!old_values) return false;
  Ref new_values = tree::getattr(newquad, tree::kRgjRisks);
  if (!new_values) return false;
  Ref joined;
  if (is_f64_vector(old_values.get()) && is_f64_vector(new_values.get())) {
    npy_intp a = PyArray_SIZE(np::arr(old_values)), b = PyArray_SIZE(np::arr(new_values));
    joined = np::empty_f64({a + b});
    if (!joined) return false;
    double* out = np::f64_data(joined.get());
    std::copy_n(np::f64_data(old_values.get()), a, out);
    std::copy_n(np::f64_data(new_values.get()), b, out + a);
  } else {
    Ref pair(PyList_New(2));
    if (!pair) return false;
    PyList_SET_ITEM(pair.get(), 0, old_values.release());
    PyList_SET_ITEM(pair.get(), 1, new_values.release());
    joined = Ref(PyArray_Concatenate(pair.get(), 0));
  }
  return joined && tree::set_attr(rootquad, tree::kRgjRisks, joined.get());
}

// Merges the second tree's node into the receiving tree's node at the same
// position, then their children pairwise. The second tree's indexes are
// shifted on the way: while they are joined here, or by update_idx for a
// branch that is hung as it is.
bool update_quad(PyObject* qtree, bool own_tree, PyObject* rootquad, PyObject* newquad, int64_t shift) {
  if (newquad == Py_None) return true;
  tree::RecursionGuard guard;
  if (!guard.ok()) return false;
  Ref new_raw = tree::getattr(newquad, tree::kRgjIdx);
  if (!new_raw) return false;
  Ref new_idx = as_i64(new_raw.get());
  if (!new_idx) return false;
  if (PyArray_SIZE(np::arr(new_idx)) == 0) return true;

  Ref new_zone = tree::getattr(newquad, tree::kBoundaryZone);
  if (!new_zone) return false;
  Ref zero = from_ssize(0);
  if (!zero) return false;
  int zone_is_zero = PyObject_RichCompareBool(new_zone.get(), zero.get(), Py_EQ);
  if (zone_is_zero < 0) return false;
  if (zone_is_zero && !tree::set_attr(rootquad, tree::kBoundaryZone, zero.get())) return false;

  Ref new_range = tree::getattr(newquad, tree::kBoundaryMaxRange);
  if (!new_range) return false;
  Ref old_range = tree::getattr(rootquad, tree::kBoundaryMaxRange);
  if (!old_range) return false;
  int greater = PyObject_RichCompareBool(new_range.get(), old_range.get(), Py_GT);
  if (greater < 0) return false;
  if (greater && !tree::set_attr(rootquad, tree::kBoundaryMaxRange, new_range.get())) return false;

  Ref old_raw = tree::getattr(rootquad, tree::kRgjIdx);
  if (!old_raw) return false;
  Ref old_idx = as_i64(old_raw.get());
  if (!old_idx) return false;
  std::span<const int64_t> kept = i64_values(old_idx.get()), added = i64_values(new_idx.get());
  Ref joined = np::empty_i64(static_cast<npy_intp>(kept.size() + added.size()));
  if (!joined) return false;
  join_shifted(kept, added, shift, static_cast<int64_t*>(PyArray_DATA(np::arr(joined))));
  if (!tree::set_attr(rootquad, tree::kRgjIdx, joined.get())) return false;
  if (!join_risks(rootquad, newquad)) return false;

  int root_leaf = tree::attr_truth(rootquad, tree::kLeaf);
  if (root_leaf < 0) return false;
  int new_leaf = tree::attr_truth(newquad, tree::kLeaf);
  if (new_leaf < 0) return false;
  if (root_leaf) {
    if (!new_leaf) {
      Ref leaves = getattr(qtree, "leaves");
      if (!leaves || !call_method(leaves.get(), "remove", {rootquad})) return false;
      if (!tree::drop_links(rootquad)) return false;
      if (!tree::set_attr(rootquad, tree::kLeaf, Py_False)) return false;
    }
  }

  // A leaf of the package's own tree answers None for every child, so
  // there is nothing below to merge or hang.
  if (new_leaf && own_tree) return true;
  for (tree::Name& name : tree::kChildNames) {
    Ref nq = tree::child(newquad, name);
    if (!nq) return false;
    Ref rq = tree::child(rootquad, name);
    if (!rq) return false;
    if (rq.get() == Py_None) {
      // hanging nothing where nothing hangs changes nothing in the package's
      // own tree; any other tree is told as the contract says
      if (nq.get() == Py_None && own_tree) continue;
      if (!update_idx(nq.get(), shift)) return false;
      if (!call_method(qtree, "replace_branch", {rootquad, name.get(), nq.get()})) return false;
    } else if (!update_quad(qtree, own_tree, rq.get(), nq.get(), shift)) {
      return false;
    }
  }
  return true;
}

const VeskQuadTreeAPI* quadtree_api() { return module_state().quadtree_api; }

struct GraftContext {
  PyObject* qtree;
  int64_t shift;
};

// A pair the native graft leaves to the walk through the attributes.
int graft_pair_by_attributes(void* ctx, PyObject* rootquad, PyObject* newquad) {
  auto* c = static_cast<GraftContext*>(ctx);
  return update_quad(c->qtree, true, rootquad, newquad, c->shift) ? 0 : -1;
}

// The graft on the trees' native storage when both are the QuadTree the
// module imported and still names: 1 when done, 0 to walk the attributes,
// -1 with an exception set.
int graft_natively(PyObject* self, PyObject* qtree, PyObject* new_qtree, PyObject* quadtree_class,
                   PyObject* root, PyObject* new_root, int64_t shift) {
  const VeskQuadTreeAPI* api = quadtree_api();
  if (api == nullptr || quadtree_class != reinterpret_cast<PyObject*>(api->tree_type)) return 0;
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  if (!PyList_Check(rgjs.get())) return 0;
  GraftContext ctx{qtree, shift};
  return api->graft(qtree, new_qtree, root, new_root, shift, rgjs.get(),
                    guarded<graft_pair_by_attributes>, &ctx);
}

// The incoming RGJs merged into the package's own tree without a second
// tree (see graft_rgjs in quadtree_api.h), when the tree would be built by
// the QuadTree the module imported over a plain RiskField: 1 when done, 0
// to build the second tree, -1 with an exception set.
int merge_directly(PyObject* self, PyObject* qtree, PyObject* field, PyObject* items,
                   PyObject* quadtree_class, Py_ssize_t n_original, bool* tree_edited) {
  const VeskQuadTreeAPI* api = quadtree_api();
  if (api == nullptr || quadtree_class != reinterpret_cast<PyObject*>(api->tree_type) ||
      Py_TYPE(field) != risk_field_type())
    return 0;
  // The RGJs the second tree would be built over are those appended.
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  Ref theirs = get_field(field, &RiskFieldObject::rgjs);
  const Py_ssize_t n_items = PyList_GET_SIZE(items);
  if (!PyList_Check(rgjs.get()) || !PyList_Check(theirs.get()) ||
      PyList_GET_SIZE(rgjs.get()) != n_original + n_items || PyList_GET_SIZE(theirs.get()) != n_items)
    return 0;
  for (Py_ssize_t i = 0; i < n_items; ++i) {
    Ref ours(PyList_GetItemRef(rgjs.get(), n_original + i));
    Ref given = ours ? Ref(PyList_GetItemRef(theirs.get(), i)) : Ref();
    if (!ours || !given) {
      PyErr_Clear();  // a list cut short meanwhile: the second tree is built
      return 0;
    }
    if (ours.get() != PyList_GET_ITEM(items, i) || given.get() != PyList_GET_ITEM(items, i)) return 0;
  }
  const int done = api->graft_rgjs(qtree, rgjs.get(), static_cast<int64_t>(n_original));
  if (done == -2) *tree_edited = true;
  return done < 0 ? -1 : done;
}

// A second tree over the incoming field, with the tree's own limits on its
// root square, grafted onto the tree.
bool graft_second_tree(PyObject* self, PyObject* qtree, PyObject* field, PyObject* quadtree_class,
                       PyObject* root, Py_ssize_t n_original, bool* tree_edited) {
  Ref min_size = getattr(qtree, "min_sector_size");
  if (!min_size) return false;
  Ref max_size = getattr(qtree, "max_sector_size");
  if (!max_size) return false;
  Ref epsilon = getattr(qtree, "risk_epsilon");
  if (!epsilon) return false;
  Ref tol = getattr(qtree, "conservative_tol");
  if (!tol) return false;
  Ref tree_size = getattr(qtree, "size");
  if (!tree_size) return false;
  Ref new_qtree = call(quadtree_class, {field},
                       {{"minimum_length_limit", min_size.get()},
                        {"maximum_length_limit", max_size.get()},
                        {"risk_epsilon", epsilon.get()},
                        {"conservative_tol", tol.get()},
                        {"size", tree_size.get()},
                        {"build_tree", Py_True},
                        {"conservative", Py_False}});
  if (!new_qtree) return false;
  Ref new_root = getattr(new_qtree.get(), "root");
  if (!new_root) return false;
  const bool own_tree = reinterpret_cast<PyObject*>(Py_TYPE(qtree)) == quadtree_class;
  *tree_edited = true;
  const int native = graft_natively(self, qtree, new_qtree.get(), quadtree_class, root, new_root.get(),
                                    static_cast<int64_t>(n_original));
  if (native < 0) return false;
  return native || update_quad(qtree, own_tree, root, new_root.get(), static_cast<int64_t>(n_original));
}

bool append_all(PyObject* self, PyObject* items) {
  CenterFlagPause pause(self);
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    if (!PyList_Check(rgjs.get())) {
      PyErr_Format(PyExc_AttributeError, msg::kNoneNoAttribute, "append");
      return false;
    }
    if (PyList_Append(rgjs.get(), PyList_GET_ITEM(items, i)) < 0) return false;
  }
  return true;
}

// The field the second tree is built over. Normally the incoming field;
// when that is the receiving field itself or shares its list, its length
// now includes the old RGJs, so a fresh field over the incoming RGJs
// stands in (and the receiving field's own flags stay untouched).
Ref second_tree_field(PyObject* self, PyObject* incoming, PyObject* items) {
  bool shared = incoming == self;
  if (!shared && PyObject_TypeCheck(incoming, risk_field_type())) {
    Ref own = get_field(self, &RiskFieldObject::rgjs);
    Ref theirs = get_field(incoming, &RiskFieldObject::rgjs);
    shared = own.get() == theirs.get() && own.get() != Py_None;
  }
  if (!shared) return Ref::borrow(incoming);
  Ref copy(PyList_GetSlice(items, 0, PyList_GET_SIZE(items)));
  if (!copy) return Ref();
  return call(reinterpret_cast<PyObject*>(risk_field_type()), {}, {{"rgjs", copy.get()}});
}

// With a tree the incoming field is given a second tree: it must be a field,
// and every element an RGJ, before anything changes.
Ref checked_items(PyObject* incoming) {
  if (!PyObject_TypeCheck(incoming, risk_field_type())) {
    PyErr_Format(PyExc_TypeError, "addField() on a field with a quadtree takes a RiskField, not %.200s",
                 Py_TYPE(incoming)->tp_name);
    return Ref();
  }
  Ref items(PySequence_List(incoming));
  if (!items) return Ref();
  PyTypeObject* rgj_type = module_state().rgj_api->rgj_type;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    if (!PyObject_TypeCheck(PyList_GET_ITEM(items.get(), i), rgj_type)) {
      PyErr_SetString(PyExc_ValueError, msg::kNotRGJ);
      return Ref();
    }
  }
  return items;
}

// What a merge with a tree sets on the incoming field (its centre, size and
// centre-tracking flag, so that a second tree lies on the receiving tree's
// square), put back when the merge fails, keeping the pending error.
class IncomingRestore {
 public:
  explicit IncomingRestore(PyObject* field)
      : field_(field),
        center_(getattr(field, "center_point")),
        size_(center_ ? getattr(field, "size") : Ref()),
        tracking_(get_scalar(field, &RiskFieldObject::reload_center)) {}

  bool ok() const { return center_ && size_; }
  void keep() { field_ = nullptr; }

  ~IncomingRestore() {
    if (field_ == nullptr || !ok()) return;
    PyObject* error = PyErr_GetRaisedException();
    set_scalar(field_, &RiskFieldObject::reload_center, tracking_);
    if (!tree::set_attr(field_, "center_point", center_.get()) || !tree::set_attr(field_, "size", size_.get()))
      PyErr_Clear();  // the first error is the one to report
    PyErr_SetRaisedException(error);
  }
  IncomingRestore(const IncomingRestore&) = delete;
  IncomingRestore& operator=(const IncomingRestore&) = delete;

 private:
  PyObject* field_;
  Ref center_, size_;
  int tracking_;
};

// The appends, the second tree and the graft; *tree_edited tells a failure
// after the graft began from one before.
Ref grow_with_tree(PyObject* self, PyObject* qtree, PyObject* incoming, PyObject* items,
                   PyObject* reload_bbox, Py_ssize_t n_original, bool* tree_edited) {
  if (!append_all(self, items)) return Ref();
  if (!refresh_after_add(self, reload_bbox)) return Ref();

  Ref field = second_tree_field(self, incoming, items);
  if (!field) return Ref();
  IncomingRestore restore(field.get());
  if (!restore.ok()) return Ref();
  if (!call_method(field.get(), "reload_center_point", {Py_False})) return Ref();
  // The tree lies where it was built, not where a centre-following field
  // has just moved its centre: the second tree must share the root square.
  Ref root = getattr(qtree, "root");
  if (!root) return Ref();
  Ref root_center = getattr(root.get(), "center");
  if (!root_center) return Ref();
  Ref np = global("np");
  if (!np) return Ref();
  Ref center = call_method(np.get(), "array", {root_center.get()});
  if (!center || !tree::set_attr(field.get(), "center_point", center.get())) return Ref();
  Ref size = get_field(self, &RiskFieldObject::size);
  if (!tree::set_attr(field.get(), "size", size.get())) return Ref();

  Ref quadtree_class = global("QuadTree");
  if (!quadtree_class) return Ref();
  const int direct =
      merge_directly(self, qtree, field.get(), items, quadtree_class.get(), n_original, tree_edited);
  if (direct < 0) return Ref();
  if (!direct && !graft_second_tree(self, qtree, field.get(), quadtree_class.get(), root.get(), n_original,
                                    tree_edited))
    return Ref();

  Py_ssize_t n = PyObject_Length(self);
  if (n < 0) return Ref();
  Ref added = index_range(n_original, n);
  if (added) restore.keep();
  return added;
}

Ref merge_with_tree(PyObject* self, PyObject* qtree, PyObject* incoming, PyObject* reload_bbox) {
  Ref items = checked_items(incoming);
  if (!items) return Ref();
  Py_ssize_t n_original = PyObject_Length(self);
  if (n_original < 0) return Ref();
  int conservative = tree::attr_truth(qtree, "conservative");
  if (conservative < 0) return Ref();
  if (conservative) {
    if (!warn(msg::kMadeNotConservative)) return Ref();
    if (!tree::set_attr(qtree, "conservative", Py_False)) return Ref();
  }
  FieldRollback rollback(self);
  bool tree_edited = false;
  Ref added;
  try {
    added = grow_with_tree(self, qtree, incoming, items.get(), reload_bbox, n_original, &tree_edited);
  } catch (...) {
    set_error_from_cxx();  // undone like any other failure
  }
  if (added) return added;
  rollback.undo();
  if (tree_edited) {
    rebuild_or_drop_tree(self);
  } else if (conservative) {
    PyObject* error = PyErr_GetRaisedException();
    if (!tree::set_attr(qtree, "conservative", Py_True)) PyErr_Clear();
    PyErr_SetRaisedException(error);
  }
  return Ref();
}

const Signature kAddFieldSig{"addField", {"new_field", "reload_bbox"}, 1, -1, false, {"True"}};

PyObject* add_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kAddFieldSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* reload_bbox = or_default(a[1], Py_True);
  Ref qtree = get_field(self, &RiskFieldObject::quadtree);
  if (qtree.get() == Py_None) return merge_plain(self, a[0], reload_bbox).release();
  return merge_with_tree(self, qtree.get(), a[0], reload_bbox).release();
}


AddMethods methods{{"addField", fastcall(mutation<add_field>), kFastKw,
     signature_doc(kAddFieldSig, doc::kAddField)}};

}  // namespace

}  // namespace vesk::ambrel
