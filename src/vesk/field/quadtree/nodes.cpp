// QuadNode: one square of the tree, the RGJs that matter inside it and its
// links. The field reads and replaces the object-valued attributes directly.
#include "native/args.h"
#include "native/numpy.h"
#include "vesk/field/quadtree/bounds.h"
#include "vesk/field/quadtree/types.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vesk::quadtree {

// The QuadNode type object. It is null until the module's exec slot stores it, so new_node and
// make_node_type's users must not run before that.
PyTypeObject* node_type = nullptr;
// The `_rebuild_node` function object that node_reduce names as the reconstructor in every pickle.
// Like node_type, it is null until the exec slot sets it.
PyObject* rebuild_node_fn = nullptr;

namespace {

// A zero-length int64 array. It lets an empty native list still read as an int64 array, with the
// same dtype as a non-empty one.
Ref empty_index() {
  npy_intp zero = 0;
  return Ref(PyArray_SimpleNew(1, &zero, NPY_INT64));
}

// The copy is skipped for n == 0, so values may be null then.
Ref index_array(const int64_t* values, Py_ssize_t n) {
  npy_intp len = n;
  Ref arr(PyArray_SimpleNew(1, &len, NPY_INT64));
  if (!arr) return arr;
  if (n > 0) std::copy_n(values, n, static_cast<int64_t*>(PyArray_DATA(np::arr(arr))));
  return arr;
}

// For n == 0, both branches yield an empty float64 array. The copy is skipped, so a null `values`
// pointer is never read.
Ref risk_array(const double* values, Py_ssize_t n) {
  Ref arr = n > 0 ? np::empty_f64({n}) : np::zeros_f64({0});
  if (!arr) return arr;
  if (n > 0) std::copy_n(values, n, np::f64_data(arr.get()));
  return arr;
}

template <typename T>
T* copy_block(const T* values, Py_ssize_t n) {
  // Null means two things: no block for a count of zero or less (no error set), or a failed
  // allocation (MemoryError set). Callers tell them apart by testing count > 0, as set_native_idx
  // does.
  if (n <= 0) return nullptr;
  T* block = static_cast<T*>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(T)));
  if (block == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  std::copy_n(values, n, block);
  return block;
}

// Resets the node to an empty native index list. Callers do this once an object has taken over the
// list, so the native form and the object form never both hold it.
void free_native_idx(NodeObject* n) {
  PyMem_Free(n->idx);
  n->idx = nullptr;
  n->idx_n = 0;
}

void free_native_risks(NodeObject* n) {
  PyMem_Free(n->risks);
  n->risks = nullptr;
  n->risks_n = 0;
}

// Each slot is nulled by std::exchange before its old link is handed to release. The node
// therefore never points at a link that is being dropped.
void clear_kids(NodeObject* n) {
  for (PyObject*& k : n->kids) release(std::exchange(k, nullptr));
}

void clear_ngh(NodeObject* n) {
  for (PyObject*& k : n->ngh) release(std::exchange(k, nullptr));
}

// A new list holding the native links (None for nullptr).
Ref links_list(PyObject* const* links, Py_ssize_t count) {
  // PyList_SET_ITEM steals a reference, hence Py_NewRef. Null links become None, so the list
  // always has `count` entries.
  Ref list(PyList_New(count));
  if (!list) return list;
  for (Py_ssize_t i = 0; i < count; ++i)
    PyList_SET_ITEM(list.get(), i, Py_NewRef(links[i] ? links[i] : Py_None));
  return list;
}

