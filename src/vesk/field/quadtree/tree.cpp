// QuadTree: construction over a field, point location and the leaf
// bookkeeping that merges and deletions rely on.
#include "native/args.h"
#include "native/numpy.h"
#include "vesk/field/quadtree/bounds.h"
#include "vesk/field/quadtree/build.h"
#include "vesk/field/quadtree/docs.h"
#include "vesk/field/quadtree/types.h"

#include <cmath>
#include <unordered_set>

namespace vesk::quadtree {

// The QuadTree type, null until assigned; rebuild_tree allocates through it and prune_tree
// compares against it.
PyTypeObject* tree_type = nullptr;
// The callable that __reduce__ hands back together with the state tuple.
PyObject* rebuild_tree_fn = nullptr;

// Read under the tree's lock so a concurrent set_root cannot swap the slot mid-read; the caller
// gets its own reference, as get_root returns it directly.
Ref tree_root(PyObject* self) {
  Ref root;
  Py_BEGIN_CRITICAL_SECTION(self);
  root = Ref::borrow(as_tree(self)->root);
  Py_END_CRITICAL_SECTION();
  return root;
}

// Index of the first path entry after the root that a chain keeps; the root is added separately.
// Example: a path of 5 nodes with max_depth 2 gives 3, so the chain is the root, path[3] and
// path[4]. A path of 3 with max_depth 2, or any negative max_depth, gives 1 and keeps every node.
// max_depth 0 gives path_len, leaving the root alone.
size_t chain_start(size_t path_len, Py_ssize_t max_depth) {
  if (max_depth < 0 || path_len <= static_cast<size_t>(max_depth) + 1) return 1;
  return path_len - static_cast<size_t>(max_depth);
}

namespace {

// A branch deeper than this is a loop made by hand, not a tree.
constexpr size_t kPathGuard = 1024;

// Exact sets and subclasses go through the C API; any other object goes through its discard
// method, where any non-null result counts as success.
bool set_discard(PyObject* set, PyObject* item) {
  if (PySet_Check(set)) return PySet_Discard(set, item) >= 0;
  return static_cast<bool>(call_method(set, "discard", {item}));
}

bool set_add(PyObject* set, PyObject* item) {
  if (PySet_Check(set)) return PySet_Add(set, item) == 0;
  return static_cast<bool>(call_method(set, "add", {item}));
}

// Same locked read as tree_root, for the leaves slot.
Ref tree_leaves(PyObject* self) {
  Ref leaves;
  Py_BEGIN_CRITICAL_SECTION(self);
  leaves = Ref::borrow(as_tree(self)->leaves);
  Py_END_CRITICAL_SECTION();
  return leaves;
}

// The heap type is visited too, as each instance holds a reference to it that tree_dealloc drops.
int tree_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_tree(self)->root);
  Py_VISIT(as_tree(self)->leaves);
  return 0;
}

// Also used by the collector to break cycles; both slots end null.
int tree_clear(PyObject* self) {
  Py_CLEAR(as_tree(self)->root);
  Py_CLEAR(as_tree(self)->leaves);
  return 0;
}

// The tree is untracked before clearing so the collector never sees it half cleared. The trashcan
// limits native recursion when a long chain of objects is freed. The type reference is dropped
// after tp_free.
void tree_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, tree_dealloc)
  tree_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// ---- construction --------------------------------------------------------

bool field_rgjs(PyObject* field, std::vector<Ref>& out) {
  // field.rgjs is used only when it is a list as long as len(field); otherwise, or when the
  // attribute is missing, items come from field[i]. Any error other than AttributeError from the
  // lookup is raised.
  Py_ssize_t n = PyObject_Size(field);
  if (n < 0) return false;
  Ref list(PyObject_GetAttrString(field, "rgjs"));
  if (!list) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  }
  const bool use_list = list && PyList_Check(list.get()) && PyList_GET_SIZE(list.get()) == n;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(use_list ? PyList_GetItemRef(list.get(), i) : PySequence_GetItem(field, i));
    if (!item) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// The larger entry of a size given as a scalar or a sequence; NaN when it
// is None or holds no usable number.
bool read_side(PyObject* size, double* side) {
  *side = std::nan("");
  // Example: size [3, 5] gives 5, while [0], [-1], [inf] and [] leave NaN. A NaN entry is passed
  // over, since std::max keeps top when the comparison with NaN fails.
  if (size == nullptr || size == Py_None) return true;
  Ref arr = np::as_f64(size);
  if (!arr) return false;
  const auto values = np::f64_span(arr.get());
  double top = -kInf;
  for (double v : values) top = std::max(top, v);
  if (!values.empty() && std::isfinite(top) && top > 0.0) *side = top;
  return true;
}

