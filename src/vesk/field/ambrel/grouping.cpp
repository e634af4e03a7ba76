// Grouping of query points by the quad that serves them: the deepest quad of
// each point's chain that lists RGJs (else the chain's first), deduplicated
// by identity in order of first appearance.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/query_support.h"
#include "vesk/field/quadtree/quadtree_api.h"

#include <cstring>
#include <unordered_map>

namespace vesk::ambrel {

namespace {

// The attribute name comes from the module state, so each lookup reuses the one string object.
PyObject* rgj_idx_name() { return module_state().rgj_idx; }

// 1 when the node lists RGJs, 0 when not, -1 on error.
int lists_rgjs(PyObject* node) {
  // An attribute of length 0 counts as listing nothing. Any sized object is accepted.
  Ref idx(PyObject_GetAttr(node, rgj_idx_name()));
  if (!idx) return -1;
  Py_ssize_t n = PyObject_Length(idx.get());
  if (n < 0) return -1;
  return n != 0;
}

// chain[0], the root. An empty chain makes GetItem raise IndexError.
Ref first_node(PyObject* chain) {
  Ref zero = small_int(0);
  if (!zero) return Ref();
  return Ref(PyObject_GetItem(chain, zero.get()));
}

// The serving quad of one chain (root first, deepest last).
Ref serving_quad(PyObject* chain) {
  if (PyList_CheckExact(chain)) {
    for (Py_ssize_t i = PyList_GET_SIZE(chain) - 1; i >= 0; --i) {
      // lists_rgjs runs Python code that may shrink the list, so the index is checked against the
      // current size at each step.
      if (i >= PyList_GET_SIZE(chain)) continue;
      // PyList_GetItemRef returns a strong reference, so the node outlives any change to the list.
      Ref node(PyList_GetItemRef(chain, i));
      if (!node) return Ref();
      int has = lists_rgjs(node.get());
      if (has < 0) return Ref();
      if (has) return node;
    }
    return first_node(chain);
  }
  // Calling the reversed type is reversed(chain); it needs __reversed__ or the sequence protocol.
  Ref reversed(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), chain));
  if (!reversed) return Ref();
  Ref it(PyObject_GetIter(reversed.get()));
  if (!it) return Ref();
  while (Ref node{PyIter_Next(it.get())}) {
    int has = lists_rgjs(node.get());
    if (has < 0) return Ref();
    if (has) return node;
  }
  if (PyErr_Occurred()) return Ref();
  return first_node(chain);
}

const VeskQuadTreeAPI* quadtree_capi() { return module_state().quadtree_api; }

// Whether tree.find_quads_chain, as attribute lookup finds it, is still the
// method the tree's class was created with.
int chain_method_is_own(PyObject* tree, PyTypeObject* tree_type) {
  // A C method bound to this tree has the tree as its self. Its function pointer is then compared
  // with the tree type's own method table entry. A subclass, instance attribute or Python override
  // yields 0.
  Ref bound(PyObject_GetAttr(tree, module_state().find_quads_chain));
  if (!bound) return -1;
  if (!PyCFunction_Check(bound.get()) || PyCFunction_GET_SELF(bound.get()) != tree) return 0;
  for (PyMethodDef* def = tree_type->tp_methods; def != nullptr && def->ml_name != nullptr; ++def) {
    if (std::strcmp(def->ml_name, "find_quads_chain") == 0)
      return PyCFunction_GET_FUNCTION(bound.get()) == def->ml_meth ? 1 : 0;
  }
  return 0;
}