// The type is visited because a type built from a spec is a heap type that each instance keeps a
// reference to (node_dealloc drops it). Both the object forms and the native link arrays are
// visited, since either may hold the links.
int node_traverse(PyObject* self, visitproc visit, void* arg) {
  NodeObject* n = as_node(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(n->rgj_idx);
  Py_VISIT(n->rgj_risks);
  Py_VISIT(n->children);
  Py_VISIT(n->neighbors);
  for (PyObject* k : n->kids) Py_VISIT(k);
  for (PyObject* k : n->ngh) Py_VISIT(k);
  return 0;
}

// Only object references are cleared here. The native idx and risks blocks hold no objects, so
// node_dealloc frees them separately.
int node_clear(PyObject* self) {
  NodeObject* n = as_node(self);
  Py_CLEAR(n->rgj_idx);
  Py_CLEAR(n->rgj_risks);
  Py_CLEAR(n->children);
  Py_CLEAR(n->neighbors);
  clear_kids(n);
  clear_ngh(n);
  return 0;
}

// A chain of nodes (children, neighbours or user objects holding nodes) is
// freed through the trashcan, not by recursion as deep as the chain.
void node_dealloc(PyObject* self) noexcept {
  // The type is read before tp_free, because self is gone afterwards. The instance's reference to
  // its heap type is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, node_dealloc)
  node_clear(self);
  free_native_idx(as_node(self));
  free_native_risks(as_node(self));
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// A freshly allocated node is zeroed: no objects, empty native lists, no
// links. What is left is a leaf over the square.
void init_empty(NodeObject* n, double cx, double cy, double size) {
  // With no RGJs, the boundary values match what the getset docs give for an empty rgj_risks: a
  // max range of 0.0, and zone 1 because that range is not infinite.
  n->cx = cx;
  n->cy = cy;
  n->size = size;
  n->boundary_max_range = 0.0;
  n->boundary_zone = 1;
  n->leaf = true;
}

// Only the element count of the converted array is checked. For example, [3, 4] gives cx = 3.0 and
// cy = 4.0, and a three-element input raises ValueError.
bool read_center(PyObject* center, double* out) {
  Ref arr = np::as_f64(center);
  if (!arr) return false;
  if (np::size(arr.get()) != 2) {
    PyErr_SetString(PyExc_ValueError, "QuadNode center must hold two numbers");
    return false;
  }
  out[0] = np::f64_data(arr.get())[0];
  out[1] = np::f64_data(arr.get())[1];
  return true;
}

// Both arguments are optional. An omitted or None center gives (0.0, 0.0), and an omitted size
// gives 0.0. The node then starts as an empty leaf, through init_empty.
PyObject* node_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"center", "size", nullptr};
  PyObject* center = nullptr;
  double size = 0.0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Od:QuadNode", const_cast<char**>(names), &center,
                                   &size))
    return nullptr;
  double c[2] = {0.0, 0.0};
  if (center != nullptr && center != Py_None && !read_center(center, c)) return nullptr;
  Ref self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  init_empty(as_node(self.get()), c[0], c[1], size);
  return self.release();
}

// A setter receives a null value when the attribute is deleted. This turns that case into a
// TypeError instead of a reset.
int refuse_missing(PyObject* value, const char* name) {
  if (value != nullptr) return 0;
  PyErr_Format(PyExc_TypeError, "cannot delete QuadNode.%s", name);
  return -1;
}

// PyList_Check also accepts list subclasses.
int refuse_non_list(PyObject* value, const char* name) {
  if (refuse_missing(value, name) < 0) return -1;
  if (PyList_Check(value)) return 0;
  PyErr_Format(PyExc_TypeError, "QuadNode.%s must be a list, not %.200s", name,
               Py_TYPE(value)->tp_name);
  return -1;
}

// Object-valued attributes: any value for the index arrays (the field
// stores numpy results there); lists only for the links, which the descent
// walks. A value set replaces the native storage for good.
PyObject* get_rgj_idx(PyObject* self, void*) { return node_idx_object(self).release(); }
// Reading converts the native list into an object that the node keeps, and the native block is
// freed. Every later read and write then goes through that object.
PyObject* get_rgj_risks(PyObject* self, void*) { return node_risks_object(self).release(); }
PyObject* get_children(PyObject* self, void*) { return node_children_list(self).release(); }

// The first read builds a list from the native links, stores it and drops the native links. Each
// later read returns that same list, so changes made through it are what the node sees. If
// building the list fails, neighbors stays null and the null result carries the error. `later` is
// opened before the critical section, so it outlives it.
PyObject* get_neighbors(PyObject* self, void*) {
  PyObject* result = nullptr;
  ReleaseLater later;
  Py_BEGIN_CRITICAL_SECTION(self);
  NodeObject* n = as_node(self);
  if (n->neighbors == nullptr) {
    Ref list = links_list(n->ngh, kNeighbors);
    if (list) {
      clear_ngh(n);
      n->neighbors = list.release();
    }
  }
  result = Py_XNewRef(n->neighbors);
  Py_END_CRITICAL_SECTION();
  return result;
}

// Any object is accepted. Freeing the native block afterwards makes the stored object the only
// form of the list.
int set_rgj_idx(PyObject* self, PyObject* value, void*) {
  if (refuse_missing(value, "rgj_idx") < 0) return -1;
  ReleaseLater later;
  Py_BEGIN_CRITICAL_SECTION(self);
  replace_slot(as_node(self)->rgj_idx, value);
  free_native_idx(as_node(self));
  Py_END_CRITICAL_SECTION();
  return 0;
}

