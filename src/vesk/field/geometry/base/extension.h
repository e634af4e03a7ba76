// What a module needs whose classes extend the geometry layout with object
// fields of their own (the points and the polygons): binding the base
// types, the extended instance's slots and attributes, vertex validation
// with the base's wording, query points, the metric, and pickling as a
// checksum-guarded state tuple. Header-only: each module has its own copy
// of the templates, bound to its own Extension.
#pragma once

#include "native/args.h"
#include "native/messages.h"
#include "native/module.h"
#include "native/numpy.h"
#include "vesk/field/geometry/base/geometry_core.h"
#include "vesk/field/geometry/base/rgj_capi.h"
#include "vesk/field/geometry/base/rgj_layout.h"
#include "vesk/field/geometry/base/slots.h"
#include "vesk/field/geometry/linestring/segment_math.h"
#include "vesk/field/kernels/segment_repulsion.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vesk::geometry::ext {

// One per module, at namespace scope, filled by create_classes() in the exec slot
// (a module cannot be initialised twice, so it never changes afterwards).
struct Extension {
  std::size_t count = 0;  // own object fields, stored after the base layout
  std::ptrdiff_t offset = 0;
  PyTypeObject* base = nullptr;  // MultiRGJGeometry
  PyTypeObject* root = nullptr;  // the module's single class, base of its multi class
  PyTypeObject* multi = nullptr;
  PyObject* globals = nullptr;   // the module's namespace
  destructor base_dealloc = nullptr;
  traverseproc base_traverse = nullptr;
  inquiry base_clear = nullptr;
  // What the module found at start-up: the fast paths run while the
  // globals still hold these (same answer, no Python calls).
  PyObject* numpy = nullptr;
  PyObject* kernels = nullptr;
  PyObject* segment_kernel = nullptr;  // kernels.segment_repulsion_vectors
  PyObject* inside_kernel = nullptr;   // kernels.points_in_polygons
  const RGJCApi* base_api = nullptr;
};

inline PyObject** own_slot(const Extension& e, PyObject* self, std::size_t i) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + e.offset) + i;
}

using geometry::read_slot;
using geometry::write_slot;

inline RGJGeometryObject* base_of(PyObject* self) { return reinterpret_cast<RGJGeometryObject*>(self); }

// ------------------------------------------------------------ start-up

// `from vesk.field.geometry.base import <name>`, checked to be a type whose
// instances hold at least the geometry layout.
inline PyTypeObject* bind_base_type(PyObject* base_module, const char* name) {
  Ref found(PyObject_GetAttrString(base_module, name));
  if (!found) return nullptr;
  if (!PyType_Check(found.get())) {
    PyErr_Format(PyExc_TypeError, "vesk.field.geometry.base.%s is not a type but %.200s", name,
                 Py_TYPE(found.get())->tp_name);
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(found.get());
  if (type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(RGJGeometryObject))) {
    PyErr_Format(PyExc_ValueError,
                 "vesk.field.geometry.base.%s instances are %zd bytes, smaller than the geometry "
                 "layout (%zd bytes)",
                 name, type->tp_basicsize, static_cast<Py_ssize_t>(sizeof(RGJGeometryObject)));
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(found.release());
}

// Binds MultiRGJGeometry as the base, finds its own deallocation, traversal
// and clearing (skipping the interpreter's generic ones, which would start
// over from the instance's type), and places `count` object fields after its
// layout. Returns the instance size of the extended classes (0 on error).
inline Py_ssize_t bind(Extension& e, PyObject* module, std::size_t count) {
  Ref base_module(PyImport_ImportModule("vesk.field.geometry.base"));
  if (!base_module) return 0;
  e.base = bind_base_type(base_module.get(), "MultiRGJGeometry");
  if (e.base == nullptr) return 0;
  Ref namespace_dict(PyDict_New());
  if (!namespace_dict) return 0;
  Ref probe(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                  "_generic_slots_probe", namespace_dict.get()));
  if (!probe) return 0;
  auto* generic = reinterpret_cast<PyTypeObject*>(probe.get());
  for (PyTypeObject* t = e.base; t != nullptr; t = t->tp_base) {
    if (!e.base_dealloc && t->tp_dealloc != generic->tp_dealloc) e.base_dealloc = t->tp_dealloc;
    if (!e.base_traverse && t->tp_traverse != generic->tp_traverse) e.base_traverse = t->tp_traverse;
    if (!e.base_clear && t->tp_clear != generic->tp_clear) e.base_clear = t->tp_clear;
  }
  if (e.base_dealloc == nullptr) {
    PyErr_SetString(PyExc_TypeError, "vesk.field.geometry.base.MultiRGJGeometry has no deallocator");
    return 0;
  }
  constexpr Py_ssize_t align = alignof(PyObject*);
  e.offset = (e.base->tp_basicsize + align - 1) / align * align;
  e.count = count;
  e.globals = PyModule_GetDict(module);  // lives as long as the module
  // Without the base's native entry points the metric is asked for by name.
  e.base_api = import_rgj_capi();
  if (e.base_api == nullptr) PyErr_Clear();
  return e.offset + static_cast<Py_ssize_t>(count * sizeof(PyObject*));
}