bool read_field_center(PyObject* field, double* c, bool* known) {
  *known = false;
  // A missing attribute or None leaves the centre unknown without an error. A value without
  // exactly two numbers raises ValueError, and a non-finite coordinate leaves the centre unknown.
  Ref centre(PyObject_GetAttrString(field, "center_point"));
  if (!centre) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (centre.get() == Py_None) return true;
  Ref arr = np::as_f64(centre.get());
  if (!arr) return false;
  if (np::size(arr.get()) != 2) {
    PyErr_SetString(PyExc_ValueError, "QuadTree: the field's center_point must hold two numbers");
    return false;
  }
  c[0] = np::f64_data(arr.get())[0];
  c[1] = np::f64_data(arr.get())[1];
  *known = std::isfinite(c[0]) && std::isfinite(c[1]);
  return true;
}

// Square root of the smallest eigenvalue of the planar block of any RGJ's
// repulsion; NaN when no RGJ has a usable one.
bool smallest_repulsion_length(const std::vector<Ref>& rgjs, double* out) {
  // Each RGJ's repulsion is read as float64; a missing attribute, an array smaller than 2x2 or a
  // NaN eigenvalue skips that RGJ. Only the top-left 2x2 block is used, with row stride cols. A
  // negative eigenvalue counts as 0, so the result can be 0. Example: smallest eigenvalues 4 and 9
  // across two RGJs give 2.
  double smallest = kInf;
  bool any = false;
  for (const Ref& rgj : rgjs) {
    Ref rep(PyObject_GetAttrString(rgj.get(), "repulsion"));
    if (!rep) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      continue;
    }
    Ref arr = np::as_f64(rep.get());
    if (!arr) return false;
    PyArrayObject* a = np::arr(arr);
    if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 0) < 2 || PyArray_DIM(a, 1) < 2) continue;
    const double* v = np::f64_data(arr.get());
    const npy_intp cols = PyArray_DIM(a, 1);
    const double eig = smallest_eigenvalue_2x2(v[0], v[1], v[cols], v[cols + 1]);
    if (std::isnan(eig)) continue;
    smallest = std::min(smallest, std::sqrt(std::max(eig, 0.0)));
    any = true;
  }
  *out = any ? smallest : std::nan("");
  return true;
}

// None or an absent value gives the fallback. Infinities pass, NaN raises ValueError, and a
// non-number raises PyFloat_AsDouble's TypeError.
bool read_limit(PyObject* value, const char* name, double fallback, double* out) {
  if (value == nullptr || value == Py_None) {
    *out = fallback;
    return true;
  }
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return false;
  if (std::isnan(v)) {
    PyErr_Format(PyExc_ValueError, "QuadTree: %s must be a number, not NaN", name);
    return false;
  }
  *out = v;
  return true;
}

// The names and displayed defaults of the constructor, used for its docstring.
const Signature kTreeInitSig{
    "QuadTree",
    {"field", "minimum_length_limit", "maximum_length_limit", "risk_epsilon",
     "conservative_tol", "conservative", "size", "build_tree"},
    1, -1, false, {"...", "1e309", "0.01", "0.05", "False", "None", "True"}};