// The serving node of every point straight from the tree, when the tree is
// exactly the QuadTree the module imported (so its find_quads_chain is the
// one whose chains this reproduces). 1 when `out` is filled, 0 to take the
// chains instead, -1 with an exception set.
int serving_from_tree(PyObject* tree, PyObject* points, PyObject* max_depth, std::vector<Ref>& out) {
  // Requires a usable native tree and a float64 (n, 2) array. Anything else returns 0 so the
  // caller falls back to the chains.
  Py_ssize_t depth = -1;
  PyTypeObject* node_type = nullptr;
  const int usable = native_tree_usable(tree, max_depth, &depth, &node_type);
  if (usable <= 0) return usable;
  if (!PyArray_Check(points) || PyArray_NDIM(np::arr(points)) != 2 || PyArray_DIM(np::arr(points), 1) != 2 ||
      PyArray_TYPE(np::arr(points)) != NPY_DOUBLE) {
    return 0;
  }
  Ref xy = np::as_f64(points);
  if (!xy) return -1;
  const npy_intp n = PyArray_DIM(np::arr(xy), 0);
  std::vector<PyObject*> found(static_cast<size_t>(n), nullptr);
  out.clear();
  out.reserve(found.size());  // before the call: taking the references cannot fail
  // serving_nodes fills one node per point, which are wrapped below without another incref.
  if (quadtree_capi()->serving_nodes(tree, np::f64_data(xy.get()), n, depth, found.data()) < 0) return -1;
  for (PyObject* node : found) out.emplace_back(node);  // new references
  return 1;
}

// The Python-callable grouping defaults max_depth to 3, unlike gradient's 2.
const Signature kGroupSig{"__group_points_by_quads_with_rgjs", {"points", "max_depth"}, 1, -1, false, {"3"}};

}  // namespace

// Returns 1 only when every condition holds: the quadtree C API is present, the tree's type is
// exactly its tree type, and the module's QuadTree global is still that type. find_quads_chain
// must also be the type's own, and max_depth must be None (depth -1) or an exact non-negative int.
// 0 asks the caller to fall back; -1 carries an error.
int native_tree_usable(PyObject* tree, PyObject* max_depth, Py_ssize_t* depth, PyTypeObject** node_type) {
  const VeskQuadTreeAPI* api = quadtree_capi();
  if (api == nullptr || Py_TYPE(tree) != api->tree_type) return 0;
  PyObject* bound = nullptr;
  if (PyDict_GetItemStringRef(module_globals(), "QuadTree", &bound) < 0) return -1;
  // The strong reference from PyDict_GetItemStringRef is owned here, so each return releases it.
  Ref quadtree_global(bound);
  if (bound != reinterpret_cast<PyObject*>(api->tree_type)) return 0;
  int own = chain_method_is_own(tree, api->tree_type);
  if (own <= 0) return own;
  *depth = -1;
  if (max_depth != Py_None) {
    // bool is not an exact int, so True or False as max_depth takes the Python route.
    if (!PyLong_CheckExact(max_depth)) return 0;
    *depth = PyLong_AsSsize_t(max_depth);
    // A negative or overflowing value, e.g. -2, leaves the Python path to handle it. Any
    // OverflowError is cleared first.
    if (*depth < 0) {
      PyErr_Clear();
      return 0;
    }
  }
  *node_type = api->node_type;
  return 1;
}

// Groups rows by the identity of their serving quad, in order of first appearance. Serving nodes
// A, B, A give quads [A, B] and rows [[0, 2], [1]]. Rows in each group are ascending.
bool group_points_native(PyObject* self, PyObject* points, PyObject* max_depth,
                         std::vector<Ref>& quads, std::vector<std::vector<npy_intp>>& rows) {
  quads.clear();
  rows.clear();
  std::unordered_map<PyObject*, size_t> position;
  Ref tree = get_field(self, &RiskFieldObject::quadtree);
  std::vector<Ref> serving;
  int from_tree = serving_from_tree(tree.get(), points, max_depth, serving);
  if (from_tree < 0) return false;
  if (from_tree) {
    for (size_t row = 0; row < serving.size(); ++row) {
      auto [where, fresh] = position.try_emplace(serving[row].get(), quads.size());
      if (fresh) {
        quads.push_back(std::move(serving[row]));
        rows.emplace_back();
      }
      rows[where->second].push_back(static_cast<npy_intp>(row));
    }
    return true;
  }
  // The fallback calls find_quads_chain by name with max_depth as a keyword, so any override is
  // honoured.
  Ref chains = call_method(tree.get(), "find_quads_chain", {points}, {{"max_depth", max_depth}});
  if (!chains) return false;
  Ref it(PyObject_GetIter(chains.get()));
  if (!it) return false;
  // row counts chains, not points; a tree may return more chains than points, which run checks.
  npy_intp row = 0;
  while (Ref chain{PyIter_Next(it.get())}) {
    Ref quad = serving_quad(chain.get());
    if (!quad) return false;
    // Every quad seen is held in `quads`, so identities stay unique.
    auto [where, fresh] = position.try_emplace(quad.get(), quads.size());
    if (fresh) {
      quads.push_back(std::move(quad));
      rows.emplace_back();
    }
    rows[where->second].push_back(row++);
  }
  return !PyErr_Occurred();
}