// After the module's globals `np` and `kernels` are set: remembers them
// and the kernel functions, for the life of the process.
inline int remember_globals(Extension& e) {
  if (PyDict_GetItemStringRef(e.globals, "np", &e.numpy) < 0) return -1;
  if (PyDict_GetItemStringRef(e.globals, "kernels", &e.kernels) < 0) return -1;
  if (e.kernels == nullptr) return 0;
  if (PyObject_GetOptionalAttrString(e.kernels, "segment_repulsion_vectors", &e.segment_kernel) < 0)
    return -1;
  return PyObject_GetOptionalAttrString(e.kernels, "points_in_polygons", &e.inside_kernel) < 0 ? -1 : 0;
}

struct ClassNames {
  const char* attribute;  // in the module
  const char* rgj_type;   // the GeoJSON type name, RGJType
};

// The exec slot's work: binds the base, makes the single class on it
// (with `extra` methods set on it, the pickling ones) and the multi class
// on that, publishes both and the module `functions`, then `np` and
// `kernels`. -1 with an exception set on failure.
inline int create_classes(Extension& e, PyObject* module, std::size_t own_fields,
                          PyType_Spec* single, ClassNames single_names, PyType_Spec* multi,
                          ClassNames multi_names, PyMethodDef* extra, PyMethodDef* functions) {
  const Py_ssize_t size = bind(e, module, own_fields);
  if (size == 0) return -1;
  single->basicsize = multi->basicsize = static_cast<int>(size);
  Ref root(PyType_FromModuleAndSpec(module, single, reinterpret_cast<PyObject*>(e.base)));
  if (!root) return -1;
  for (PyMethodDef* def = extra; def->ml_name; ++def) {
    Ref descr(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(root.get()), def));
    if (!descr || PyObject_SetAttrString(root.get(), def->ml_name, descr.get()) < 0) {
      PyErr_Format(PyExc_RuntimeError, msg::kPicklingInit, single->name);
      return -1;
    }
  }
  Ref derived(PyType_FromModuleAndSpec(module, multi, root.get()));
  if (!derived) return -1;
  for (auto [type, names] : {std::pair{root.get(), single_names}, std::pair{derived.get(), multi_names}}) {
    Ref name(PyUnicode_FromString(names.rgj_type));
    if (!name || PyObject_SetAttrString(type, "RGJType", name.get()) < 0 ||
        PyModule_AddObjectRef(module, names.attribute, type) < 0)
      return -1;
  }
  if (PyModule_AddFunctions(module, functions) < 0) return -1;
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy || PyModule_AddObjectRef(module, "np", numpy.get()) < 0) return -1;
  Ref kernels = import_from("vesk.field", "kernels");
  if (!kernels || PyModule_AddObjectRef(module, "kernels", kernels.get()) < 0) return -1;
  if (remember_globals(e) < 0) return -1;
  // The module cannot be initialised twice: the types live as long as the process.
  e.root = reinterpret_cast<PyTypeObject*>(root.release());
  e.multi = reinterpret_cast<PyTypeObject*>(derived.release());
  return 0;
}