PyObject* tree_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"field",           "minimum_length_limit", "maximum_length_limit",
                                "risk_epsilon",    "conservative_tol",     "conservative",
                                "size",            "build_tree",           nullptr};
  PyObject* field = nullptr;
  // Ellipsis marks an omitted minimum_length_limit; both it and None ask for the automatic choice
  // below.
  PyObject* min_limit = Py_Ellipsis;
  PyObject* max_limit = nullptr;
  double risk_epsilon = 0.01;
  double conservative_tol = 0.05;
  int conservative = 0;
  PyObject* size = Py_None;
  int build_tree = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOddpOp:QuadTree", const_cast<char**>(names),
                                   &field, &min_limit, &max_limit, &risk_epsilon,
                                   &conservative_tol, &conservative, &size, &build_tree))
    return nullptr;
  // Only NaN is rejected here; infinite values pass.
  if (std::isnan(risk_epsilon) || std::isnan(conservative_tol)) {
    PyErr_SetString(PyExc_ValueError, "QuadTree: risk_epsilon and conservative_tol must be numbers");
    return nullptr;
  }
  // A negative margin would let a dominated RGJ hide the largest risk.
  conservative_tol = std::max(conservative_tol, 0.0);

  std::vector<Ref> rgjs;
  if (!field_rgjs(field, rgjs)) return nullptr;
  double centre[2] = {std::nan(""), std::nan("")};
  bool centre_known = false;
  if (!read_field_center(field, centre, &centre_known)) return nullptr;
  double side;
  // An explicit size wins over the field's own size attribute, and a missing attribute counts as
  // None.
  if (size != Py_None) {
    if (!read_side(size, &side)) return nullptr;
  } else {
    Ref field_size(PyObject_GetAttrString(field, "size"));
    if (!field_size) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    }
    if (!read_side(field_size.get(), &side)) return nullptr;
  }
  // The root square is known only with a finite centre and a usable side; otherwise size stays NaN
  // and the limits are not clamped.
  const bool square_known = centre_known && !std::isnan(side);

  double min_sector, max_sector;
  // The automatic choice uses the smallest repulsion length and the side when the square is known;
  // otherwise the minimum is infinite.
  if (min_limit == Py_Ellipsis || min_limit == Py_None) {
    min_sector = kInf;
    if (square_known) {
      double length;
      if (!smallest_repulsion_length(rgjs, &length)) return nullptr;
      min_sector = auto_min_sector(length, side);
    }
  } else {
    if (!read_limit(min_limit, "minimum_length_limit", kInf, &min_sector)) return nullptr;
    // A given limit is raised to at least the floor for the side, and max_sector is raised
    // likewise below.
    if (square_known) min_sector = std::max(min_sector, min_sector_floor(side));
  }
  if (!read_limit(max_limit, "maximum_length_limit", kInf, &max_sector)) return nullptr;
  if (square_known) max_sector = std::max(max_sector, max_sector_floor(side));

  // self is released on any error return below, whatever fields were filled.
  Ref self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  TreeObject* t = as_tree(self.get());
  t->min_sector_size = min_sector;
  t->max_sector_size = max_sector;
  t->risk_epsilon = risk_epsilon;
  t->conservative_tol = conservative_tol;
  t->conservative = conservative != 0;
  t->size = square_known ? side : std::nan("");
  t->leaves = PySet_New(nullptr);
  if (t->leaves == nullptr) return nullptr;
  Ref root = new_node(centre[0], centre[1], t->size);
  if (!root) return nullptr;
  t->root = Py_NewRef(root.get());

  Builder builder(rgjs, t->leaves, min_sector, max_sector, risk_epsilon, conservative_tol,
                  conservative != 0);
  // Three builds: with no RGJs the bare root is the only leaf; an unknown square goes to
  // build_unknown_square; otherwise build runs, and its sector sizes replace the ones computed
  // here.
  if (rgjs.empty()) {
    if (PySet_Add(t->leaves, root.get()) < 0) return nullptr;
  } else if (!square_known) {
    if (!builder.build_unknown_square(root.get())) return nullptr;
  } else {
    if (!builder.build(root.get(), build_tree != 0)) return nullptr;
    t->min_sector_size = builder.min_sector_size();
    t->max_sector_size = builder.max_sector_size();
  }
  return self.release();
}

// ---- attributes ----------------------------------------------------------

PyObject* get_root(PyObject* self, void*) { return tree_root(self).release(); }

int set_root(PyObject* self, PyObject* value, void*) {
  // Deletion (value null) and non-nodes raise TypeError.
  if (value == nullptr || !is_node(value)) {
    PyErr_SetString(PyExc_TypeError, "QuadTree.root must be a QuadNode");
    return -1;
  }
  // Declared before the lock so the replaced root is released only after the critical section
  // ends, as in link_one.
  ReleaseLater later;
  Py_BEGIN_CRITICAL_SECTION(self);
  replace_slot(as_tree(self)->root, value);
  Py_END_CRITICAL_SECTION();
  return 0;
}

PyObject* get_leaves(PyObject* self, void*) { return tree_leaves(self).release(); }

// PySet_Check accepts set subclasses here, though prune_tree works natively only on exact sets.
int set_leaves(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PySet_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "QuadTree.leaves must be a set");
    return -1;
  }
  ReleaseLater later;
  Py_BEGIN_CRITICAL_SECTION(self);
  replace_slot(as_tree(self)->leaves, value);
  Py_END_CRITICAL_SECTION();
  return 0;
}

PyObject* get_conservative(PyObject* self, void*) {
  bool v;
  Py_BEGIN_CRITICAL_SECTION(self);
  v = as_tree(self)->conservative;
  Py_END_CRITICAL_SECTION();
  return new_bool(v);
}

int set_conservative(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "cannot delete QuadTree.conservative");
    return -1;
  }
  // Any object's truth value is stored; only deletion is refused.
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  Py_BEGIN_CRITICAL_SECTION(self);
  as_tree(self)->conservative = truth != 0;
  Py_END_CRITICAL_SECTION();
  return 0;
}

// Read-only getters for the double fields, each read under the tree's lock.
#define VESK_TREE_DOUBLE(field)                         \
  PyObject* get_##field(PyObject* self, void*) {        \
    double v;                                           \
    Py_BEGIN_CRITICAL_SECTION(self);                    \
    v = as_tree(self)->field;                           \
    Py_END_CRITICAL_SECTION();                          \
    return PyFloat_FromDouble(v);                       \
  }
VESK_TREE_DOUBLE(min_sector_size)
VESK_TREE_DOUBLE(max_sector_size)
VESK_TREE_DOUBLE(risk_epsilon)
VESK_TREE_DOUBLE(conservative_tol)
VESK_TREE_DOUBLE(size)
#undef VESK_TREE_DOUBLE