// The native grouping is used only when the attribute is this module's own method bound to self.
// An override is called instead, and its result must unpack to (unique quads, mapping), with the
// mapping's items iterated.
bool Grouping::run(PyObject* self, PyObject* points, PyObject* max_depth) {
  Ref method(PyObject_GetAttr(self, module_state().group_points));
  if (!method) return false;
  if (is_own_method(method.get(), self, guarded<group_points_method>)) {
    native_ = true;
    if (!group_points_native(self, points, max_depth, quads_, rows_)) return false;
    // A tree may answer more chains than there are points; their rows would
    // index past the point array, which numpy indexing refuses.
    const Py_ssize_t n = PyObject_Length(points);
    if (n < 0) return false;
    for (const std::vector<npy_intp>& group : rows_) {
      // Rows within a group ascend, so back() is the group's largest index and the only one to
      // check.
      if (!group.empty() && group.back() >= n) {
        PyErr_Format(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd",
                     static_cast<Py_ssize_t>(group.back()), n);
        return false;
      }
    }
    return true;
  }
  Ref result = call(method.get(), {points}, {{"max_depth", max_depth}});
  if (!result) return false;
  Ref mapping;
  if (!unpack2(result.get(), unique_quads_, mapping)) return false;
  Ref items = call_method(mapping.get(), "items", {});
  if (!items) return false;
  items_iter_ = Ref(PyObject_GetIter(items.get()));
  return static_cast<bool>(items_iter_);
}

// In native mode, started_ keeps the first call at position 0 and each later call advances.
// Otherwise each item is (quad position, point indices), and the quad is read from unique_quads_.
// A null return may be the end or an error, which callers check with PyErr_Occurred.
bool Grouping::next() {
  if (native_) {
    if (started_) ++pos_;
    started_ = true;
    if (pos_ >= quads_.size()) return false;
    quad_ = Ref::borrow(quads_[pos_].get());
    return true;
  }
  Ref item(PyIter_Next(items_iter_.get()));
  if (!item) return false;
  Ref quad_idx;
  if (!unpack2(item.get(), quad_idx, pt_indices_)) return false;
  quad_ = Ref(PyObject_GetItem(unique_quads_.get(), quad_idx.get()));
  return static_cast<bool>(quad_);
}

// Native mode gathers the group's rows; otherwise points[pt_indices].
Ref Grouping::take(PyObject* points) {
  if (native_) return gather_rows(points, rows_[pos_]);
  return Ref(PyObject_GetItem(points, pt_indices_.get()));
}

// Native mode builds a fresh intp array on each call; otherwise the override's own index object is
// returned borrowed.
Ref Grouping::index_object() {
  if (native_) return intp_array(rows_[pos_]);
  return Ref::borrow(pt_indices_.get());
}