// ------------------------------------------------------------ type slots

template <Extension& E>
PyObject* ext_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = E.base->tp_new(type, args, kwargs);
  if (self == nullptr) return nullptr;
  for (std::size_t i = 0; i < E.count; ++i) *own_slot(E, self, i) = Py_NewRef(Py_None);
  return self;
}

template <Extension& E>
int ext_traverse(PyObject* self, visitproc visit, void* arg) {
  if (E.base_traverse) {
    const int r = E.base_traverse(self, visit, arg);
    if (r != 0) return r;
  } else {
    Py_VISIT(Py_TYPE(self));
  }
  for (std::size_t i = 0; i < E.count; ++i) Py_VISIT(*own_slot(E, self, i));
  return 0;
}

template <Extension& E>
int ext_clear(PyObject* self) {
  if (E.base_clear) E.base_clear(self);
  for (std::size_t i = 0; i < E.count; ++i) set_slot(*own_slot(E, self, i), Py_None);
  return 0;
}

template <Extension& E>
void ext_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  for (std::size_t i = 0; i < E.count; ++i) Py_CLEAR(*own_slot(E, self, i));
  // The base releases its fields, frees the memory and drops the type.
  E.base_dealloc(self);
}

// Attributes of the own fields (closure: the field's index): any object may
// be stored, deleting stores None. The fast paths check what they read.
template <Extension& E>
PyObject* ext_get(PyObject* self, void* closure) {
  return read_slot(self, own_slot(E, self, reinterpret_cast<std::uintptr_t>(closure))).release();
}

template <Extension& E>
int ext_set(PyObject* self, PyObject* value, void* closure) {
  write_slot(self, own_slot(E, self, reinterpret_cast<std::uintptr_t>(closure)), value);
  return 0;
}

// ------------------------------------------------------------ errors and vertices

inline Ref shape_of(PyObject* obj) {
  if (!PyArray_Check(obj)) return Ref(PyObject_Repr(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  PyArrayObject* a = np::arr(obj);
  Ref shape(PyTuple_New(PyArray_NDIM(a)));
  if (!shape) return shape;
  for (int i = 0; i < PyArray_NDIM(a); ++i) {
    PyObject* d = PyLong_FromSsize_t(PyArray_DIM(a, i));
    if (d == nullptr) return Ref();
    PyTuple_SET_ITEM(shape.get(), i, d);
  }
  return shape;
}

// ValueError "<what> must be rows of two numbers (x, y), got shape (...)".
inline void rows_error(PyObject* a, const char* what) {
  Ref shape = shape_of(a);
  if (shape)
    PyErr_Format(PyExc_ValueError, msg::kRowsOfTwo, what, shape.get());
}

// Replaces a conversion error by ValueError "<what> must be an array of
// numbers (<the error>)", the original becoming its cause.
inline void numbers_error(const char* what) {
  PyObject* cause = PyErr_GetRaisedException();
  Ref text(PyUnicode_FromFormat(msg::kNotNumbers, what));
  if (!text) {
    Py_XDECREF(cause);
    return;
  }
  PyErr_Format(PyExc_ValueError, "%U (%S)", text.get(), cause ? cause : Py_None);
  PyObject* exc = PyErr_GetRaisedException();
  if (exc != nullptr && cause != nullptr) {
    PyException_SetCause(exc, cause);  // steals cause
  } else {
    Py_XDECREF(cause);
  }
  PyErr_SetRaisedException(exc);
}

// A new C-contiguous float64 copy of numeric obj, checked to be finite;
// ValueError naming `what` for text, objects, NaN or infinity.
inline Ref finite_numbers(PyObject* obj, const char* what) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_ValueError, msg::kNumbersNotNone, what);
    return Ref();
  }
  Ref any(PyArray_FROM_O(obj));
  if (!any) {
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError))
      numbers_error(what);
    return Ref();
  }
  PyArray_Descr* descr = PyArray_DESCR(np::arr(any));
  if (descr->kind != 'b' && descr->kind != 'i' && descr->kind != 'u' && descr->kind != 'f' &&
      descr->kind != 'O') {
    PyErr_Format(PyExc_ValueError, msg::kNumbersDtype, what,
                 reinterpret_cast<PyObject*>(descr));
    return Ref();
  }
  Ref copy(PyArray_FROMANY(any.get(), NPY_DOUBLE, 0, 0,
                           NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY |
                               NPY_ARRAY_FORCECAST));
  if (!copy) {
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError))
      numbers_error(what);
    return copy;
  }
  if (!core::all_finite(np::f64_data(copy.get()), static_cast<std::size_t>(np::size(copy.get())))) {
    PyErr_Format(PyExc_ValueError, msg::kNotFinite, what);
    return Ref();
  }
  return copy;
}