int set_rgj_risks(PyObject* self, PyObject* value, void*) {
  if (refuse_missing(value, "rgj_risks") < 0) return -1;
  ReleaseLater later;
  Py_BEGIN_CRITICAL_SECTION(self);
  replace_slot(as_node(self)->rgj_risks, value);
  free_native_risks(as_node(self));
  Py_END_CRITICAL_SECTION();
  return 0;
}

// After this, child_of and put_child work on the list, and the native kids are gone.
int set_children(PyObject* self, PyObject* value, void*) {
  if (refuse_non_list(value, "children") < 0) return -1;
  ReleaseLater later;
  Py_BEGIN_CRITICAL_SECTION(self);
  replace_slot(as_node(self)->children, value);
  clear_kids(as_node(self));
  Py_END_CRITICAL_SECTION();
  return 0;
}

int set_neighbors(PyObject* self, PyObject* value, void*) {
  if (refuse_non_list(value, "neighbors") < 0) return -1;
  ReleaseLater later;
  Py_BEGIN_CRITICAL_SECTION(self);
  replace_slot(as_node(self)->neighbors, value);
  clear_ngh(as_node(self));
  Py_END_CRITICAL_SECTION();
  return 0;
}

// Used by the scalar setters; it forbids `del` just as refuse_missing does.
int refuse_delete(PyObject* value, const char* name) { return refuse_missing(value, name); }

PyObject* get_size(PyObject* self, void*) {
  double v;
  Py_BEGIN_CRITICAL_SECTION(self);
  v = as_node(self)->size;
  Py_END_CRITICAL_SECTION();
  return PyFloat_FromDouble(v);
}

int set_size(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "size") < 0) return -1;
  // -1.0 is also a legal value, so only a pending exception marks a failed conversion.
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return -1;
  Py_BEGIN_CRITICAL_SECTION(self);
  as_node(self)->size = v;
  Py_END_CRITICAL_SECTION();
  return 0;
}

PyObject* get_boundary_max_range(PyObject* self, void*) {
  double v;
  Py_BEGIN_CRITICAL_SECTION(self);
  v = as_node(self)->boundary_max_range;
  Py_END_CRITICAL_SECTION();
  return PyFloat_FromDouble(v);
}

int set_boundary_max_range(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "boundary_max_range") < 0) return -1;
  double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return -1;
  Py_BEGIN_CRITICAL_SECTION(self);
  as_node(self)->boundary_max_range = v;
  Py_END_CRITICAL_SECTION();
  return 0;
}

PyObject* get_boundary_zone(PyObject* self, void*) {
  long v;
  Py_BEGIN_CRITICAL_SECTION(self);
  v = as_node(self)->boundary_zone;
  Py_END_CRITICAL_SECTION();
  return PyLong_FromLong(v);
}

int set_boundary_zone(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "boundary_zone") < 0) return -1;
  // PyNumber_Index refuses floats: setting 1.0 raises TypeError. A value beyond the range of long
  // fails in PyLong_AsLong with OverflowError.
  Ref index(PyNumber_Index(value));
  if (!index) return -1;
  long v = PyLong_AsLong(index.get());
  if (v == -1 && PyErr_Occurred()) return -1;
  Py_BEGIN_CRITICAL_SECTION(self);
  as_node(self)->boundary_zone = v;
  Py_END_CRITICAL_SECTION();
  return 0;
}

PyObject* get_leaf(PyObject* self, void*) {
  bool v;
  Py_BEGIN_CRITICAL_SECTION(self);
  v = as_node(self)->leaf;
  Py_END_CRITICAL_SECTION();
  return new_bool(v);
}

int set_leaf(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "leaf") < 0) return -1;
  // Any object's truth value is accepted. For example, an empty list clears leaf.
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  Py_BEGIN_CRITICAL_SECTION(self);
  as_node(self)->leaf = truth != 0;
  Py_END_CRITICAL_SECTION();
  return 0;
}

