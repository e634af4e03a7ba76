// addField: appends the RGJs of another field. With a quadtree the tree is
// not rebuilt: a second tree is built over the incoming RGJs alone on the
// same root square, its indexes are shifted past the existing ones, and it
// is grafted onto the field's tree node by node.
#include "native/numpy.h"
#include "vesk/field/ambrel/field.h"
#include "vesk/field/ambrel/tree_walk.h"

#include <new>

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

// The box and the centre after an addition, as addRGJ does them.
bool refresh_extent(PyObject* self, PyObject* reload_bbox) {
  int reload = PyObject_IsTrue(reload_bbox);
  if (reload < 0) return false;
  if (reload && !call_method(self, "reload_bbox", {})) return false;
  if (get_scalar(self, &RiskFieldObject::reload_center)) {
    Ref center = call_method(self, "__calculate_center_point__", {});
    if (!center) return false;
    set_field(self, &RiskFieldObject::center_point, center.get());
  }
  return true;
}

Ref index_range(Py_ssize_t start, Py_ssize_t stop) {
  Ref np = global("np");
  if (!np) return Ref();
  Ref a = from_ssize(start), b = from_ssize(stop);
  if (!a || !b) return Ref();
  return call_method(np.get(), "arange", {a.get(), b.get()});
}

Ref merge_plain(PyObject* self, PyObject* incoming, PyObject* reload_bbox) {
  // The incoming RGJs as they are now: merging a field into itself (or into
  // a field sharing its list) must not chase its own growing length.
  Ref items(PySequence_List(incoming));
  if (!items) return Ref();
  {
    CenterFlagPause pause(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* rgj = PyList_GET_ITEM(items.get(), i);
      if (!call_method(self, "addRGJ", {},
                       {{"rgj", rgj}, {"reload_bbox", Py_False}, {"_skip_quad", Py_True}})) {
        return Ref();
      }
    }
  }
  if (!refresh_extent(self, reload_bbox)) return Ref();
  Py_ssize_t n = PyObject_Length(self);
  if (n < 0) return Ref();
  return index_range(n - PyList_GET_SIZE(items.get()), n);
}

// Shifts the indexes of a subtree of the second tree past the receiving
// field's own RGJs.
bool update_idx(PyObject* quad, PyObject* shift) {
  if (quad == Py_None) return true;
  tree::RecursionGuard guard;
  if (!guard.ok()) return false;
  Ref idx = getattr(quad, "rgj_idx");
  if (!idx) return false;
  Py_ssize_t n = PyObject_Length(idx.get());
  if (n < 0) return false;
  if (n == 0) return true;
  Ref shifted(PyNumber_Add(idx.get(), shift));
  if (!shifted || !tree::set_attr(quad, "rgj_idx", shifted.get())) return false;
  Ref children = getattr(quad, "children");
  if (!children) return false;
  Ref it(PyObject_GetIter(children.get()));
  if (!it) return false;
  while (Ref child{PyIter_Next(it.get())}) {
    if (!update_idx(child.get(), shift)) return false;
  }
  return !PyErr_Occurred();
}

bool concatenate_into(PyObject* np, PyObject* rootquad, PyObject* newquad, const char* name) {
  Ref old_values = getattr(rootquad, name);
  Ref new_values = getattr(newquad, name);
  if (!old_values || !new_values) return false;
  Ref pair(PyList_New(2));
  if (!pair) return false;
  PyList_SET_ITEM(pair.get(), 0, old_values.release());
  PyList_SET_ITEM(pair.get(), 1, new_values.release());
  Ref joined = call_method(np, "concatenate", {pair.get()});
  return joined && tree::set_attr(rootquad, name, joined.get());
}