// Vertex rows: a new float64 (k, 2) array, k >= 1, all finite.
inline Ref vertex_rows(PyObject* obj, const char* what) {
  Ref a = finite_numbers(obj, what);
  if (!a) return a;
  if (np::size(a.get()) == 0) {
    PyErr_Format(PyExc_ValueError, msg::kNoVertex, what);
    return Ref();
  }
  if (PyArray_NDIM(np::arr(a)) != 2 || PyArray_DIM(np::arr(a), 1) != 2) {
    rows_error(a.get(), what);
    return Ref();
  }
  return a;
}

inline Ref box_rows(const core::Box* boxes, std::size_t count) {
  Ref out = np::empty_f64({static_cast<npy_intp>(2 * count), 2});
  if (!out) return out;
  double* d = np::f64_data(out.get());
  for (std::size_t i = 0; i < count; ++i) {
    d[4 * i] = boxes[i].min_x;
    d[4 * i + 1] = boxes[i].min_y;
    d[4 * i + 2] = boxes[i].max_x;
    d[4 * i + 3] = boxes[i].max_y;
  }
  return out;
}

// Centre of the box around the rows of a bbox array: (2,) float64.
inline PyObject* box_centre(PyObject* bbox) {
  Ref b = np::as_f64(bbox);
  if (!b) return nullptr;
  const npy_intp n = np::size(b.get());
  if (n == 0 || n % 2 != 0) {
    PyErr_SetString(PyExc_ValueError, "bbox must hold rows of two numbers");
    return nullptr;
  }
  const core::Box box = core::bounding_box(np::f64_data(b.get()), static_cast<std::size_t>(n / 2));
  Ref out = np::empty_f64({2});
  if (!out) return nullptr;
  np::f64_data(out.get())[0] = (box.min_x + box.max_x) / 2.0;
  np::f64_data(out.get())[1] = (box.min_y + box.max_y) / 2.0;
  return out.release();
}

// Calls the base's initialiser with vertex rows standing for the
// coordinates: it checks and stores the repulsion model and the properties
// (with the base's wording), or changes nothing when they are unusable.
inline bool base_init(const Extension& e, PyObject* self, PyObject* rows, PyObject* const* given,
                      PyObject* extra) {
  Ref kwargs(PyDict_New());
  Ref no_args(PyTuple_New(0));
  if (!kwargs || !no_args) return false;
  if (PyDict_SetItemString(kwargs.get(), "coordinates", rows) < 0) return false;
  const char* names[] = {"repulsion", "properties", "optional_dim"};
  for (int i = 0; i < 3; ++i)
    if (given[i] != nullptr && PyDict_SetItemString(kwargs.get(), names[i], given[i]) < 0)
      return false;
  if (extra != nullptr && PyDict_Update(kwargs.get(), extra) < 0) return false;
  return e.base->tp_init(self, no_args.get(), kwargs.get()) == 0;
}