PyGetSetDef tree_getset[] = {
    {"root", guarded<get_root>, guarded<set_root>, "the root node", nullptr},
    {"leaves", guarded<get_leaves>, guarded<set_leaves>, "set of the leaf nodes", nullptr},
    {"conservative", guarded<get_conservative>, guarded<set_conservative>,
     "whether no RGJ was dropped for being dominated by another", nullptr},
    {"min_sector_size", guarded<get_min_sector_size>, nullptr,
     "the minimum length limit used (after choosing and clamping)", nullptr},
    {"max_sector_size", guarded<get_max_sector_size>, nullptr,
     "the maximum length limit used (nodes larger than it are split)", nullptr},
    {"risk_epsilon", guarded<get_risk_epsilon>, nullptr, "risk below which an RGJ is not listed", nullptr},
    {"conservative_tol", guarded<get_conservative_tol>, nullptr, "margin of dominance", nullptr},
    {"size", guarded<get_size>, nullptr, "side of the root square (NaN when the field had none)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- queries -------------------------------------------------------------

bool read_points(PyObject* points, Ref* arr, npy_intp* n) {
  *arr = Ref(PyArray_FROMANY(points, NPY_DOUBLE, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  // Accepted shapes are (2,) as one point, (0,) as none and (n, 2) as n points; any other shape
  // raises ValueError naming it. The data is C-contiguous float64, so point i is xy[2i], xy[2i+1].
  if (!*arr) return false;
  PyArrayObject* a = np::arr(*arr);
  const int nd = PyArray_NDIM(a);
  if (nd == 1 && PyArray_DIM(a, 0) == 2) {
    *n = 1;
  } else if (nd == 1 && PyArray_DIM(a, 0) == 0) {
    *n = 0;
  } else if (nd == 2 && PyArray_DIM(a, 1) == 2) {
    *n = PyArray_DIM(a, 0);
  } else {
    Ref shape(PyObject_GetAttrString(arr->get(), "shape"));
    // When even the shape lookup fails, its own error is kept.
    if (shape) PyErr_Format(PyExc_ValueError, "points must be rows of two coordinates, got shape %R",
                            shape.get());
    return false;
  }
  return true;
}

// -1 stands for no limit; the index protocol rejects floats, and a negative value raises
// ValueError.
bool read_max_depth(PyObject* value, Py_ssize_t* out) {
  *out = -1;
  if (value == nullptr || value == Py_None) return true;
  Ref index(PyNumber_Index(value));
  if (!index) return false;
  Py_ssize_t v = PyLong_AsSsize_t(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0) {
    PyErr_SetString(PyExc_ValueError, "max_depth must be None or a non-negative integer");
    return false;
  }
  *out = v;
  return true;
}

const Signature kFindQuadsChainSig{"find_quads_chain", {"points", "max_depth"}, 1, -1, false,
                                   {"None"}};
const Signature kFindQuadSig{"find_quad", {"points", "max_depth"}, 1, -1, false, {"None"}};
const Signature kSearchLeavesSig{"search_leaves", {"node"}, 1};
const Signature kMarkLeafSig{"mark_leaf", {"node"}, 1};
const Signature kReplaceBranchSig{"replace_branch", {"node", "name", "subtree"}, 3};

PyObject* find_quads_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kFindQuadsChainSig, args, nargs, kwnames,
                  a))
    return nullptr;
  Ref pts;
  npy_intp n;
  Py_ssize_t max_depth;
  if (!read_points(a[0], &pts, &n) || !read_max_depth(a[1], &max_depth)) return nullptr;
  Ref root = tree_root(self);
  const double* xy = np::f64_data(pts.get());
  Ref out(PyList_New(n));
  if (!out) return nullptr;
  // Reused across points, since locate_path clears it each time.
  std::vector<Ref> path;
  for (npy_intp i = 0; i < n; ++i) {
    // A point outside the root square yields a path of the root alone.
    if (!locate_path(root.get(), xy[2 * i], xy[2 * i + 1], path)) return nullptr;
    const size_t start = chain_start(path.size(), max_depth);
    // One slot for the root plus path[start..]; every slot is filled before the list is handed
    // out.
    Ref chain(PyList_New(static_cast<Py_ssize_t>(1 + path.size() - start)));
    if (!chain) return nullptr;
    PyList_SET_ITEM(chain.get(), 0, path[0].new_ref());
    for (size_t k = start; k < path.size(); ++k)
      PyList_SET_ITEM(chain.get(), static_cast<Py_ssize_t>(1 + k - start), path[k].new_ref());
    PyList_SET_ITEM(out.get(), i, chain.release());
  }
  return out.release();
}

PyObject* find_quad(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kFindQuadSig, args, nargs, kwnames, a))
    return nullptr;
  Ref pts;
  npy_intp n;
  Py_ssize_t max_depth;
  if (!read_points(a[0], &pts, &n) || !read_max_depth(a[1], &max_depth)) return nullptr;
  Ref root = tree_root(self);
  const double* xy = np::f64_data(pts.get());
  Ref out(PyList_New(n));
  if (!out) return nullptr;
  std::vector<Ref> path;
  for (npy_intp i = 0; i < n; ++i) {
    if (!locate_path(root.get(), xy[2 * i], xy[2 * i + 1], path)) return nullptr;
    // max_depth 0 gives the root; any other limit still gives the deepest node, which the chain
    // for any positive limit also ends with.
    const Ref& deepest = max_depth == 0 ? path[0] : path.back();
    PyList_SET_ITEM(out.get(), i, deepest.new_ref());
  }
  return out.release();
}