// Merges the second tree's node into the receiving tree's node at the same
// position, then their children pairwise.
bool update_quad(PyObject* qtree, PyObject* rootquad, PyObject* newquad) {
  if (newquad == Py_None) return true;
  tree::RecursionGuard guard;
  if (!guard.ok()) return false;
  Ref new_idx = getattr(newquad, "rgj_idx");
  if (!new_idx) return false;
  Py_ssize_t n_new = PyObject_Length(new_idx.get());
  if (n_new < 0) return false;
  if (n_new == 0) return true;

  Ref new_zone = getattr(newquad, "boundary_zone");
  if (!new_zone) return false;
  Ref zero = from_ssize(0);
  if (!zero) return false;
  int zone_is_zero = PyObject_RichCompareBool(new_zone.get(), zero.get(), Py_EQ);
  if (zone_is_zero < 0) return false;
  if (zone_is_zero && !tree::set_attr(rootquad, "boundary_zone", zero.get())) return false;

  Ref new_range = getattr(newquad, "boundary_max_range");
  Ref old_range = getattr(rootquad, "boundary_max_range");
  if (!new_range || !old_range) return false;
  int greater = PyObject_RichCompareBool(new_range.get(), old_range.get(), Py_GT);
  if (greater < 0) return false;
  if (greater && !tree::set_attr(rootquad, "boundary_max_range", new_range.get())) return false;

  Ref np = global("np");
  if (!np) return false;
  if (!concatenate_into(np.get(), rootquad, newquad, "rgj_idx")) return false;
  if (!concatenate_into(np.get(), rootquad, newquad, "rgj_risks")) return false;

  int root_leaf = tree::attr_truth(rootquad, "leaf");
  if (root_leaf < 0) return false;
  if (root_leaf) {
    int new_leaf = tree::attr_truth(newquad, "leaf");
    if (new_leaf < 0) return false;
    if (!new_leaf) {
      Ref leaves = getattr(qtree, "leaves");
      if (!leaves || !call_method(leaves.get(), "remove", {rootquad})) return false;
      if (!tree::drop_links(rootquad)) return false;
      if (!tree::set_attr(rootquad, "leaf", Py_False)) return false;
    }
  }

  for (const char* name : tree::kChildNames) {
    Ref nq = tree::child(newquad, name);
    if (!nq) return false;
    Ref rq = tree::child(rootquad, name);
    if (!rq) return false;
    if (rq.get() == Py_None) {
      Ref key(PyUnicode_FromString(name));
      if (!key || !call_method(qtree, "replace_branch", {rootquad, key.get(), nq.get()})) return false;
    } else if (!update_quad(qtree, rq.get(), nq.get())) {
      return false;
    }
  }
  return true;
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

Ref merge_with_tree(PyObject* self, PyObject* qtree, PyObject* incoming, PyObject* reload_bbox) {
  int conservative = tree::attr_truth(qtree, "conservative");
  if (conservative < 0) return Ref();
  if (conservative) {
    if (!warn(msg::kMadeNotConservative)) return Ref();
    if (!tree::set_attr(qtree, "conservative", Py_False)) return Ref();
  }
  Py_ssize_t n_original = PyObject_Length(self);
  if (n_original < 0) return Ref();

  Ref items(PySequence_List(incoming));
  if (!items || !append_all(self, items.get())) return Ref();
  if (!refresh_extent(self, reload_bbox)) return Ref();

  Ref field = second_tree_field(self, incoming, items.get());
  if (!field) return Ref();
  if (!call_method(field.get(), "reload_center_point", {Py_False})) return Ref();
  // The tree lies where it was built, not where a centre-following field
  // has just moved its centre: the second tree must share the root square.
  Ref root = getattr(qtree, "root");
  if (!root) return Ref();
  Ref root_center = getattr(root.get(), "center");
  Ref np = global("np");
  if (!root_center || !np) return Ref();
  Ref center = call_method(np.get(), "array", {root_center.get()});
  if (!center || !tree::set_attr(field.get(), "center_point", center.get())) return Ref();
  Ref size = get_field(self, &RiskFieldObject::size);
  if (!tree::set_attr(field.get(), "size", size.get())) return Ref();

  Ref min_size = getattr(qtree, "min_sector_size");
  Ref max_size = getattr(qtree, "max_sector_size");
  Ref epsilon = getattr(qtree, "risk_epsilon");
  Ref tol = getattr(qtree, "conservative_tol");
  Ref tree_size = getattr(qtree, "size");
  if (!min_size || !max_size || !epsilon || !tol || !tree_size) return Ref();
  Ref quadtree_class = global("QuadTree");
  if (!quadtree_class) return Ref();
  Ref new_qtree = call(quadtree_class.get(), {field.get()},
                       {{"minimum_length_limit", min_size.get()},
                        {"maximum_length_limit", max_size.get()},
                        {"risk_epsilon", epsilon.get()},
                        {"conservative_tol", tol.get()},
                        {"size", tree_size.get()},
                        {"build_tree", Py_True},
                        {"conservative", Py_False}});
  if (!new_qtree) return Ref();
  Ref new_root = getattr(new_qtree.get(), "root");
  Ref shift = from_ssize(n_original);
  if (!new_root || !shift) return Ref();
  if (!update_idx(new_root.get(), shift.get())) return Ref();
  if (!update_quad(qtree, root.get(), new_root.get())) return Ref();

  Py_ssize_t n = PyObject_Length(self);
  if (n < 0) return Ref();
  return index_range(n_original, n);
}

const Signature kAddFieldSig{"addField", {"new_field", "reload_bbox"}, 1};

PyObject* add_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kAddFieldSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* reload_bbox = or_default(a[1], Py_True);
  try {
    Ref qtree = get_field(self, &RiskFieldObject::quadtree);
    if (qtree.get() == Py_None) return merge_plain(self, a[0], reload_bbox).release();
    return merge_with_tree(self, qtree.get(), a[0], reload_bbox).release();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

const char kAddFieldDoc[] =
    "addField(new_field, reload_bbox=True)\n\n"
    "Appends the RGJs of new_field (shared, not copied) and returns their new\n"
    "indexes. With a quadtree, a tree built over the new RGJs alone is grafted\n"
    "onto the field's tree instead of rebuilding it.";

AddMethods methods{{"addField", fastcall(add_field), kFastKw, kAddFieldDoc}};

}  // namespace

}  // namespace vesk::ambrel
