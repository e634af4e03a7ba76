// QuadNode: one square of the tree, the RGJs that matter inside it and its
// links. The field reads and replaces the object-valued attributes directly.
#include "native/args.h"
#include "native/numpy.h"
#include "vesk/field/quadtree/bounds.h"
#include "vesk/field/quadtree/types.h"

#include <cmath>

namespace vesk::quadtree {

PyTypeObject* node_type = nullptr;
PyObject* rebuild_node_fn = nullptr;

namespace {

Ref none_list(Py_ssize_t n) {
  Ref list(PyList_New(n));
  if (!list) return list;
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(Py_None));
  return list;
}

Ref empty_index() {
  npy_intp zero = 0;
  return Ref(PyArray_SimpleNew(1, &zero, NPY_INT64));
}

int node_traverse(PyObject* self, visitproc visit, void* arg) {
  NodeObject* n = as_node(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(n->rgj_idx);
  Py_VISIT(n->rgj_risks);
  Py_VISIT(n->children);
  Py_VISIT(n->neighbors);
  return 0;
}

int node_clear(PyObject* self) {
  NodeObject* n = as_node(self);
  Py_CLEAR(n->rgj_idx);
  Py_CLEAR(n->rgj_risks);
  Py_CLEAR(n->children);
  Py_CLEAR(n->neighbors);
  return 0;
}

void node_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  node_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Fills a freshly allocated node as an empty leaf.
bool init_empty(NodeObject* n, double cx, double cy, double size) {
  Ref idx = empty_index();
  Ref risks = np::zeros_f64({0});
  Ref children = none_list(kChildren);
  Ref neighbors = none_list(kNeighbors);
  if (!idx || !risks || !children || !neighbors) return false;
  set_slot(n->rgj_idx, idx.get());
  set_slot(n->rgj_risks, risks.get());
  set_slot(n->children, children.get());
  set_slot(n->neighbors, neighbors.get());
  n->cx = cx;
  n->cy = cy;
  n->size = size;
  n->boundary_max_range = 0.0;
  n->boundary_zone = 1;
  n->leaf = true;
  return true;
}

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
  if (!init_empty(as_node(self.get()), c[0], c[1], size)) return nullptr;
  return self.release();
}

// Object-valued attributes: any value for the index arrays (the field
// stores numpy results there); lists only for the links, which the descent
// walks.
PyObject* get_object(PyObject* self, PyObject* NodeObject::*member) {
  PyObject* result;
  Py_BEGIN_CRITICAL_SECTION(self);
  result = Py_NewRef(as_node(self)->*member);
  Py_END_CRITICAL_SECTION();
  return result;
}

int set_object(PyObject* self, PyObject* value, PyObject* NodeObject::*member, const char* name,
               bool list_only) {
  if (value == nullptr) {
    PyErr_Format(PyExc_TypeError, "cannot delete QuadNode.%s", name);
    return -1;
  }
  if (list_only && !PyList_Check(value)) {
    PyErr_Format(PyExc_TypeError, "QuadNode.%s must be a list, not %.200s", name,
                 Py_TYPE(value)->tp_name);
    return -1;
  }
  Py_BEGIN_CRITICAL_SECTION(self);
  set_slot(as_node(self)->*member, value);
  Py_END_CRITICAL_SECTION();
  return 0;
}

#define VESK_NODE_OBJECT(field, list_only)                                                   \
  PyObject* get_##field(PyObject* self, void*) { return get_object(self, &NodeObject::field); } \
  int set_##field(PyObject* self, PyObject* value, void*) {                                  \
    return set_object(self, value, &NodeObject::field, #field, list_only);                   \
  }
VESK_NODE_OBJECT(rgj_idx, false)
VESK_NODE_OBJECT(rgj_risks, false)
VESK_NODE_OBJECT(children, true)
VESK_NODE_OBJECT(neighbors, true)
#undef VESK_NODE_OBJECT

int refuse_delete(PyObject* value, const char* name) {
  if (value != nullptr) return 0;
  PyErr_Format(PyExc_TypeError, "cannot delete QuadNode.%s", name);
  return -1;
}

PyObject* get_size(PyObject* self, void*) {
  double v;
  Py_BEGIN_CRITICAL_SECTION(self);
  v = as_node(self)->size;
  Py_END_CRITICAL_SECTION();
  return PyFloat_FromDouble(v);
}

int set_size(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "size") < 0) return -1;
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
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  Py_BEGIN_CRITICAL_SECTION(self);
  as_node(self)->leaf = truth != 0;
  Py_END_CRITICAL_SECTION();
  return 0;
}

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