PyObject* search_leaves(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kSearchLeavesSig, args, nargs, kwnames, a)) return nullptr;
  // None yields an empty set; a node yields the leaves under it, or itself when it is a leaf.
  if (a[0] == Py_None) return PySet_New(nullptr);
  if (!is_node(a[0])) {
    PyErr_Format(PyExc_TypeError, "search_leaves() expects a QuadNode or None, not %.200s",
                 Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  return collect_leaves(a[0]).release();
}

PyObject* mark_leaf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kMarkLeafSig, args, nargs, kwnames, a)) return nullptr;
  if (!is_node(a[0])) {
    PyErr_Format(PyExc_TypeError, "mark_leaf() expects a QuadNode, not %.200s",
                 Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  // The leaves are collected before the leaf flag is set, because collect_leaves stops at a leaf
  // and afterwards would find only the node itself. The node's children stay linked; only the flag
  // and the leaf set change.
  Ref leaves = tree_leaves(self);
  // Leaves below the node stop being leaves of the tree.
  Ref below = collect_leaves(a[0]);
  if (!below) return nullptr;
  Ref it(PyObject_GetIter(below.get()));
  if (!it) return nullptr;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref held(item);
    if (!set_discard(leaves.get(), item)) return nullptr;
  }
  // Tells an iteration error apart from the end of the set.
  if (PyErr_Occurred()) return nullptr;
  Py_BEGIN_CRITICAL_SECTION(a[0]);
  as_node(a[0])->leaf = true;
  Py_END_CRITICAL_SECTION();
  if (!set_add(leaves.get(), a[0])) return nullptr;
  Py_RETURN_NONE;
}

// Both helpers take any iterable and stop at the first failed discard or add.
bool discard_all(PyObject* leaves, PyObject* items) {
  Ref it(PyObject_GetIter(items));
  if (!it) return false;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref held(item);
    if (!set_discard(leaves, item)) return false;
  }
  return !PyErr_Occurred();
}

bool add_all(PyObject* leaves, PyObject* items) {
  Ref it(PyObject_GetIter(items));
  if (!it) return false;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref held(item);
    if (!set_add(leaves, item)) return false;
  }
  return !PyErr_Occurred();
}

}  // namespace

// Order: the old branch's leaves leave the set (skipped when the old child is None or subtree
// itself), then the new branch's leaves join, then the node stops being a leaf and leaves the set
// if it was one, and only then is the child slot written. With subtree None the node keeps its
// leaf flag and is not added back, even with no children left.
bool hang_branch(PyObject* leaves, PyObject* node, Py_ssize_t pos, PyObject* subtree) {
  NodeObject* n = as_node(node);
  Ref old;
  Py_BEGIN_CRITICAL_SECTION(node);
  old = child_of(n, pos);
  Py_END_CRITICAL_SECTION();
  if (old.get() != Py_None && old.get() != subtree) {
    if (!is_node(old.get())) {
      PyErr_Format(PyExc_TypeError, "QuadNode children must be QuadNode or None, not %.200s",
                   Py_TYPE(old.get())->tp_name);
      return false;
    }
    Ref gone = collect_leaves(old.get());
    if (!gone || !discard_all(leaves, gone.get())) return false;
  }
  if (subtree != Py_None) {
    Ref added = collect_leaves(subtree);
    if (!added || !add_all(leaves, added.get())) return false;
    bool was_leaf;
    Py_BEGIN_CRITICAL_SECTION(node);
    was_leaf = n->leaf;
    n->leaf = false;
    Py_END_CRITICAL_SECTION();
    if (was_leaf && !set_discard(leaves, node)) return false;
  }
  bool ok;
  ReleaseLater later;
  Py_BEGIN_CRITICAL_SECTION(node);
  ok = put_child(n, pos, subtree);
  Py_END_CRITICAL_SECTION();
  return ok;
}