// The coordinates are read under the lock, and the array is allocated after the lock is released.
// The returned array is a fresh copy, so changing it never moves the node.
PyObject* get_center(PyObject* self, void*) {
  double c[2];
  Py_BEGIN_CRITICAL_SECTION(self);
  c[0] = as_node(self)->cx;
  c[1] = as_node(self)->cy;
  Py_END_CRITICAL_SECTION();
  Ref arr = np::empty_f64({2});
  if (!arr) return nullptr;
  np::f64_data(arr.get())[0] = c[0];
  np::f64_data(arr.get())[1] = c[1];
  return arr.release();
}

// `center` has no setter. The square's position changes only through construction or rebuild_node.
PyGetSetDef node_getset[] = {
    {"rgj_idx", guarded<get_rgj_idx>, guarded<set_rgj_idx>, "int64 array of the indexes of the RGJs that matter here",
     nullptr},
    {"rgj_risks", guarded<get_rgj_risks>, guarded<set_rgj_risks>,
     "upper risk bound over the square of each RGJ of rgj_idx", nullptr},
    {"children", guarded<get_children>, guarded<set_children>, "list of the children tl, tr, bl, br (or None)",
     nullptr},
    {"neighbors", guarded<get_neighbors>, guarded<set_neighbors>,
     "list of the neighbouring nodes of the same or larger size, in nghToIdx order", nullptr},
    {"center", guarded<get_center>, nullptr, "centre of the square (a new float64 array)", nullptr},
    {"size", guarded<get_size>, guarded<set_size>, "side of the square", nullptr},
    {"boundary_max_range", guarded<get_boundary_max_range>, guarded<set_boundary_max_range>,
     "largest entry of rgj_risks (0.0 when empty)", nullptr},
    {"boundary_zone", guarded<get_boundary_zone>, guarded<set_boundary_zone>,
     "0 when boundary_max_range is infinite, else 1", nullptr},
    {"leaf", guarded<get_leaf>, guarded<set_leaf>, "whether the node is a leaf of the tree", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// node["tl"] and friends: the child there, None for a leaf or an empty slot.
PyObject* node_subscript(PyObject* self, PyObject* key) {
  // chdToIdx is looked up on the instance's type on every call, so a subclass that rebinds
  // chdToIdx changes which key maps to which slot.
  PyObject* mapping = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "chdToIdx");
  if (mapping == nullptr) return nullptr;
  Ref map(mapping);
  PyObject* pos_obj = nullptr;
  if (PyDict_Check(mapping)) {
    // A missing key gives 0 and leaves pos_obj null with no error set. The check below then raises
    // KeyError(key).
    if (PyDict_GetItemRef(mapping, key, &pos_obj) < 0) return nullptr;
  } else {
    pos_obj = PyObject_GetItem(mapping, key);
    if (pos_obj == nullptr) {
      // For a non-dict mapping, only a KeyError is replaced by the node's own KeyError. Any other
      // error propagates unchanged.
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
      PyErr_Clear();
    }
  }
  if (pos_obj == nullptr) {
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  Ref pos_ref(pos_obj);
  // An index too large for Py_ssize_t raises IndexError. A value that is not an integer raises
  // TypeError.
  Py_ssize_t pos = PyNumber_AsSsize_t(pos_obj, PyExc_IndexError);
  if (pos == -1 && PyErr_Occurred()) return nullptr;
  // A negative position reads as None. A position at or past the child count also ends as None, in
  // child_of. For example, node["tl"] maps to 0 and returns the first child, or None on a leaf.
  if (pos < 0) return new_none();
  return walk_child(self, pos).release();
}

// Natively held values pickle as little-endian bytes: a tree has many
// nodes with short lists, and an array per list would cost more than the
// values themselves.
template <typename T>
Ref packed_bytes(const T* values, Py_ssize_t n) {
  // An empty bytes object is returned for n == 0 before memcpy, so `values` may be null then. On
  // big-endian hosts each value's bytes are reversed, so int64 1 always packs as 01 followed by
  // seven zero bytes.
  Ref out(PyBytes_FromStringAndSize(nullptr, n * static_cast<Py_ssize_t>(sizeof(T))));
  if (!out || n == 0) return out;
  char* dst = PyBytes_AS_STRING(out.get());
  std::memcpy(dst, values, static_cast<size_t>(n) * sizeof(T));
  if constexpr (std::endian::native == std::endian::big)
    for (Py_ssize_t i = 0; i < n; ++i) std::reverse(dst + i * sizeof(T), dst + (i + 1) * sizeof(T));
  return out;
}

// An object held for a list that is exactly a 1-D numpy array of T packs
// like native storage, and reads back as the same values and dtype;
// anything else goes out as it is.
template <typename T>
Ref packed_object(PyObject* obj, int type_num) {
  // CheckExact leaves out array subclasses. The layout tests make sure the raw buffer is exactly n
  // native values of T. rebuild_node stores such bytes natively, so the attribute later reads back
  // as a fresh array with equal values.
  if (PyArray_CheckExact(obj)) {
    PyArrayObject* a = np::arr(obj);
    if (PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == type_num && PyArray_IS_C_CONTIGUOUS(a) &&
        PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a))
      return packed_bytes(static_cast<const T*>(PyArray_DATA(a)), PyArray_SIZE(a));
  }
  return Ref::borrow(obj);
}

// The values of packed_bytes back in native order, or false with ValueError.
template <typename T>
bool unpack_bytes(PyObject* bytes, const char* name, std::vector<T>& out) {
  const Py_ssize_t len = PyBytes_GET_SIZE(bytes);
  // For example, 12 bytes given for rgj_idx fail here, because 12 is not a multiple of 8.
  if (len % static_cast<Py_ssize_t>(sizeof(T)) != 0) {
    PyErr_Format(PyExc_ValueError, "_rebuild_node: %s of %zd bytes is not a whole number of %zu-byte values",
                 name, len, sizeof(T));
    return false;
  }
  out.resize(static_cast<size_t>(len) / sizeof(T));
  if (len == 0) return true;  // an empty vector's data() may be null, which memcpy may not take
  char* dst = reinterpret_cast<char*>(out.data());
  std::memcpy(dst, PyBytes_AS_STRING(bytes), static_cast<size_t>(len));
  if constexpr (std::endian::native == std::endian::big)
    for (size_t i = 0; i < out.size(); ++i) std::reverse(dst + i * sizeof(T), dst + (i + 1) * sizeof(T));
  return true;
}

// All fields are gathered under one lock, so the pickled state is a consistent snapshot. The
// tuple's order must match the format rebuild_node parses.
PyObject* node_reduce(PyObject* self, PyObject*) {
  Ref state;
  Py_BEGIN_CRITICAL_SECTION(self);
  NodeObject* n = as_node(self);
  // The lists go out packed, the children as the list they would read as.
  // Neighbours are left out: they link a level sideways, and following them
  // would make the pickler recurse across the whole level. The tree relinks
  // them when it is restored.
  Ref idx = n->rgj_idx ? packed_object<int64_t>(n->rgj_idx, NPY_INT64) : packed_bytes(n->idx, n->idx_n);
  Ref risks = n->rgj_risks ? packed_object<double>(n->rgj_risks, NPY_DOUBLE) : packed_bytes(n->risks, n->risks_n);
  Ref children = n->children ? Ref::borrow(n->children) : links_list(n->kids, kChildren);
  // A failure in any of the three leaves state empty, with the error already set. new_bool's
  // reference is stolen by the N format.
  if (idx && risks && children)
    state = Ref(Py_BuildValue("(dddOOldNO)", n->cx, n->cy, n->size, idx.get(), risks.get(),
                              n->boundary_zone, n->boundary_max_range, new_bool(n->leaf),
                              children.get()));
  Py_END_CRITICAL_SECTION();
  if (!state) return nullptr;
  // N hands the state tuple's reference to the result, so nothing leaks.
  return Py_BuildValue("(ON)", rebuild_node_fn, state.release());
}

// The fields are copied under the lock, but idx_length runs outside it, because it may call a user
// __len__. A failing length prints as rgjs=-1 instead of failing repr.
PyObject* node_repr(PyObject* self) {
  double cx, cy, size;
  bool leaf;
  Py_BEGIN_CRITICAL_SECTION(self);
  cx = as_node(self)->cx;
  cy = as_node(self)->cy;
  size = as_node(self)->size;
  leaf = as_node(self)->leaf;
  Py_END_CRITICAL_SECTION();
  Py_ssize_t n = idx_length(self);
  if (n < 0) {
    PyErr_Clear();
    n = -1;
  }
  Ref x = from_double(cx);
  if (!x) return nullptr;
  Ref y = from_double(cy);
  if (!y) return nullptr;
  Ref s = from_double(size);
  if (!s) return nullptr;
  return PyUnicode_FromFormat("QuadNode(center=(%R, %R), size=%R, leaf=%s, rgjs=%zd)", x.get(),
                              y.get(), s.get(), leaf ? "True" : "False", n);
}

PyMethodDef node_methods[] = {
    {"__reduce__", guarded<node_reduce>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The GC flag requires the traverse and clear slots. With BASETYPE, subclasses share node_dealloc,
// which is why it frees through the instance's own type.
PyType_Slot node_slots[] = {
    {Py_tp_doc, const_cast<char*>("QuadNode(center=(0.0, 0.0), size=0.0)\n--\n\n"
                                  "One square of a QuadTree: the indexes of the RGJs that matter "
                                  "inside it, their risk bounds, its children and neighbours.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<node_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guarded<node_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(guarded<node_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(guarded<node_clear>)},
    {Py_tp_getset, node_getset},
    {Py_tp_methods, node_methods},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<node_repr>)},
    {Py_mp_subscript, reinterpret_cast<void*>(guarded<node_subscript>)},
    {0, nullptr},
};

PyType_Spec node_spec = {
    "vesk.field.quadtree.QuadNode",
    sizeof(NodeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    node_slots,
};

// Each key maps to its position in the list. For example, chdToIdx becomes {tl: 0, tr: 1, bl: 2,
// br: 3}. The dict is set as a class attribute.
bool add_index_map(PyObject* type, const char* name, std::initializer_list<const char*> keys) {
  Ref map(PyDict_New());
  if (!map) return false;
  long i = 0;
  for (const char* key : keys) {
    Ref value(PyLong_FromLong(i++));
    if (!value || PyDict_SetItemString(map.get(), key, value.get()) < 0) return false;
  }
  return PyObject_SetAttrString(type, name, map.get()) == 0;
}

}  // namespace

// The node is always an exact QuadNode, never a subclass, and it starts as an empty leaf.
Ref new_node(double cx, double cy, double size) {
  Ref self(node_type->tp_alloc(node_type, 0));
  if (!self) return self;
  init_empty(as_node(self.get()), cx, cy, size);
  return self;
}

// Callers hold n's lock. Native kids outside the first kChildren slots, or empty slots, read as
// None. A stored children object that is not a list reads as None. A list too short for q also
// gives None, with its IndexError cleared.
Ref child_of(NodeObject* n, Py_ssize_t q) {
  PyObject* children = n->children;
  if (children == nullptr) return Ref::borrow(q < kChildren && n->kids[q] ? n->kids[q] : Py_None);
  if (!PyList_Check(children)) return Ref::borrow(Py_None);
  // The list has a lock of its own: another thread may shorten it meanwhile.
  PyObject* c = PyList_GetItemRef(children, q);
  if (c == nullptr) {
    PyErr_Clear();
    return Ref::borrow(Py_None);
  }
  return Ref(c);
}

// A node flagged as a leaf yields None for every slot, whatever children it still stores.
Ref walk_child(PyObject* node, Py_ssize_t q) {
  Ref c;
  Py_BEGIN_CRITICAL_SECTION(node);
  NodeObject* n = as_node(node);
  c = n->leaf ? Ref::borrow(Py_None) : child_of(n, q);
  Py_END_CRITICAL_SECTION();
  return c;
}

// All four fields are read under one lock, so they come from the same state of the node.
Square square_of(PyObject* node) {
  Square s;
  Py_BEGIN_CRITICAL_SECTION(node);
  NodeObject* n = as_node(node);
  s = Square{n->cx, n->cy, n->size, n->leaf};
  Py_END_CRITICAL_SECTION();
  return s;
}

// The new block is allocated before anything is released. A failed allocation therefore leaves the
// node's list unchanged. A count of zero stores a null block and idx_n 0.
bool set_native_idx(NodeObject* n, const int64_t* idx, Py_ssize_t count) {
  int64_t* block = copy_block(idx, count);
  if (count > 0 && block == nullptr) return false;
  release(std::exchange(n->rgj_idx, nullptr));
  free_native_idx(n);
  n->idx = block;
  n->idx_n = count;
  return true;
}

bool set_native_risks(NodeObject* n, const double* risks, Py_ssize_t count) {
  double* block = copy_block(risks, count);
  if (count > 0 && block == nullptr) return false;
  release(std::exchange(n->rgj_risks, nullptr));
  free_native_risks(n);
  n->risks = block;
  n->risks_n = count;
  return true;
}

bool set_native_lists(NodeObject* n, const int64_t* idx, Py_ssize_t idx_n, const double* risks,
                      Py_ssize_t risks_n) {
  return set_native_idx(n, idx, idx_n) && set_native_risks(n, risks, risks_n);
}

// PyMem_Realloc on a null block allocates a new one. On failure, both the old block and the count
// stay as they were.
template <typename T>
bool grow_block(T** block, Py_ssize_t* count, size_t extra) {
  if (extra == 0) return true;
  const size_t total = static_cast<size_t>(*count) + extra;
  T* grown = static_cast<T*>(PyMem_Realloc(*block, total * sizeof(T)));
  if (grown == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  *block = grown;
  *count = static_cast<Py_ssize_t>(total);
  return true;
}

// Each appended index is offset by shift. For example, existing [0, 1] with added [0, 2] and shift
// 5 becomes [0, 1, 5, 7].
bool append_native_idx(NodeObject* n, std::span<const int64_t> added, int64_t shift) {
  const Py_ssize_t old = n->idx_n;
  if (!grow_block(&n->idx, &n->idx_n, added.size())) return false;
  int64_t* out = n->idx + old;
  for (int64_t v : added) *out++ = v + shift;
  return true;
}

bool append_native_risks(NodeObject* n, std::span<const double> added) {
  const Py_ssize_t old = n->risks_n;
  if (!grow_block(&n->risks, &n->risks_n, added.size())) return false;
  std::copy(added.begin(), added.end(), n->risks + old);
  return true;
}

// The object is built once and kept, and later calls return it again. If building the array fails,
// the native list is kept and the empty result carries the error.
Ref node_idx_object(PyObject* node) {
  Ref result;
  Py_BEGIN_CRITICAL_SECTION(node);
  NodeObject* n = as_node(node);
  if (n->rgj_idx == nullptr) {
    Ref arr = n->idx_n > 0 ? index_array(n->idx, n->idx_n) : empty_index();
    if (arr) {
      free_native_idx(n);
      n->rgj_idx = arr.release();
    }
  }
  if (n->rgj_idx) result = Ref::borrow(n->rgj_idx);
  Py_END_CRITICAL_SECTION();
  return result;
}

// Works like node_idx_object, for the float64 risk list.
Ref node_risks_object(PyObject* node) {
  Ref result;
  Py_BEGIN_CRITICAL_SECTION(node);
  NodeObject* n = as_node(node);
  if (n->rgj_risks == nullptr) {
    Ref arr = risk_array(n->risks, n->risks_n);
    if (arr) {
      free_native_risks(n);
      n->rgj_risks = arr.release();
    }
  }
  if (n->rgj_risks) result = Ref::borrow(n->rgj_risks);
  Py_END_CRITICAL_SECTION();
  return result;
}

// Once built, the list replaces the native kids, as get_neighbors does for the neighbours.
Ref node_children_list(PyObject* node) {
  Ref result;
  Py_BEGIN_CRITICAL_SECTION(node);
  NodeObject* n = as_node(node);
  if (n->children == nullptr) {
    Ref list = links_list(n->kids, kChildren);
    if (list) {
      clear_kids(n);
      n->children = list.release();
    }
  }
  if (n->children) result = Ref::borrow(n->children);
  Py_END_CRITICAL_SECTION();
  return result;
}

// Drops the list form and copies all kNeighbors entries of `links`. A null entry leaves that
// direction empty.
void set_native_neighbors(NodeObject* n, PyObject* const* links) {
  release(std::exchange(n->neighbors, nullptr));
  for (int d = 0; d < kNeighbors; ++d) replace_slot(n->ngh[d], links[d]);
}

// Drops both the list and the native form of the children and of the neighbours, leaving the node
// with no links.
void clear_links(NodeObject* n) {
  release(std::exchange(n->children, nullptr));
  clear_kids(n);
  release(std::exchange(n->neighbors, nullptr));
  clear_ngh(n);
}

// In the native form, None is stored as a null slot, so kids never hold None. In the list form, a
// short list such as [a] with pos 2 is rebuilt as [a, None, None, ...] up to kChildren entries
// before the item is set.
bool put_child(NodeObject* n, Py_ssize_t pos, PyObject* subtree) {
  if (n->children == nullptr) {
    replace_slot(n->kids[pos], subtree == Py_None ? nullptr : subtree);
    return true;
  }
  // A list too short for the slot is widened with None.
  if (PyList_GET_SIZE(n->children) <= pos) {
    Ref widened(PyList_New(kChildren));
    if (!widened) return false;
    for (Py_ssize_t i = 0; i < kChildren; ++i) {
      Ref c = i < PyList_GET_SIZE(n->children) ? child_of(n, i) : Ref::borrow(Py_None);
      PyList_SET_ITEM(widened.get(), i, c.release());
    }
    replace_slot(n->children, widened.get());
  }
  // The list's own item assignment would drop the old child at once.
  PyObject* old = PyList_GetItemRef(n->children, pos);
  // `old` keeps the previous child alive until release runs. PyList_SetItem steals the new
  // reference, even when it fails.
  if (old == nullptr || PyList_SetItem(n->children, pos, Py_NewRef(subtree)) < 0) {
    release(old);
    return false;
  }
  release(old);
  return true;
}

// The field is read under the lock, but the object is measured after the lock is released, because
// PyObject_Size may run user code. An exact numpy array with one or more dimensions is measured by
// its first dimension without calling __len__. Any failure returns -1 with the error set.
Py_ssize_t idx_length(PyObject* node) {
  Ref idx;
  Py_ssize_t native = 0;
  Py_BEGIN_CRITICAL_SECTION(node);
  if (as_node(node)->rgj_idx == nullptr)
    native = as_node(node)->idx_n;
  else
    idx = Ref::borrow(as_node(node)->rgj_idx);
  Py_END_CRITICAL_SECTION();
  PyObject* o = idx.get();
  if (o == nullptr) return native;
  if (PyArray_CheckExact(o) && PyArray_NDIM(np::arr(o)) >= 1) return PyArray_DIM(np::arr(o), 0);
  return PyObject_Size(o);
}

// The two index maps are class attributes; node_subscript reads chdToIdx through them. If either
// cannot be added, the new type is dropped and null is returned.
PyObject* make_node_type(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &node_spec, nullptr);
  if (type == nullptr) return nullptr;
  if (!add_index_map(type, "chdToIdx", {"tl", "tr", "bl", "br"}) ||
      !add_index_map(type, "nghToIdx", {"tl", "t", "tr", "l", "r", "bl", "b", "br"})) {
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

// _rebuild_node(cx, cy, size, rgj_idx, rgj_risks, boundary_zone,
// boundary_max_range, leaf, children): the reconstructor pickles name.
PyObject* rebuild_node(PyObject*, PyObject* args) {
  // The format requires `children` to be a list. The leaf value is taken as its truth value, and
  // the zone through the same checks as set_boundary_zone.
  double cx, cy, size, bmr;
  PyObject *idx, *risks, *zone, *leaf, *children;
  if (!PyArg_ParseTuple(args, "dddOOOdOO!:_rebuild_node", &cx, &cy, &size, &idx, &risks, &zone,
                        &bmr, &leaf, &PyList_Type, &children))
    return nullptr;
  Ref node = new_node(cx, cy, size);
  if (!node) return nullptr;
  PyObject* self = node.get();
  // Every child is checked before the node gets any state, so a bad list fails without partly
  // filling the node.
  Py_ssize_t n = PyList_GET_SIZE(children);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* child = PyList_GET_ITEM(children, i);
    if (child != Py_None && !is_node(child)) {
      PyErr_Format(PyExc_TypeError, "QuadNode children must be QuadNode or None, not %.200s",
                   Py_TYPE(child)->tp_name);
      return nullptr;
    }
  }
  // Packed values (bytes) are held natively again; anything else (the
  // arrays older pickles hold, objects put in a node) as the object it is.
  if (PyBytes_Check(idx)) {
    std::vector<int64_t> values;
    if (!unpack_bytes(idx, "rgj_idx", values) ||
        !set_native_idx(as_node(self), values.data(), static_cast<Py_ssize_t>(values.size())))
      return nullptr;
  } else if (set_rgj_idx(self, idx, nullptr) < 0) {
    return nullptr;
  }
  if (PyBytes_Check(risks)) {
    std::vector<double> values;
    if (!unpack_bytes(risks, "rgj_risks", values) ||
        !set_native_risks(as_node(self), values.data(), static_cast<Py_ssize_t>(values.size())))
      return nullptr;
  } else if (set_rgj_risks(self, risks, nullptr) < 0) {
    return nullptr;
  }
  if (set_boundary_zone(self, zone, nullptr) < 0 || set_leaf(self, leaf, nullptr) < 0 ||
      set_children(self, children, nullptr) < 0)
    return nullptr;
  // This is assigned directly, because the value was already parsed as a double.
  as_node(self)->boundary_max_range = bmr;
  return node.release();
}

}  // namespace vesk::quadtree