// ------------------------------------------------------------ queries

inline bool global_is(const Extension& e, const char* name, PyObject* expected) {
  PyObject* found = nullptr;
  if (PyDict_GetItemStringRef(e.globals, name, &found) < 0) {
    PyErr_Clear();
    return false;
  }
  Py_XDECREF(found);  // only the identity is compared
  return found != nullptr && found == expected;
}

inline bool attribute_is(PyObject* obj, const char* name, PyObject* expected) {
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttrString(obj, name, &found) < 0) {
    PyErr_Clear();
    return false;
  }
  Py_XDECREF(found);
  return found != nullptr && found == expected;
}

// The globals and the kernel functions are still what the module found at
// start-up: numpy and the kernel functions may be bypassed.
inline bool fast_path_open(const Extension& e) {
  return e.segment_kernel != nullptr && global_is(e, "np", e.numpy) &&
         global_is(e, "kernels", e.kernels) &&
         attribute_is(e.kernels, "segment_repulsion_vectors", e.segment_kernel) &&
         (e.inside_kernel == nullptr || attribute_is(e.kernels, "points_in_polygons", e.inside_kernel));
}

// Query points, np.atleast_2d(x).astype(np.float64), as a C-contiguous
// (m, 2) float64 array. With `fast`, numeric ndarrays are converted through
// the C API, which gives the same array.
inline Ref query_points(const Extension& e, PyObject* x, bool fast) {
  if (fast && PyArray_CheckExact(x)) {
    PyArrayObject* a = np::arr(x);
    const char kind = PyArray_DESCR(a)->kind;
    const int nd = PyArray_NDIM(a);
    if ((kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') &&
        ((nd == 2 && PyArray_DIM(a, 1) == 2) || (nd == 1 && PyArray_DIM(a, 0) == 2))) {
      Ref points = np::empty_f64({nd == 2 ? PyArray_DIM(a, 0) : 1, 2});
      if (!points || PyArray_CopyInto(np::arr(points), a) < 0) return Ref();
      return points;
    }
  }
  Ref numpy = lookup_global(e.globals, "np");
  if (!numpy) return numpy;
  Ref rows = call_method(numpy.get(), "atleast_2d", {x});
  if (!rows) return rows;
  Ref float64 = getattr(numpy.get(), "float64");
  if (!float64) return float64;
  Ref points = call_method(rows.get(), "astype", {float64.get()});
  if (!points) return points;
  if (!PyArray_Check(points.get()) || PyArray_NDIM(np::arr(points)) != 2 ||
      PyArray_DIM(np::arr(points), 1) != 2) {
    rows_error(points.get(), "points");
    return Ref();
  }
  return np::as_f64(points.get());  // an array subclass may keep Fortran order
}

// self.get_dist_matrix(scaled=True, inverted=True), natively while it is
// the base's own.
inline Ref dist_matrix(const Extension& e, PyObject* self) {
  if (e.base_api != nullptr) {
    const int own = e.base_api->is_own(self, kRGJGetDistMatrix);
    if (own < 0) return Ref();
    if (own) return Ref(e.base_api->get_dist_matrix(self, 1, 1));
  }
  return call_method(self, "get_dist_matrix", {}, {{"scaled", Py_True}, {"inverted", Py_True}});
}

// The top-left 2 x 2 block of a (k, k) metric, k >= 2; false (no error set)
// when the matrix is not one, so the caller can let the kernel report it.
inline bool metric2_of(PyObject* metric, kernels::Metric2* out) {
  Ref m = np::as_f64(metric);
  if (!m) {
    PyErr_Clear();
    return false;
  }
  PyArrayObject* a = np::arr(m);
  if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 0) < 2 || PyArray_DIM(a, 1) != PyArray_DIM(a, 0))
    return false;
  const double* d = np::f64_data(m.get());
  const npy_intp k = PyArray_DIM(a, 1);
  *out = kernels::Metric2{d[0], d[1], d[k], d[k + 1]};
  return true;
}