namespace {

PyObject* replace_branch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kReplaceBranchSig, args, nargs, kwnames,
                  a))
    return nullptr;
  PyObject* node = a[0];
  PyObject* subtree = a[2];
  if (!is_node(node)) {
    PyErr_Format(PyExc_TypeError, "replace_branch() expects a QuadNode, not %.200s",
                 Py_TYPE(node)->tp_name);
    return nullptr;
  }
  if (subtree != Py_None && !is_node(subtree)) {
    PyErr_Format(PyExc_TypeError, "replace_branch() expects a QuadNode or None as subtree, not %.200s",
                 Py_TYPE(subtree)->tp_name);
    return nullptr;
  }
  // The child name goes through the node's chdToIdx attribute, so a replaced or edited map changes
  // which slot is used; an unknown name raises whatever the lookup raises (KeyError for a dict).
  Ref map(PyObject_GetAttrString(node, "chdToIdx"));
  if (!map) return nullptr;
  Ref pos_obj(PyObject_GetItem(map.get(), a[1]));
  if (!pos_obj) return nullptr;
  // A non-integer position raises TypeError, and one too big for Py_ssize_t raises IndexError.
  Py_ssize_t pos = PyNumber_AsSsize_t(pos_obj.get(), PyExc_IndexError);
  if (pos == -1 && PyErr_Occurred()) return nullptr;
  if (pos < 0 || pos >= kChildren) {
    PyErr_Format(PyExc_IndexError, "child position %zd out of range", pos);
    return nullptr;
  }

  if (!hang_branch(tree_leaves(self).get(), node, pos, subtree)) return nullptr;
  Py_RETURN_NONE;
}

// Breadth first from the root; seen keeps a node reached twice, or through a loop, from being
// listed again.
PyObject* nodes(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("nodes", nargs, kwnames)) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  Ref root = tree_root(self);
  if (!is_node(root.get())) {
    PyErr_SetString(PyExc_TypeError, "QuadTree.root must be a QuadNode");
    return nullptr;
  }
  std::unordered_set<PyObject*> seen{root.get()};
  if (PyList_Append(out.get(), root.get()) < 0) return nullptr;
  // The list holds every node met, so no address in `seen` is reused.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.get()); ++i) {
    PyObject* node = PyList_GET_ITEM(out.get(), i);
    for (Py_ssize_t q = 0; q < kChildren; ++q) {
      Ref c = walk_child(node, q);
      // Only QuadNode children are followed; anything else in a slot is passed over.
      if (is_node(c.get()) && seen.insert(c.get()).second && PyList_Append(out.get(), c.get()) < 0)
        return nullptr;
    }
  }
  return out.release();
}

// The state is built under the lock so the eight fields come from one moment.
PyObject* tree_reduce(PyObject* self, PyObject*) {
  Ref state;
  Py_BEGIN_CRITICAL_SECTION(self);
  TreeObject* t = as_tree(self);
  // N hands over the new bool, while O takes its own references to root and leaves.
  state = Ref(Py_BuildValue("(OONddddd)", t->root, t->leaves, new_bool(t->conservative),
                            t->min_sector_size, t->max_sector_size, t->risk_epsilon,
                            t->conservative_tol, t->size));
  Py_END_CRITICAL_SECTION();
  if (!state) return nullptr;
  // Unpickling calls rebuild_tree_fn with this state tuple.
  return Py_BuildValue("(ON)", rebuild_tree_fn, state.release());
}