// Writes directly when the target is a writable, aligned 1-D float64 array and values yield a
// float64 vector of the group's length. Otherwise target[index] = values.
bool Grouping::assign(PyObject* target, PyObject* values) {
  if (native_ && PyArray_Check(target) && PyArray_TYPE(np::arr(target)) == NPY_DOUBLE &&
      PyArray_NDIM(np::arr(target)) == 1 && PyArray_ISWRITEABLE(np::arr(target)) &&
      PyArray_ISALIGNED(np::arr(target))) {
    const std::vector<npy_intp>& rows = rows_[pos_];
    npy_intp stride = 0;
    const char* src = f64_vector(values, static_cast<npy_intp>(rows.size()), &stride);
    if (src != nullptr) {
      char* dst = PyArray_BYTES(np::arr(target));
      const npy_intp dstride = PyArray_STRIDE(np::arr(target), 0);
      for (size_t i = 0; i < rows.size(); ++i) {
        *reinterpret_cast<double*>(dst + rows[i] * dstride) =
            *reinterpret_cast<const double*>(src + static_cast<npy_intp>(i) * stride);
      }
      return true;
    }
  }
  Ref index = index_object();
  if (!index) return false;
  return PyObject_SetItem(target, index.get(), values) == 0;
}

bool Grouping::rows(std::vector<Py_ssize_t>& out) {
  out.clear();
  if (native_) {
    out.assign(rows_[pos_].begin(), rows_[pos_].end());
    return true;
  }
  Ref it(PyObject_GetIter(pt_indices_.get()));
  if (!it) return false;
  while (Ref row{PyIter_Next(it.get())}) {
    // Indices too large for Py_ssize_t raise IndexError.
    Py_ssize_t v = PyNumber_AsSsize_t(row.get(), PyExc_IndexError);
    if (v == -1 && PyErr_Occurred()) return false;
    out.push_back(v);
  }
  return !PyErr_Occurred();
}

// The Python-callable grouping returns (list of quads, defaultdict(list) from quad position to its
// row list). Rows [[0, 2], [1]] over quads [A, B] give ([A, B], {0: [0, 2], 1: [1]}).
PyObject* group_points_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kGroupSig, args, nargs, kwnames, a)) return nullptr;
  Ref default_depth = small_int(3);
  if (!default_depth) return nullptr;
  Ref points = to_point_array(a[0]);
  if (!points) return nullptr;
  std::vector<Ref> quads;
  std::vector<std::vector<npy_intp>> rows;
  if (!group_points_native(self, points.get(), or_default(a[1], default_depth.get()), quads, rows)) {
    return nullptr;
  }
  Ref unique(PyList_New(static_cast<Py_ssize_t>(quads.size())));
  if (!unique) return nullptr;
  for (size_t q = 0; q < quads.size(); ++q) {
    // SET_ITEM steals the reference that release hands over; the fresh list has no earlier items
    // to drop.
    PyList_SET_ITEM(unique.get(), static_cast<Py_ssize_t>(q), quads[q].release());
  }
  Ref defaultdict = import_from("collections", "defaultdict");
  if (!defaultdict) return nullptr;
  Ref mapping(PyObject_CallOneArg(defaultdict.get(), reinterpret_cast<PyObject*>(&PyList_Type)));
  if (!mapping) return nullptr;
  // Keys come in ascending order: quad q first appears before quad q + 1.
  for (size_t q = 0; q < rows.size(); ++q) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(rows[q].size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows[q].size(); ++i) {
      PyObject* v = PyLong_FromSsize_t(rows[q][i]);
      // Returning here drops the partly filled list; a list frees its still-empty slots safely.
      if (v == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    Ref key = int_object(static_cast<Py_ssize_t>(q));
    if (!key || PyObject_SetItem(mapping.get(), key.get(), list.get()) < 0) return nullptr;
  }
  // PyTuple_Pack takes its own references, and the Refs drop theirs on return.
  return PyTuple_Pack(2, unique.get(), mapping.get());
}

namespace {


// The mangled name is what self.__group_points_by_quads_with_rgjs resolves to inside the RiskField
// class body. It is wrapped only by the exception boundary, with no field lock.
AddMethods methods{
    {"_RiskField__group_points_by_quads_with_rgjs", fastcall(guarded<group_points_method>), kFastKw,
     signature_doc(kGroupSig, doc::kGroup, "$self",
                   "_RiskField__group_points_by_quads_with_rgjs")},
};

}  // namespace

}  // namespace vesk::ambrel