// A C-contiguous float64 array of `nd` dimensions ((rows, 2) or (rows,)),
// as the fast paths read them; anything else goes to the kernel functions,
// which report it.
inline bool is_f64_rows(PyObject* obj, int nd) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = np::arr(obj);
  return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
         PyArray_ISNOTSWAPPED(a) && PyArray_NDIM(a) == nd && (nd == 1 || PyArray_DIM(a, 1) == 2);
}

// kernels.<name>(*args) through the module's `kernels` global.
inline Ref call_kernel(const Extension& e, const char* name, std::initializer_list<PyObject*> args) {
  Ref kernels = lookup_global(e.globals, "kernels");
  if (!kernels) return kernels;
  Ref fn = getattr(kernels.get(), name);
  if (!fn) return fn;
  return call(fn.get(), args);
}

// ------------------------------------------------------------ segment model

// Own fields 0, 1 and 2 of both modules: the segment model in the line
// strings' shapes, _p1 and _v (n, 2) and _v_dot_v (n,).
struct SegmentModel {
  Ref p1, v, vdv;
};

inline SegmentModel read_segments(const Extension& e, PyObject* self) {
  return {read_slot(self, own_slot(e, self, 0)), read_slot(self, own_slot(e, self, 1)),
          read_slot(self, own_slot(e, self, 2))};
}

// Segment arrays for n segments: p1, v as given, v.v with 0 read as 1.0.
struct SegmentArrays {
  Ref p1, v, vdv;
  bool make(npy_intp n) {
    p1 = np::empty_f64({n, 2});
    v = np::empty_f64({n, 2});
    vdv = np::empty_f64({n});
    return p1 && v && vdv;
  }
  void store(const Extension& e, PyObject* self) const {
    write_slot(self, own_slot(e, self, 0), p1.get());
    write_slot(self, own_slot(e, self, 1), v.get());
    write_slot(self, own_slot(e, self, 2), vdv.get());
  }
};

// Per point, the vector from its nearest point on the segments under the
// geometry's metric: the kernel's answer, computed by its core directly on
// the fast path.
inline Ref nearest_vectors(const Extension& e, PyObject* self, PyObject* points, bool fast,
                           const SegmentModel& s) {
  Ref metric = dist_matrix(e, self);
  if (!metric) return metric;
  kernels::Metric2 M;
  const bool fits = fast && is_f64_rows(s.p1.get(), 2) && is_f64_rows(s.v.get(), 2) &&
                    is_f64_rows(s.vdv.get(), 1) &&
                    PyArray_DIM(np::arr(s.v), 0) == PyArray_DIM(np::arr(s.p1), 0) &&
                    PyArray_DIM(np::arr(s.vdv), 0) == PyArray_DIM(np::arr(s.p1), 0) &&
                    metric2_of(metric.get(), &M);
  if (!fits)
    return call_kernel(e, "segment_repulsion_vectors",
                       {points, s.p1.get(), s.v.get(), s.vdv.get(), metric.get()});
  const npy_intp m = PyArray_DIM(np::arr(points), 0);
  const auto n = static_cast<std::size_t>(PyArray_DIM(np::arr(s.p1), 0));
  Ref out = np::empty_f64({m, 2});
  if (!out) return out;
  const double* xd = np::f64_data(points);
  const double* pd = np::f64_data(s.p1.get());
  const double* vd = np::f64_data(s.v.get());
  double* od = np::f64_data(out.get());
  Py_BEGIN_ALLOW_THREADS
  kernels::segment_repulsion_vectors(xd, static_cast<std::size_t>(m), pd, vd, n, M, od);
  Py_END_ALLOW_THREADS
  return out;
}