PyMethodDef tree_methods[] = {
    {"find_quads_chain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<find_quads_chain>)),
     METH_FASTCALL | METH_KEYWORDS,
     signature_doc(kFindQuadsChainSig, doc::kFindQuadsChain)},
    {"find_quad", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<find_quad>)),
     METH_FASTCALL | METH_KEYWORDS,
     signature_doc(kFindQuadSig, doc::kFindQuad)},
    {"search_leaves", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<search_leaves>)),
     METH_FASTCALL | METH_KEYWORDS,
     signature_doc(kSearchLeavesSig, doc::kSearchLeaves)},
    {"mark_leaf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<mark_leaf>)),
     METH_FASTCALL | METH_KEYWORDS,
     signature_doc(kMarkLeafSig, doc::kMarkLeaf)},
    {"replace_branch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<replace_branch>)),
     METH_FASTCALL | METH_KEYWORDS,
     signature_doc(kReplaceBranchSig, doc::kReplaceBranch)},
    {"nodes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<nodes>)),
     METH_FASTCALL | METH_KEYWORDS,
     signature_doc(Signature{"nodes", {}}, doc::kNodes)},
    {"__reduce__", guarded<tree_reduce>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tree_slots[] = {
    {Py_tp_doc, const_cast<char*>(signature_doc(kTreeInitSig, doc::kQuadTree, nullptr,
                                               "QuadTree"))},
    {Py_tp_new, reinterpret_cast<void*>(guarded<tree_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guarded<tree_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(guarded<tree_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(guarded<tree_clear>)},
    {Py_tp_getset, tree_getset},
    {Py_tp_methods, tree_methods},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<tree_repr>)},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE allows subclasses, which prune_tree leaves to its caller by requiring the
// exact type.
PyType_Spec tree_spec = {
    "vesk.field.quadtree.QuadTree",
    sizeof(TreeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    tree_slots,
};

}  // namespace

// Descends from the root one quadrant at a time, until a leaf, a None child or the guard. The path
// starts with the root even when the point lies outside its square, which then ends the walk.
bool locate_path(PyObject* root, double x, double y, std::vector<Ref>& path) {
  path.clear();
  if (!is_node(root)) {
    PyErr_SetString(PyExc_TypeError, "QuadTree.root must be a QuadNode");
    return false;
  }
  path.push_back(Ref::borrow(root));
  PyObject* node = root;
  Square s = square_of(node);
  if (!square_holds(s.cx, s.cy, s.size, x, y)) return true;
  while (!s.leaf) {
    Ref child = walk_child(node, quadrant(s.cx, s.cy, x, y));
    if (child.get() == Py_None) break;
    if (!is_node(child.get())) {
      PyErr_Format(PyExc_TypeError, "QuadNode children must be QuadNode or None, not %.200s",
                   Py_TYPE(child.get())->tp_name);
      return false;
    }
    if (path.size() >= kPathGuard) {
      PyErr_SetString(PyExc_ValueError, "quadtree branch deeper than 1024 nodes: it loops");
      return false;
    }
    node = child.get();
    path.push_back(std::move(child));
    s = square_of(node);
  }
  return true;
}

// Depth first with an explicit stack; start itself is returned when it is a leaf, and a branch
// deeper than the guard raises ValueError.
Ref collect_leaves(PyObject* start) {
  Ref found(PySet_New(nullptr));
  if (!found) return found;
  // The stack holds its nodes: adding one to the set runs its __hash__,
  // which may cut it (and its siblings) out of the tree.
  std::vector<std::pair<Ref, size_t>> stack;
  stack.emplace_back(Ref::borrow(start), 0);
  while (!stack.empty()) {
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    if (square_of(node.get()).leaf) {
      if (PySet_Add(found.get(), node.get()) < 0) return Ref();
      continue;
    }
    if (depth >= kPathGuard) {
      PyErr_SetString(PyExc_ValueError, "quadtree branch deeper than 1024 nodes: it loops");
      return Ref();
    }
    for (Py_ssize_t q = 0; q < kChildren; ++q) {
      Ref c = walk_child(node.get(), q);
      if (is_node(c.get())) stack.emplace_back(std::move(c), depth + 1);
    }
  }
  return found;
}

namespace {

struct PathStep {
  Ref node;         // held: a release while linking may run a finaliser
  Py_ssize_t slot;  // its slot in the previous step's node
  // Read once when the step is made; link_one relies on it rather than reading the node again.
  Square square;
};

PathStep step_to(Ref node, Py_ssize_t slot) {
  const Square s = square_of(node.get());
  return PathStep{std::move(node), slot, s};
}

// The neighbours of path.back() (a node reached from the root through
// path): for each direction, the node of the same size (or the deepest
// larger one) over the neighbouring square's centre, None outside the root.
// The descent towards that centre is the one from the root; it follows the
// node's own path as long as the two agree, which is most of the way.
void link_one(const std::vector<PathStep>& path) {
  // Offsets in units of the node's size: first the row dy = 1, then dy = 0 without the centre,
  // then dy = -1, each running from dx = -1 to 1.
  static constexpr double offsets[kNeighbors][2] = {{-1, 1}, {0, 1},   {1, 1},  {-1, 0},
                                                    {1, 0},  {-1, -1}, {0, -1}, {1, -1}};
  PyObject* self = path.back().node.get();
  const Square& n = path.back().square;
  PyObject* root = path.front().node.get();
  const Square& r = path.front().square;
  Ref links[kNeighbors];
  for (int d = 0; d < kNeighbors; ++d) {
    // The target is the centre of the same-size square next to the node in direction d. Example: a
    // node at (2, 2) of size 1 in direction 0 gives (1, 3).
    const double tx = n.cx + offsets[d][0] * n.size;
    const double ty = n.cy + offsets[d][1] * n.size;
    // The root, and targets outside the root's square, get no link (None).
    if (self == root || !square_holds(r.cx, r.cy, r.size, tx, ty)) continue;
    Ref cur = Ref::borrow(root);
    Square at = r;
    size_t steps = 0;
    // Reuses the node's own path while the target lies in the same child quadrant and that child
    // is not smaller than the node; the 0.75 factor separates a same-size node from one half its
    // size. Example: for size 1, a child of size 1 is accepted and one of 0.5 is rejected.
    for (size_t j = 0; j + 1 < path.size() && steps < kPathGuard; ++j, ++steps) {
      const Square& a = path[j].square;
      if (a.leaf || quadrant(a.cx, a.cy, tx, ty) != path[j + 1].slot ||
          path[j + 1].square.size < n.size * 0.75)
        break;
      cur = Ref::borrow(path[j + 1].node.get());
      at = path[j + 1].square;
    }
    // From where the two paths part, walks down by the target's quadrant until a leaf, a non-node
    // child or a child smaller than the node.
    for (; steps < kPathGuard && !at.leaf; ++steps) {
      Ref c = walk_child(cur.get(), quadrant(at.cx, at.cy, tx, ty));
      if (!is_node(c.get())) break;
      const Square cs = square_of(c.get());
      if (cs.size < n.size * 0.75) break;
      cur = std::move(c);
      at = cs;
    }
    // A node reached that still holds the node's own centre is the node or an ancestor, not a
    // neighbour, so that direction stays None; a larger node beside it, which does not hold that
    // centre, is linked.
    if (!square_holds(at.cx, at.cy, at.size, n.cx, n.cy)) links[d] = std::move(cur);
  }
  PyObject* raw[kNeighbors];
  for (int d = 0; d < kNeighbors; ++d) raw[d] = links[d].get();
  // Written under the lock its readers take; the old links are released after.
  ReleaseLater later;
  Py_BEGIN_CRITICAL_SECTION(self);
  set_native_neighbors(as_node(self), raw);
  Py_END_CRITICAL_SECTION();
}

}  // namespace

// Iterative depth first, holding the path from the root so link_one can reuse it; next_slot[k] is
// the next child slot to try at depth k, and each node is linked when pushed. With fresh false,
// seen (seeded with the root) keeps a shared or looped-to node from being linked or descended into
// twice; with fresh true no check is made.
bool link_neighbors(PyObject* root, bool fresh) {
  // Depth first, with the path from the root at hand. A tree not built here
  // may hold a node twice (or loop): each node is linked once.
  std::unordered_set<PyObject*> seen;
  if (!fresh) seen.insert(root);
  std::vector<PathStep> path;
  path.push_back(step_to(Ref::borrow(root), -1));
  std::vector<Py_ssize_t> next_slot{0};
  link_one(path);
  while (!path.empty()) {
    PyObject* node = path.back().node.get();
    Py_ssize_t& q = next_slot.back();
    Ref c;
    while (q < kChildren) {
      Ref candidate = walk_child(node, q++);
      if (is_node(candidate.get()) && (fresh || seen.insert(candidate.get()).second)) {
        c = std::move(candidate);
        break;
      }
    }
    if (!c) {
      path.pop_back();
      next_slot.pop_back();
      continue;
    }
    // q was already advanced past the chosen slot, hence the minus one.
    path.push_back(step_to(std::move(c), next_slot.back() - 1));
    next_slot.push_back(0);
    link_one(path);
  }
  return true;
}

// Made from tree_spec within the module; the caller owns the returned reference.
PyObject* make_tree_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &tree_spec, nullptr);
}