PyGetSetDef node_getset[] = {
    {"rgj_idx", get_rgj_idx, set_rgj_idx, "int64 array of the indexes of the RGJs that matter here",
     nullptr},
    {"rgj_risks", get_rgj_risks, set_rgj_risks,
     "upper risk bound over the square of each RGJ of rgj_idx", nullptr},
    {"children", get_children, set_children, "list of the children tl, tr, bl, br (or None)",
     nullptr},
    {"neighbors", get_neighbors, set_neighbors,
     "list of the neighbouring nodes of the same or larger size, in nghToIdx order", nullptr},
    {"center", get_center, nullptr, "centre of the square (a new float64 array)", nullptr},
    {"size", get_size, set_size, "side of the square", nullptr},
    {"boundary_max_range", get_boundary_max_range, set_boundary_max_range,
     "largest entry of rgj_risks (0.0 when empty)", nullptr},
    {"boundary_zone", get_boundary_zone, set_boundary_zone,
     "0 when boundary_max_range is infinite, else 1", nullptr},
    {"leaf", get_leaf, set_leaf, "whether the node is a leaf of the tree", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// node["tl"] and friends: the child there, None for a leaf or an empty slot.
PyObject* node_subscript(PyObject* self, PyObject* key) {
  PyObject* mapping = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "chdToIdx");
  if (mapping == nullptr) return nullptr;
  Ref map(mapping);
  PyObject* pos_obj = nullptr;
  if (PyDict_Check(mapping)) {
    if (PyDict_GetItemRef(mapping, key, &pos_obj) < 0) return nullptr;
  } else {
    pos_obj = PyObject_GetItem(mapping, key);
    if (pos_obj == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
      PyErr_Clear();
    }
  }
  if (pos_obj == nullptr) {
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  Ref pos_ref(pos_obj);
  Py_ssize_t pos = PyNumber_AsSsize_t(pos_obj, PyExc_IndexError);
  if (pos == -1 && PyErr_Occurred()) return nullptr;
  PyObject* result = nullptr;
  Py_BEGIN_CRITICAL_SECTION(self);
  NodeObject* n = as_node(self);
  if (!n->leaf && pos >= 0 && pos < PyList_GET_SIZE(n->children)) {
    result = PyList_GetItemRef(n->children, pos);
  } else {
    result = Py_NewRef(Py_None);
  }
  Py_END_CRITICAL_SECTION();
  return result;
}

PyObject* node_reduce(PyObject* self, PyObject*) {
  Ref state;
  Py_BEGIN_CRITICAL_SECTION(self);
  NodeObject* n = as_node(self);
  // Neighbours are left out: they link a level sideways, and following them
  // would make the pickler recurse across the whole level. The tree relinks
  // them when it is restored.
  state = Ref(Py_BuildValue("(dddOOldNO)", n->cx, n->cy, n->size, n->rgj_idx, n->rgj_risks,
                            n->boundary_zone, n->boundary_max_range, new_bool(n->leaf),
                            n->children));
  Py_END_CRITICAL_SECTION();
  if (!state) return nullptr;
  return Py_BuildValue("(ON)", rebuild_node_fn, state.release());
}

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
  Ref x = from_double(cx), y = from_double(cy), s = from_double(size);
  if (!x || !y || !s) return nullptr;
  return PyUnicode_FromFormat("QuadNode(center=(%R, %R), size=%R, leaf=%s, rgjs=%zd)", x.get(),
                              y.get(), s.get(), leaf ? "True" : "False", n);
}

PyMethodDef node_methods[] = {
    {"__reduce__", node_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot node_slots[] = {
    {Py_tp_doc, const_cast<char*>("QuadNode(center=(0.0, 0.0), size=0.0)\n--\n\n"
                                  "One square of a QuadTree: the indexes of the RGJs that matter "
                                  "inside it, their risk bounds, its children and neighbours.")},
    {Py_tp_new, reinterpret_cast<void*>(node_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(node_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(node_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(node_clear)},
    {Py_tp_getset, node_getset},
    {Py_tp_methods, node_methods},
    {Py_tp_repr, reinterpret_cast<void*>(node_repr)},
    {Py_mp_subscript, reinterpret_cast<void*>(node_subscript)},
    {0, nullptr},
};

PyType_Spec node_spec = {
    "vesk.field.quadtree.QuadNode",
    sizeof(NodeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    node_slots,
};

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

Ref new_node(double cx, double cy, double size) {
  Ref self(node_type->tp_alloc(node_type, 0));
  if (!self) return self;
  if (!init_empty(as_node(self.get()), cx, cy, size)) return Ref();
  return self;
}

Py_ssize_t idx_length(PyObject* node) {
  Ref idx;
  Py_BEGIN_CRITICAL_SECTION(node);
  idx = Ref::borrow(as_node(node)->rgj_idx);
  Py_END_CRITICAL_SECTION();
  PyObject* o = idx.get();
  if (PyArray_CheckExact(o) && PyArray_NDIM(np::arr(o)) >= 1) return PyArray_DIM(np::arr(o), 0);
  return PyObject_Size(o);
}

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
  double cx, cy, size, bmr;
  PyObject *idx, *risks, *zone, *leaf, *children;
  if (!PyArg_ParseTuple(args, "dddOOOdOO!:_rebuild_node", &cx, &cy, &size, &idx, &risks, &zone,
                        &bmr, &leaf, &PyList_Type, &children))
    return nullptr;
  Ref node = new_node(cx, cy, size);
  if (!node) return nullptr;
  PyObject* self = node.get();
  Py_ssize_t n = PyList_GET_SIZE(children);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* child = PyList_GET_ITEM(children, i);
    if (child != Py_None && !is_node(child)) {
      PyErr_Format(PyExc_TypeError, "QuadNode children must be QuadNode or None, not %.200s",
                   Py_TYPE(child)->tp_name);
      return nullptr;
    }
  }
  if (set_rgj_idx(self, idx, nullptr) < 0 || set_rgj_risks(self, risks, nullptr) < 0 ||
      set_boundary_zone(self, zone, nullptr) < 0 || set_leaf(self, leaf, nullptr) < 0 ||
      set_children(self, children, nullptr) < 0)
    return nullptr;
  as_node(self)->boundary_max_range = bmr;
  return node.release();
}

}  // namespace vesk::quadtree