// Per segment and point, the Euclidean vector from the segment's nearest
// point, segment-major: row i * m + j for segment i and point j.
inline Ref all_segment_rows(PyObject* points, const SegmentModel& s) {
  Ref p1 = np::as_f64(s.p1.get());
  if (!p1) return p1;
  Ref v = np::as_f64(s.v.get());
  if (!v) return v;
  Ref vdv = np::as_f64(s.vdv.get());
  if (!vdv) return vdv;
  const npy_intp n = PyArray_NDIM(np::arr(p1)) == 2 ? PyArray_DIM(np::arr(p1), 0) : -1;
  if (n < 0 || PyArray_DIM(np::arr(p1), 1) != 2 || PyArray_NDIM(np::arr(v)) != 2 ||
      PyArray_DIM(np::arr(v), 0) != n || PyArray_DIM(np::arr(v), 1) != 2 ||
      PyArray_NDIM(np::arr(vdv)) != 1 || PyArray_DIM(np::arr(vdv), 0) != n) {
    Ref s1 = shape_of(p1.get()), s2 = shape_of(v.get()), s3 = shape_of(vdv.get());
    if (s1 && s2 && s3)
      PyErr_Format(PyExc_ValueError,
                   "the segment model does not fit together: _p1 %R, _v %R, _v_dot_v %R "
                   "(expected (n, 2), (n, 2), (n,))",
                   s1.get(), s2.get(), s3.get());
    return Ref();
  }
  const npy_intp m = PyArray_DIM(np::arr(points), 0);
  Ref out = np::empty_f64({n * m, 2});
  if (!out) return out;
  linestring::core::all_segment_vectors(np::f64_data(points), static_cast<std::size_t>(m),
                                        np::f64_data(p1.get()), np::f64_data(v.get()),
                                        np::f64_data(vdv.get()), static_cast<std::size_t>(n),
                                        np::f64_data(out.get()));
  return out;
}

// ------------------------------------------------------------ pickling

// One state entry: an own field by index, or a base field.
struct StateEntry {
  int own;  // -1: the base field below
  PyObject* RGJGeometryObject::* field;
};

// The stored form: (reconstructor, (type, checksum, None), state), with state
// the fields in the layout's order plus, when it is non-empty, the instance
// dictionary. The reconstructor refuses any other checksum.
struct PickleLayout {
  long checksum;
  const char* fields;  // the field list the checksum stands for
  const char* reconstructor;
  std::initializer_list<StateEntry> entries;
};

inline PyObject** entry_slot(const Extension& e, PyObject* self, const StateEntry& s) {
  return s.own >= 0 ? own_slot(e, self, static_cast<std::size_t>(s.own)) : &(base_of(self)->*(s.field));
}

inline PyObject* reduce(const Extension& e, const PickleLayout& layout, PyObject* self,
                        Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("__reduce__", nargs, kwnames)) return nullptr;
  const auto n = static_cast<Py_ssize_t>(layout.entries.size());
  PyObject* dict = nullptr;
  if (PyObject_GetOptionalAttrString(self, "__dict__", &dict) < 0) return nullptr;
  Ref owned_dict(dict);
  int keep_dict = 0;
  if (dict != nullptr && dict != Py_None) {
    keep_dict = PyObject_IsTrue(dict);
    if (keep_dict < 0) return nullptr;
  }
  Ref state(PyTuple_New(n + keep_dict));
  if (!state) return nullptr;
  Py_BEGIN_CRITICAL_SECTION(self);
  Py_ssize_t i = 0;
  for (const StateEntry& s : layout.entries)
    PyTuple_SET_ITEM(state.get(), i++, Py_NewRef(*entry_slot(e, self, s)));
  Py_END_CRITICAL_SECTION();
  if (keep_dict) PyTuple_SET_ITEM(state.get(), n, owned_dict.release());
  Ref reconstructor = lookup_global(e.globals, layout.reconstructor);
  if (!reconstructor) return nullptr;
  Ref args(Py_BuildValue("(OlO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), layout.checksum,
                         Py_None));
  if (!args) return nullptr;
  return PyTuple_Pack(3, reconstructor.get(), args.get(), state.get());
}