// _rebuild_tree(root, leaves, conservative, min_sector_size,
// max_sector_size, risk_epsilon, conservative_tol, size).
PyObject* rebuild_tree(PyObject*, PyObject* args) {
  // Rebuilds a tree from the state __reduce__ gives. O! requires root to be a QuadNode and leaves
  // a set or subclass, every leaf must then be a QuadNode, and neighbour links are recomputed from
  // the root.
  PyObject *root, *leaves, *conservative;
  double min_sector, max_sector, eps, tol, size;
  if (!PyArg_ParseTuple(args, "O!O!Oddddd:_rebuild_tree", node_type, &root, &PySet_Type, &leaves,
                        &conservative, &min_sector, &max_sector, &eps, &tol, &size))
    return nullptr;
  int truth = PyObject_IsTrue(conservative);
  if (truth < 0) return nullptr;
  // Errors after allocation drop self, filled fields and all.
  Ref self(tree_type->tp_alloc(tree_type, 0));
  if (!self) return nullptr;
  TreeObject* t = as_tree(self.get());
  t->root = Py_NewRef(root);
  t->leaves = Py_NewRef(leaves);
  t->conservative = truth != 0;
  t->min_sector_size = min_sector;
  t->max_sector_size = max_sector;
  t->risk_epsilon = eps;
  t->conservative_tol = tol;
  t->size = size;
  // The leaves are checked after being stored, and a failure discards the new tree.
  Ref it(PyObject_GetIter(leaves));
  if (!it) return nullptr;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref held(item);
    if (!is_node(item)) {
      PyErr_Format(PyExc_TypeError, "QuadTree leaves must be QuadNode objects, not %.200s",
                   Py_TYPE(item)->tp_name);
      return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  if (!link_neighbors(root, false)) return nullptr;
  return self.release();
}

}  // namespace vesk::quadtree