inline PyObject* setstate(const Extension& e, const PickleLayout& layout, PyObject* self,
                          PyObject* state) {
  const auto n = static_cast<Py_ssize_t>(layout.entries.size());
  if (!PyTuple_Check(state) || (PyTuple_GET_SIZE(state) != n && PyTuple_GET_SIZE(state) != n + 1)) {
    PyErr_Format(PyExc_TypeError, "%.200s state must be a tuple of %zd or %zd items, got %.200s",
                 Py_TYPE(self)->tp_name, n, n + 1, Py_TYPE(state)->tp_name);
    return nullptr;
  }
  if (PyTuple_GET_SIZE(state) > n) {
    PyObject* extra = PyTuple_GET_ITEM(state, n);
    if (!PyDict_Check(extra)) {
      PyErr_SetString(PyExc_TypeError, "the last item of the state must be a dict");
      return nullptr;
    }
    Ref dict = getattr(self, "__dict__");
    if (!dict || PyDict_Update(dict.get(), extra) < 0) return nullptr;
  }
  Py_ssize_t i = 0;
  for (const StateEntry& s : layout.entries)
    write_slot(self, entry_slot(e, self, s), PyTuple_GET_ITEM(state, i++));
  return new_none();
}

// reconstructor(type, checksum, state=None): a new object of `type` (a
// subclass of `root`) made without its initialiser, then given `state`.
inline PyObject* reconstruct(const Extension& e, const PickleLayout& layout, PyTypeObject* root,
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(Signature{layout.reconstructor, {"type", "checksum", "state"}, 2}, args, nargs,
                  kwnames, a))
    return nullptr;
  const long checksum = PyLong_AsLong(a[1]);
  if (checksum == -1 && PyErr_Occurred()) return nullptr;
  if (checksum != layout.checksum) {
    Ref pickle(PyImport_ImportModule("pickle"));
    if (!pickle) return nullptr;
    Ref error = getattr(pickle.get(), "PickleError");
    if (!error) return nullptr;
    PyErr_Format(error.get(), "Incompatible checksums (0x%lx vs 0x%lx = (%s))", checksum,
                 layout.checksum, layout.fields);
    return nullptr;
  }
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(a[0]), root)) {
    PyErr_Format(PyExc_TypeError, "%s() needs a subclass of %.200s, got %R", layout.reconstructor,
                 root->tp_name, a[0]);
    return nullptr;
  }
  Ref obj = call_method(reinterpret_cast<PyObject*>(root), "__new__", {a[0]});
  if (!obj) return nullptr;
  if (!PyObject_TypeCheck(obj.get(), root)) {
    PyErr_Format(PyExc_TypeError, "%.200s.__new__ returned %.200s", root->tp_name,
                 Py_TYPE(obj.get())->tp_name);
    return nullptr;
  }
  if (a[2] != nullptr && a[2] != Py_None && !Ref(setstate(e, layout, obj.get(), a[2])))
    return nullptr;
  return obj.release();
}

// The pickling methods and the module's reconstructor, bound to a layout.
template <Extension& E, const PickleLayout& L>
PyObject* reduce_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return reduce(E, L, self, nargs, kwnames);
}

template <Extension& E, const PickleLayout& L>
PyObject* setstate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(Signature{"__setstate__", {"state"}, 1}, args, nargs, kwnames, a)) return nullptr;
  return setstate(E, L, self, a[0]);
}

template <Extension& E, const PickleLayout& L>
PyObject* reconstructor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return reconstruct(E, L, E.root, args, nargs, kwnames);
}

}  // namespace vesk::geometry::ext
