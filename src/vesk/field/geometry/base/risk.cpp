// Initialiser and methods of RGJGeometry: the binding between Python objects
// and the numeric cores of geometry_core.h. Methods reach repulsion_vector
// and get_dist_matrix through attribute lookup on the instance, so that
// subclasses supply or override them; get_dist_matrix is read natively while
// it is still the class's own.
#include "native/args.h"
#include "native/messages.h"
#include "native/numpy.h"
#include "vesk/field/geometry/base/base_internal.h"
#include "vesk/field/geometry/base/docs.h"
#include "vesk/field/geometry/base/geometry_core.h"
#include "vesk/field/geometry/base/rgj_capi.h"

#include <new>
#include <vector>

namespace vesk::geometry {
namespace {

using core::Mat2;
using np::arr;

// Used for values that get stored on the instance. ENSURECOPY makes the result a fresh array, so
// stored coordinates and repulsion never share memory with the caller's array. FORCECAST lets
// integer, boolean and object input become float64 without a casting error.
constexpr int kCopyFlags =
    NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST;
// Used for values that are only read during one call, such as query points, matrices and the bbox,
// so an array that already fits is used as it is and nothing is copied.
constexpr int kViewFlags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;

// Interned names, set by prepare_methods.
PyObject* s_repulsion_vector = nullptr;
// Each of these holds a reference created once by prepare_methods. The attribute lookups and
// vectorcalls below use them instead of building strings on every call.
PyObject* s_get_dist_matrix = nullptr;
PyObject* s_rgj_type_attr = nullptr;
// The kwnames tuple for a vectorcall: the last stack entry is passed under this keyword and is not
// counted in nargs.
PyObject* kw_min_dist_select = nullptr;  // ("min_dist_select",)
// Names the last two stack entries as the scaled and inverted keywords when dist_matrix calls an
// overriding get_dist_matrix.
PyObject* kw_scaled_inverted = nullptr;  // ("scaled", "inverted")

// ---------------------------------------------------------------- errors

// Replaces the current exception by a ValueError with `text`, the original
// becoming its cause.
void value_error_from_current(const char* text) {
  // Takes ownership of the pending exception and clears it, so PyErr_Format below can raise the
  // new one. cause is null when nothing was pending.
  PyObject* cause = PyErr_GetRaisedException();
  // %S formats str(cause), so the message carries numpy's own text, for example "coordinates must
  // be numbers (could not convert ...)".
  PyErr_Format(PyExc_ValueError, "%s (%S)", text, cause ? cause : Py_None);
  // Takes the new ValueError back out so the cause can be attached before it is raised again.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc != nullptr && cause != nullptr) {
    // PyException_SetCause takes over the reference to cause, which is why cause is released only
    // on the other branch.
    PyException_SetCause(exc, cause);  // steals cause
  } else {
    Py_XDECREF(cause);
  }
  PyErr_SetRaisedException(exc);
}

// Only these two exception types are relabelled by the callers. MemoryError and anything else from
// numpy passes through unchanged.
bool conversion_error() {
  return PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError);
}

// Builds a Python tuple of the array's dimensions, used only in error messages. For example, an
// array of shape (3, 4) gives (3, 4). It returns an empty Ref with an exception set if building
// the tuple fails.
Ref shape_of(PyObject* a) {
  const int nd = PyArray_NDIM(arr(a));
  Ref shape(PyTuple_New(nd));
  if (!shape) return shape;
  for (int i = 0; i < nd; ++i) {
    PyObject* d = PyLong_FromSsize_t(PyArray_DIM(arr(a), i));
    // Returning here drops shape, which also releases the items already set in the tuple.
    if (d == nullptr) return Ref();
    PyTuple_SET_ITEM(shape.get(), i, d);
  }
  return shape;
}

// ValueError "<text>, got shape (...)".
void shape_error(const char* text, PyObject* a) {
  // If the tuple cannot be built, the error from that failure stays set instead, so callers can
  // still return nullptr.
  Ref shape = shape_of(a);
  if (shape) PyErr_Format(PyExc_ValueError, "%s, got shape %R", text, shape.get());
}

// ---------------------------------------------------------------- conversions

// A readable float64 C-contiguous view of obj, without a numpy call when obj
// already is one (the usual case, once per query group).
Ref f64_view(PyObject* obj) {
  // Fast path: a float64 array that is C-contiguous, aligned and in native byte order is returned
  // as it is. A byte-swapped array is sent to numpy instead, because the core routines read raw
  // doubles.
  if (PyArray_Check(obj) && PyArray_TYPE(arr(obj)) == NPY_DOUBLE &&
      PyArray_ISCARRAY_RO(arr(obj)) && PyArray_ISNOTSWAPPED(arr(obj)))
    return Ref::borrow(obj);
  // Lists, scalars, other dtypes and strided slices go through numpy. The result may be a view or
  // a new array.
  return Ref(PyArray_FROMANY(obj, NPY_DOUBLE, 0, 0, kViewFlags));
}

// A new C-contiguous float64 copy of anything numeric; ValueError naming
// `what` for anything else (text, complex numbers, objects without a float).
Ref numeric_copy(PyObject* obj, const char* what) {
  // None is rejected with its own message before numpy sees it.
  if (obj == Py_None) {
    PyErr_Format(PyExc_ValueError, msg::kNumbersNotNone, what);
    return Ref();
  }
  // The value is first converted with its natural dtype, so its kind can be checked before the
  // forced cast to float64 runs.
  Ref any(PyArray_FROM_O(obj));
  if (!any) {
    if (conversion_error()) {
      Ref text(PyUnicode_FromFormat(msg::kNotNumbers, what));
      if (text) value_error_from_current(PyUnicode_AsUTF8(text.get()));
    }
    return Ref();
  }
  PyArray_Descr* descr = PyArray_DESCR(arr(any));
  // Only bool ('b'), signed ('i'), unsigned ('u') and float ('f') kinds, and object arrays, go on
  // to the forced cast. Complex, string, datetime and other kinds are refused here, instead of
  // being left to FORCECAST.
  switch (descr->kind) {
    case 'b':
    case 'i':
    case 'u':
    case 'f':
    // In an object array each element is converted during the copy below. A list mixing numbers
    // and non-numeric objects therefore fails there and gets the "must be numbers" message.
    case 'O':
      break;
    default:
      PyErr_Format(PyExc_ValueError, msg::kNumbersDtype, what,
                   reinterpret_cast<PyObject*>(descr));
      return Ref();
  }
  Ref copy(PyArray_FROMANY(any.get(), NPY_DOUBLE, 0, 0, kCopyFlags));
  // Only conversion errors get the module's message, with numpy's error kept as the cause.
  if (!copy && conversion_error()) {
    Ref text(PyUnicode_FromFormat("%s must be numbers", what));
    if (text) value_error_from_current(PyUnicode_AsUTF8(text.get()));
  }
  return copy;
}

// Coordinates: a new float64 (k, 2) array, k >= 1, all finite; *box gets
// their bounding box.
Ref convert_coordinates(PyObject* obj, core::Box* box) {
  // A fresh copy, so the stored coordinates never change when the caller's array changes.
  Ref a = numeric_copy(obj, "coordinates");
  if (!a) return a;
  // Emptiness is checked before shape, so [] and an array of shape (0, 2) both give the no-vertex
  // message and not a shape error.
  if (np::size(a.get()) == 0) {
    PyErr_Format(PyExc_ValueError, msg::kNoVertex, "coordinates");
    return Ref();
  }
  // Exactly two dimensions with two columns. A single pair of shape (2,) is rejected here, unlike
  // query points in to_points.
  if (PyArray_NDIM(arr(a)) != 2 || PyArray_DIM(arr(a), 1) != 2) {
    shape_error("coordinates must be rows of two numbers (x, y)", a.get());
    return Ref();
  }
  const auto k = static_cast<std::size_t>(PyArray_DIM(arr(a), 0));
  const double* data = np::f64_data(a.get());
  // 2 * k values are checked, so one NaN or infinity in any x or y rejects the whole input.
  if (!core::all_finite(data, 2 * k)) {
    PyErr_Format(PyExc_ValueError, msg::kNotFinite, "coordinates");
    return Ref();
  }
  *box = core::bounding_box(data, k);
  return a;
}

// Lays the box out as [[min_x, min_y], [max_x, max_y]]. This is the group of four values that
// native_in_bbox reads back.
Ref box_array(const core::Box& b) {
  Ref out = np::empty_f64({2, 2});
  if (!out) return out;
  double* d = np::f64_data(out.get());
  d[0] = b.min_x;
  d[1] = b.min_y;
  d[2] = b.max_x;
  d[3] = b.max_y;
  return out;
}

// An n x n float64 identity matrix. Filling the diagonal uses stride n + 1: for n = 3 it sets
// indices 0, 4 and 8.
Ref identity(npy_intp n) {
  Ref out = np::zeros_f64({n, n});
  if (!out) return out;
  double* d = np::f64_data(out.get());
  for (npy_intp i = 0; i < n; ++i) d[i * n + i] = 1.0;
  return out;
}

// Owns the four arrays that build_repulsion fills. They are stored together, so the matrices on an
// instance always come from one build.
struct RepulsionModel {
  Ref repulsion, inv_repulsion, eye_repulsion, grad_matrix;
};

// The four matrices of a repulsion: `given` (None for the identity of size
// dim), checked to be a finite, square, symmetric, positive definite matrix
// of at least 2 x 2.
bool build_repulsion(PyObject* given, npy_intp dim, RepulsionModel* out) {
  // n starts as the requested size. A given matrix replaces it with its own size, so dim matters
  // only when no matrix is given.
  npy_intp n = dim;
  // nullptr means the argument was omitted and None means it was passed explicitly. Both give
  // identity matrices of size dim, whose inverse is the identity again.
  if (given == nullptr || given == Py_None) {
    out->repulsion = identity(n);
    out->inv_repulsion = identity(n);
    if (!out->repulsion || !out->inv_repulsion) return false;
  } else {
    Ref r = numeric_copy(given, "repulsion");
    if (!r) return false;
    // Shapes such as (3, 2), (1, 1) or a flat vector are rejected, so the matrix is always square
    // and at least 2 x 2.
    if (PyArray_NDIM(arr(r)) != 2 || PyArray_DIM(arr(r), 0) != PyArray_DIM(arr(r), 1) ||
        PyArray_DIM(arr(r), 0) < 2) {
      shape_error("repulsion must be a square matrix of at least 2 x 2", r.get());
      return false;
    }
    n = PyArray_DIM(arr(r), 0);
    const auto un = static_cast<std::size_t>(n);
    const double* rd = np::f64_data(r.get());
    if (!core::all_finite(rd, un * un)) {
      PyErr_Format(PyExc_ValueError, msg::kNotFinite, "repulsion");
      return false;
    }
    // The symmetry check uses a tolerance of 1e-10 and runs before the inversion.
    if (!core::is_symmetric(rd, un, 1e-10)) {
      PyErr_SetString(PyExc_ValueError, "repulsion must be a symmetric matrix");
      return false;
    }
    Ref inv = np::empty_f64({n, n});
    if (!inv) return false;
    bool positive;
    // spd_inverse may allocate. std::bad_alloc is turned into a Python MemoryError here instead of
    // escaping through the C API.
    try {
      positive = core::spd_inverse(rd, un, np::f64_data(inv.get()));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
    // A false result from spd_inverse means the matrix is not positive definite, for example [[1,
    // 2], [2, 1]].
    if (!positive) {
      PyErr_SetString(PyExc_ValueError, "repulsion must be positive definite");
      return false;
    }
    // The arrays are moved into out only after every check, so a failed call leaves these two
    // fields of out empty.
    out->repulsion = std::move(r);
    out->inv_repulsion = std::move(inv);
  }
  // Has the same size as the repulsion, so get_dist_matrix(scaled=False) returns a matrix of
  // matching dimensions.
  out->eye_repulsion = identity(n);
  out->grad_matrix = np::empty_f64({n, n});
  if (!out->eye_repulsion || !out->grad_matrix) return false;
  const double* m = np::f64_data(out->inv_repulsion.get());
  double* g = np::f64_data(out->grad_matrix.get());
  // grad_matrix = inv_repulsion + inv_repulsionᵀ. With the default identity it is 2I. With
  // inv_repulsion = [[0.5, 0], [0, 0.25]] it is [[1, 0], [0, 0.5]].
  for (npy_intp i = 0; i < n; ++i)
    for (npy_intp j = 0; j < n; ++j) g[i * n + j] = m[i * n + j] + m[j * n + i];
  return true;
}

// Query points: a float64 (m, 2) array; a single pair becomes one row.
Ref to_points(PyObject* x) {
  // A view and not a copy, because query points are only read.
  Ref a = f64_view(x);
  if (!a) return a;
  // A single pair becomes one row. For example, (3.0, 4.0) of shape (2,) becomes [[3.0, 4.0]] of
  // shape (1, 2).
  if (PyArray_NDIM(arr(a)) == 1 && PyArray_DIM(arr(a), 0) == 2) {
    npy_intp dims[2] = {1, 2};
    PyArray_Dims shape = {dims, 2};
    return Ref(PyArray_Newshape(arr(a), &shape, NPY_CORDER));
  }
  // Everything else must be (m, 2). Shape (0, 2) passes, so m can be zero further on.
  if (PyArray_NDIM(arr(a)) != 2 || PyArray_DIM(arr(a), 1) != 2) {
    shape_error("points must be rows of two numbers (x, y)", a.get());
    return Ref();
  }
  return a;
}

// Top-left 2 x 2 block of a matrix-like.
bool read_mat2(PyObject* m, const char* what, Mat2* out) {
  // A field that is still None, as __new__ leaves it before __init__ runs, gets a message instead
  // of a numpy error.
  if (m == Py_None) {
    PyErr_Format(PyExc_ValueError, "%s is None: the geometry has no repulsion model", what);
    return false;
  }
  Ref a = f64_view(m);
  if (!a) return false;
  // Matrices larger than 2 x 2, as built with optional_dim > 2, are accepted, and only their
  // top-left block is read.
  if (PyArray_NDIM(arr(a)) != 2 || PyArray_DIM(arr(a), 0) < 2 || PyArray_DIM(arr(a), 1) < 2) {
    Ref text(PyUnicode_FromFormat("%s must be a matrix of at least 2 x 2", what));
    if (text) shape_error(PyUnicode_AsUTF8(text.get()), a.get());
    return false;
  }
  const double* d = np::f64_data(a.get());
  const npy_intp cols = PyArray_DIM(arr(a), 1);
  *out = Mat2{d[0], d[1], d[cols], d[cols + 1]};
  return true;
}

// Reads one field under the object's critical section, the same lock that store_fields and the
// attribute setters take, so the read never falls inside a multi-field store.
Ref read_field(PyObject* self, PyObject* RGJGeometryObject::* field) {
  Ref value;
  Py_BEGIN_CRITICAL_SECTION(self);
  value = Ref::borrow(as_rgj(self)->*field);
  Py_END_CRITICAL_SECTION();
  return value;
}

// One pending store for store_fields. The value is borrowed, and store_fields takes its own
// reference to it.
struct FieldUpdate {
  PyObject* RGJGeometryObject::* field;
  PyObject* value;  // borrowed
};

// Stores several fields at once under the object's lock; the old values are
// released after the lock is dropped (a finaliser may touch the object).
void store_fields(PyObject* self, std::initializer_list<FieldUpdate> updates) {
  // Sized for the largest update here, seven fields in rgj_init and __setstate__.
  PyObject* old[8];
  std::size_t n = 0;
  Py_BEGIN_CRITICAL_SECTION(self);
  for (const FieldUpdate& u : updates) {
    PyObject*& slot = as_rgj(self)->*(u.field);
    old[n++] = slot;
    // The new reference is taken while the lock is held, so no reader sees a field pointing at an
    // object without its reference.
    slot = Py_NewRef(u.value);
  }
  Py_END_CRITICAL_SECTION();
  // The old values are released only after all slots are replaced and the lock is dropped, so a
  // finaliser that reads the object sees the new state.
  for (std::size_t i = 0; i < n; ++i) Py_XDECREF(old[i]);
}

// ---------------------------------------------------------------- own-method checks

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// PyMethodDef stores fast-call functions under the PyCFunction type. The cast goes through a
// generic function-pointer type so compilers accept it. is_own compares against the same converted
// pointer.
PyCFunction as_cfunction(FastMethod f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Declared ahead of their definitions because own_methods below refers to them.
PyObject* meth_eval(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* meth_squared_dist(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* meth_gradient(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* meth_contact_point(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* meth_in_bbox(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* meth_get_dist_matrix(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Holds one method of the base type, as used by is_own. interned and descriptor are null until
// prepare_methods fills them.
struct OwnMethod {
  const char* name;
  FastMethod impl;
  PyObject* interned;
  PyObject* descriptor;  // the method descriptor in RGJGeometry's dict
};

// Indexed by RGJMethod.
OwnMethod own_methods[] = {
    {"eval", guarded<meth_eval>, nullptr, nullptr},
    {"squared_dist", guarded<meth_squared_dist>, nullptr, nullptr},
    {"gradient", guarded<meth_gradient>, nullptr, nullptr},
    {"contact_point", guarded<meth_contact_point>, nullptr, nullptr},
    {"in_bbox", guarded<meth_in_bbox>, nullptr, nullptr},
    {"get_dist_matrix", guarded<meth_get_dist_matrix>, nullptr, nullptr},
};

// obj.<method> is the base's implementation bound to obj: no subclass
// override, nothing shadowing it on the instance.
int is_own(PyObject* obj, int method) {
  // method comes from C callers as a plain int, so its range is checked against the table.
  if (method < 0 || method >= static_cast<int>(std::size(own_methods))) {
    PyErr_Format(PyExc_ValueError, "unknown RGJ method %d", method);
    return -1;
  }
  // rgj_type is null until the module has run its exec step. Until then, and for any non-RGJ
  // object, the answer is 0 and not an error.
  if (rgj_type == nullptr || !PyObject_TypeCheck(obj, rgj_type)) return 0;
  const OwnMethod& m = own_methods[method];
  PyTypeObject* type = Py_TYPE(obj);
  // Without an instance dict or a custom attribute hook, the type's MRO
  // decides alone; only the identity of what it finds is compared.
  if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0 &&
      !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT))
    return _PyType_Lookup(type, m.interned) == m.descriptor;
  // With an instance dict or a custom getattro, an attribute may be shadowed, so the method is
  // bound for real. A subclass method written in Python yields a Python bound method, which fails
  // PyCFunction_Check and gives 0.
  Ref bound(PyObject_GetAttr(obj, m.interned));
  // A failing lookup, for example from a custom __getattribute__, is reported as -1 with its
  // exception set.
  if (!bound) return -1;
  // A bound built-in method is a PyCFunction whose self is the instance. Both the C function and
  // the self must match for the answer to be 1.
  return PyCFunction_Check(bound.get()) &&
         PyCFunction_GET_FUNCTION(bound.get()) == as_cfunction(m.impl) &&
         PyCFunction_GET_SELF(bound.get()) == obj;
}

// ---------------------------------------------------------------- risk model

Ref dist_matrix_field(PyObject* self, bool scaled, bool inverted) {
  // scaled=False gives eye_repulsion whatever inverted is. scaled with inverted gives
  // inv_repulsion, and scaled alone gives repulsion.
  if (!scaled) return read_field(self, &RGJGeometryObject::eye_repulsion);
  if (inverted) return read_field(self, &RGJGeometryObject::inv_repulsion);
  return read_field(self, &RGJGeometryObject::repulsion);
}

// self.get_dist_matrix(scaled=..., inverted=...), natively while it is the
// class's own.
Ref dist_matrix(PyObject* self, bool scaled, bool inverted) {
  // When the method is not overridden, the field is read directly and no Python call is made.
  const int own = is_own(self, kRGJGetDistMatrix);
  if (own < 0) return Ref();
  if (own) return dist_matrix_field(self, scaled, inverted);
  // stack[0] is self and counts as the single positional argument. The two booleans are the
  // keyword values named by kw_scaled_inverted.
  PyObject* stack[3] = {self, scaled ? Py_True : Py_False, inverted ? Py_True : Py_False};
  return Ref(PyObject_VectorcallMethod(s_get_dist_matrix, stack, 1, kw_scaled_inverted));
}

bool metric_of(PyObject* self, bool scaled, bool inverted, Mat2* out) {
  Ref m = dist_matrix(self, scaled, inverted);
  // read_mat2 rejects None and matrices smaller than 2 x 2, naming get_dist_matrix() in the
  // message because the value may come from an override.
  return m && read_mat2(m.get(), "get_dist_matrix()", out);
}

// self.repulsion_vector(points) (selecting) or
// self.repulsion_vector(points, min_dist_select=False), as float64 rows of two.
Ref repulsion_rows(PyObject* self, PyObject* points, bool select, npy_intp* rows) {
  // Py_False is passed only when the kwnames tuple is given. In the selecting call nargs is 2, so
  // the third slot is ignored.
  PyObject* stack[3] = {self, points, Py_False};
  // The selecting call passes no keyword, leaving min_dist_select to whatever default the class's
  // repulsion_vector has.
  Ref result(select ? PyObject_VectorcallMethod(s_repulsion_vector, stack, 2, nullptr)
                    : PyObject_VectorcallMethod(s_repulsion_vector, stack, 2, kw_min_dist_select));
  if (!result) return result;
  // The result may be any sequence of numbers. It is converted and only read.
  Ref a = f64_view(result.get());
  if (!a) return a;
  // Only the total count is checked, so shape (3, 2) and a flat array of six values both give rows
  // = 3, while five values are rejected.
  if (np::size(a.get()) % 2 != 0) {
    shape_error("repulsion_vector must return rows of two numbers", a.get());
    return Ref();
  }
  *rows = np::size(a.get()) / 2;
  return a;
}

bool check_rows(npy_intp rows, npy_intp m, bool select) {
  // When selecting there must be one row per point. Otherwise the rows must be a whole multiple of
  // m: for 3 points, 6 rows pass and 7 fail. m == 0 is handled separately so the remainder is
  // never taken by zero.
  if (select ? rows == m : (m == 0 ? rows == 0 : rows % m == 0)) return true;
  PyErr_Format(PyExc_ValueError,
               select ? "repulsion_vector returned %zd rows for %zd points"
                      : "repulsion_vector returned %zd rows, not a multiple of the %zd points",
               static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(m));
  return false;
}

PyObject* native_squared_dist(PyObject* self, PyObject* x, int scaled, int inverted) {
  Ref points = to_points(x);
  if (!points) return nullptr;
  npy_intp rows = 0;
  // Always the selecting form, so the result has exactly one value per point.
  Ref d = repulsion_rows(self, points.get(), true, &rows);
  if (!d || !check_rows(rows, PyArray_DIM(arr(points), 0), true)) return nullptr;
  Mat2 g;
  // The metric comes from get_dist_matrix, native or overridden, and is read only after
  // repulsion_vector has succeeded.
  if (!metric_of(self, scaled != 0, inverted != 0, &g)) return nullptr;
  Ref out = np::empty_f64({rows});
  if (!out) return nullptr;
  // core::squared_forms fills one value per row from g and that row's vector, writing into out,
  // which has rows entries.
  core::squared_forms(g, np::f64_data(d.get()), static_cast<std::size_t>(rows),
                      np::f64_data(out.get()));
  return out.release();
}

PyObject* native_eval(PyObject* self, PyObject* x) {
  Ref points = to_points(x);
  if (!points) return nullptr;
  npy_intp rows = 0;
  Ref d = repulsion_rows(self, points.get(), true, &rows);
  if (!d || !check_rows(rows, PyArray_DIM(arr(points), 0), true)) return nullptr;
  Mat2 metric;
  // eval always uses the scaled, inverted matrix, the same one that get_dist_matrix() returns with
  // its default flags.
  if (!metric_of(self, true, true, &metric)) return nullptr;
  Ref out = np::empty_f64({rows});
  if (!out) return nullptr;
  // core::risks writes one value per row, and rows equals the number of points here.
  core::risks(metric, np::f64_data(d.get()), static_cast<std::size_t>(rows),
              np::f64_data(out.get()));
  return out.release();
}

PyObject* native_gradient(PyObject* self, PyObject* x, int min_dist_select) {
  Ref points = to_points(x);
  if (!points) return nullptr;
  const npy_intp m = PyArray_DIM(arr(points), 0);
  npy_intp rows = 0;
  // Without selection, repulsion_vector may give several rows per point. core::gradients receives
  // both counts, and the output keeps one row per point.
  Ref d = repulsion_rows(self, points.get(), min_dist_select != 0, &rows);
  if (!d || !check_rows(rows, m, min_dist_select != 0)) return nullptr;
  Mat2 metric, grad;
  if (!metric_of(self, true, true, &metric)) return nullptr;
  // grad_matrix is read from the field directly and not through get_dist_matrix, so an override of
  // that method does not change it.
  Ref grad_matrix = read_field(self, &RGJGeometryObject::grad_matrix);
  if (!read_mat2(grad_matrix.get(), "grad_matrix", &grad)) return nullptr;
  Ref out = np::empty_f64({m, 2});
  if (!out) return nullptr;
  // With no points, check_rows has already required zero rows, and the empty (0, 2) result is
  // returned without calling the core.
  if (m > 0)
    core::gradients(metric, grad, np::f64_data(d.get()), static_cast<std::size_t>(rows),
                    static_cast<std::size_t>(m), np::f64_data(out.get()));
  return out.release();
}

PyObject* native_contact_point(PyObject* self, PyObject* x, int min_dist_select) {
  Ref points = to_points(x);
  if (!points) return nullptr;
  const npy_intp m = PyArray_DIM(arr(points), 0);
  npy_intp rows = 0;
  Ref d = repulsion_rows(self, points.get(), min_dist_select != 0, &rows);
  if (!d || !check_rows(rows, m, min_dist_select != 0)) return nullptr;
  // Unlike gradient, the output has one row per repulsion row. Without selection that can be
  // several rows per point.
  Ref out = np::empty_f64({rows, 2});
  if (!out) return nullptr;
  if (m > 0)
    core::contact_points(np::f64_data(points.get()), static_cast<std::size_t>(m),
                         np::f64_data(d.get()), static_cast<std::size_t>(rows),
                         np::f64_data(out.get()));
  return out.release();
}

int native_in_bbox(PyObject* self, PyObject* point) {
  // Any shape with exactly two values passes, so both [x, y] and [[x, y]] work.
  Ref p = f64_view(point);
  if (!p) return -1;
  if (np::size(p.get()) != 2) {
    shape_error("point must be two numbers (x, y)", p.get());
    return -1;
  }
  Ref bbox = read_field(self, &RGJGeometryObject::bbox);
  // bbox is None until coordinates have been set, or after the attribute has been deleted.
  if (bbox.get() == Py_None) {
    PyErr_SetString(PyExc_ValueError, "bbox is None: the geometry has no coordinates");
    return -1;
  }
  Ref b = f64_view(bbox.get());
  if (!b) return -1;
  // Any whole number of four-value groups is read as that many boxes in box_array's layout. A
  // stored (2, 2) box is one group.
  if (np::size(b.get()) % 4 != 0) {
    shape_error("bbox must hold pairs of rows (minimum, maximum) of two numbers", b.get());
    return -1;
  }
  const double* xy = np::f64_data(p.get());
  // in_any_box gets the number of boxes and the point. Its result becomes the 1 or 0 returned
  // here.
  return core::in_any_box(np::f64_data(b.get()), static_cast<std::size_t>(np::size(b.get()) / 4),
                          xy[0], xy[1]);
}

PyObject* native_get_dist_matrix(PyObject* self, int scaled, int inverted) {
  // No check is made: a field that is still None is returned as None.
  return dist_matrix_field(self, scaled != 0, inverted != 0).release();
}

// ---------------------------------------------------------------- methods

const Signature kEvalSig{"eval", {"x"}, 1};
// The listed defaults match the fallbacks given to flag() in the methods below, so the documented
// and the actual defaults agree.
const Signature kSquaredDistSig{"squared_dist", {"x", "scaled", "inverted"}, 1, -1, false,
                                {"True", "True"}};
const Signature kGradientSig{"gradient", {"x", "min_dist_select"}, 1, -1, false, {"True"}};
const Signature kContactPointSig{"contact_point", {"x", "min_dist_select"}, 1, -1, false,
                                 {"True"}};
const Signature kInBboxSig{"in_bbox", {"point"}, 1};
const Signature kGetDistMatrixSig{"get_dist_matrix", {"scaled", "inverted"}, 0, -1, false,
                                  {"True", "True"}};
const Signature kRepulsionVectorSig{"repulsion_vector", {"x", "min_dist_select"}, 1, -1, true,
                                    {"True"}};
const Signature kSetCoordinatesSig{"set_coordinates", {"new_coords"}, 1};
const Signature kSetRepulsionSig{"set_repulsion", {"repulsion"}, 1};
const Signature kSetStateSig{"__setstate__", {"state"}, 1};

// Truth value of an optional flag; -1 with an exception set.
int flag(PyObject* given, bool fallback) { return given ? PyObject_IsTrue(given) : fallback; }

PyObject* meth_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kEvalSig, args, nargs, kwnames, a)) return nullptr;
  return native_eval(self, a[0]);
}

PyObject* meth_squared_dist(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kSquaredDistSig, args, nargs, kwnames,
                  a))
    return nullptr;
  // Any object's truth value is used, so scaled=0 means False. An object whose __bool__ raises
  // makes the method fail.
  const int scaled = flag(a[1], true);
  if (scaled < 0) return nullptr;
  const int inverted = flag(a[2], true);
  if (inverted < 0) return nullptr;
  return native_squared_dist(self, a[0], scaled, inverted);
}

PyObject* meth_gradient(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kGradientSig, args, nargs, kwnames, a))
    return nullptr;
  // An omitted min_dist_select counts as True, which is the selecting form with one row per point.
  const int select = flag(a[1], true);
  if (select < 0) return nullptr;
  return native_gradient(self, a[0], select);
}

PyObject* meth_contact_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kContactPointSig, args, nargs, kwnames,
                  a))
    return nullptr;
  const int select = flag(a[1], true);
  if (select < 0) return nullptr;
  return native_contact_point(self, a[0], select);
}

PyObject* meth_in_bbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kInBboxSig, args, nargs, kwnames, a)) return nullptr;
  const int inside = native_in_bbox(self, a[0]);
  if (inside < 0) return nullptr;
  // The int from native_in_bbox becomes a Python bool.
  return new_bool(inside != 0);
}

PyObject* meth_get_dist_matrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kGetDistMatrixSig, args, nargs, kwnames,
                  a))
    return nullptr;
  // Both flags default to True, which gives the inverse repulsion.
  const int scaled = flag(a[0], true);
  if (scaled < 0) return nullptr;
  const int inverted = flag(a[1], true);
  if (inverted < 0) return nullptr;
  return native_get_dist_matrix(self, scaled, inverted);
}

// The base class only checks the arguments and raises. extra takes the additional keywords this
// signature allows, so a bad call fails on its arguments first.
PyObject* meth_repulsion_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  PyObject* a[2];
  Ref extra;
  if (!parse_args(kRepulsionVectorSig, args,
                  nargs, kwnames, a, &extra))
    return nullptr;
  // %.200s cuts a very long type name in the message.
  PyErr_Format(PyExc_NotImplementedError,
               "%.200s does not define repulsion_vector; geometry classes supply it",
               Py_TYPE(self)->tp_name);
  return nullptr;
}

PyObject* meth_set_coordinates(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kSetCoordinatesSig, args, nargs, kwnames, a))
    return nullptr;
  core::Box box;
  // Both coordinates and bbox are rebuilt before anything is stored, so a rejected input leaves
  // both fields as they were.
  Ref coords = convert_coordinates(a[0], &box);
  if (!coords) return nullptr;
  Ref bbox = box_array(box);
  if (!bbox) return nullptr;
  store_fields(self, {{&RGJGeometryObject::coordinates, coords.get()},
                      {&RGJGeometryObject::bbox, bbox.get()}});
  return new_none();
}

// The four matrices are replaced under one lock, so no reader sees a repulsion of one size next to
// a grad_matrix of another.
void store_repulsion(PyObject* self, const RepulsionModel& r) {
  store_fields(self, {{&RGJGeometryObject::repulsion, r.repulsion.get()},
                      {&RGJGeometryObject::inv_repulsion, r.inv_repulsion.get()},
                      {&RGJGeometryObject::eye_repulsion, r.eye_repulsion.get()},
                      {&RGJGeometryObject::grad_matrix, r.grad_matrix.get()}});
}

PyObject* meth_set_repulsion(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kSetRepulsionSig, args, nargs, kwnames, a))
    return nullptr;
  // None is refused here, whereas in __init__ it means the identity.
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_ValueError, "repulsion must be a square matrix, not None");
    return nullptr;
  }
  RepulsionModel model;
  // The given matrix's own size decides n for every matrix in the model.
  if (!build_repulsion(a[0], 2, &model)) return nullptr;
  store_repulsion(self, model);
  return new_none();
}

// Arrays (and lists or tuples of them) as nested lists; anything else as is.
Ref nested_lists(PyObject* obj) {
  // numpy arrays become nested lists through tolist.
  if (PyArray_Check(obj)) return Ref(PyArray_ToList(arr(obj)));
  // Numbers, None and other objects are returned as they are.
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) return Ref::borrow(obj);
  // Tuples become lists as well. The items are taken from a copy, so a list changed during
  // recursion cannot shift them.
  Ref items(PySequence_List(obj));  // a snapshot: the list may change meanwhile
  if (!items) return items;
  // A list that holds itself must end in RecursionError, not a stack overflow.
  if (Py_EnterRecursiveCall(" while converting coordinates to lists")) return Ref();
  // The destructor balances Py_EnterRecursiveCall on every return below, including the early error
  // returns.
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  Ref out(PyList_New(n));
  if (!out) return out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = nested_lists(PyList_GET_ITEM(items.get(), i));
    if (!item) return item;
    PyList_SET_ITEM(out.get(), i, item.release());
  }
  return out;
}

// Builds {"type": "Feature", "geometry": {"type": RGJType, "coordinates": ...}, "properties": ...,
// "repulsion": ...}.
PyObject* meth_to_rgeojson(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                           PyObject* kwnames) {
  if (!parse_no_args("toRGeoJSON", nargs, kwnames)) return nullptr;
  Ref coordinates, properties, repulsion;
  // All three fields are read under one lock, so they come from the same state of the object.
  Py_BEGIN_CRITICAL_SECTION(self);
  coordinates = Ref::borrow(as_rgj(self)->coordinates);
  properties = Ref::borrow(as_rgj(self)->properties);
  repulsion = Ref::borrow(as_rgj(self)->repulsion);
  Py_END_CRITICAL_SECTION();

  // RGJType is looked up on the class. The two base classes set it to None at module start-up, so
  // for them "type" is None.
  Ref type_name(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), s_rgj_type_attr));
  if (!type_name) return nullptr;
  Ref coordinate_lists = nested_lists(coordinates.get());
  if (!coordinate_lists) return nullptr;
  // A repulsion that is None stays None in the output.
  Ref repulsion_lists = nested_lists(repulsion.get());
  if (!repulsion_lists) return nullptr;

  Ref geometry(PyDict_New());
  if (!geometry || PyDict_SetItemString(geometry.get(), "type", type_name.get()) < 0 ||
      PyDict_SetItemString(geometry.get(), "coordinates", coordinate_lists.get()) < 0)
    return nullptr;
  Ref feature(PyDict_New());
  if (!feature) return nullptr;
  Ref feature_name(PyUnicode_FromString("Feature"));
  // properties goes into the feature as the same object, not as a copy.
  if (!feature_name || PyDict_SetItemString(feature.get(), "type", feature_name.get()) < 0 ||
      PyDict_SetItemString(feature.get(), "geometry", geometry.get()) < 0 ||
      PyDict_SetItemString(feature.get(), "properties", properties.get()) < 0 ||
      PyDict_SetItemString(feature.get(), "repulsion", repulsion_lists.get()) < 0)
    return nullptr;
  return feature.release();
}

// Pickling: the seven fields and the instance dict of a Python subclass
// (None without one). Unpickling calls __new__ without arguments, then
// __setstate__.
constexpr Py_ssize_t kStateSize = 8;

// The state is an 8-tuple: the seven fields in layout order, then a copy of the instance __dict__,
// or None when there is none.
PyObject* meth_getstate(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("__getstate__", nargs, kwnames)) return nullptr;
  Ref dict;
  {
    PyObject* found = nullptr;
    // A missing __dict__ is not an error: found stays null and the last item becomes None.
    if (PyObject_GetOptionalAttrString(self, "__dict__", &found) < 0) return nullptr;
    // The dict is copied so that changes to the instance after pickling do not alter the state.
    dict = found ? Ref(PyDict_Copy(found)) : Ref::borrow(Py_None);
    Py_XDECREF(found);
    if (!dict) return nullptr;
  }
  Ref state(PyTuple_New(kStateSize));
  if (!state) return nullptr;
  // All seven fields are read under one lock, so the state is consistent.
  Py_BEGIN_CRITICAL_SECTION(self);
  RGJGeometryObject* o = as_rgj(self);
  PyObject* fields[7] = {o->coordinates, o->repulsion,  o->inv_repulsion, o->eye_repulsion,
                         o->grad_matrix, o->properties, o->bbox};
  for (Py_ssize_t i = 0; i < 7; ++i) PyTuple_SET_ITEM(state.get(), i, Py_NewRef(fields[i]));
  Py_END_CRITICAL_SECTION();
  // The tuple takes over dict's reference, so it is released from the Ref first.
  PyTuple_SET_ITEM(state.get(), 7, dict.release());
  return state.release();
}

PyObject* meth_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kSetStateSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* state = a[0];
  // Only a tuple of exactly eight items is accepted, matching what __getstate__ produces.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != kStateSize) {
    PyErr_Format(PyExc_TypeError, "%.200s state must be a tuple of %zd items",
                 Py_TYPE(self)->tp_name, kStateSize);
    return nullptr;
  }
  PyObject* dict = PyTuple_GET_ITEM(state, 7);
  // The dict part is restored before any field. If that fails, the fields keep their old values.
  if (dict != Py_None) {
    if (!PyDict_Check(dict)) {
      PyErr_SetString(PyExc_TypeError, "the last item of the state must be a dict or None");
      return nullptr;
    }
    // A state with a dict for an object that has no __dict__ fails here with the lookup's error.
    Ref own(PyObject_GetAttrString(self, "__dict__"));
    if (!own || PyDict_Update(own.get(), dict) < 0) return nullptr;
  }
  // The items are stored as given, with none of the conversion or checks done by __init__,
  // set_coordinates or set_repulsion.
  store_fields(self, {{&RGJGeometryObject::coordinates, PyTuple_GET_ITEM(state, 0)},
                      {&RGJGeometryObject::repulsion, PyTuple_GET_ITEM(state, 1)},
                      {&RGJGeometryObject::inv_repulsion, PyTuple_GET_ITEM(state, 2)},
                      {&RGJGeometryObject::eye_repulsion, PyTuple_GET_ITEM(state, 3)},
                      {&RGJGeometryObject::grad_matrix, PyTuple_GET_ITEM(state, 4)},
                      {&RGJGeometryObject::properties, PyTuple_GET_ITEM(state, 5)},
                      {&RGJGeometryObject::bbox, PyTuple_GET_ITEM(state, 6)}});
  return new_none();
}

// The capsule's table. The two type slots stay null until prepare_methods fills them after the
// types exist.
RGJCApi c_api = {
    kRGJCApiVersion,
    nullptr,
    nullptr,
    guarded<is_own>,
    guarded<native_eval>,
    guarded<native_squared_dist>,
    guarded<native_gradient>,
    guarded<native_contact_point>,
    guarded<native_in_bbox>,
    guarded<native_get_dist_matrix>,
};

}  // namespace

const Signature kInitSig{"__init__", {"coordinates", "repulsion", "properties", "optional_dim"},
                         1, 4, true, {"None", "None", "2"}};

// __init__(coordinates, repulsion=None, properties=None, optional_dim=2, **kwargs):
// everything is converted and checked before any field changes.
int rgj_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  Ref extra;
  // Uses the tuple-and-dict calling convention of tp_init. extra collects the **kwargs that
  // subclasses pass through.
  if (!parse_tuple_args(kInitSig, args, kwargs, a, &extra))
    return -1;
  npy_intp dim = 2;
  // optional_dim goes through __index__, so 3 and numpy integers are accepted, while 2.5 raises
  // TypeError.
  if (a[3] != nullptr) {
    Ref index(PyNumber_Index(a[3]));
    if (!index) return -1;
    const Py_ssize_t value = PyLong_AsSsize_t(index.get());
    // -1 with an error set means the integer did not fit in Py_ssize_t.
    if (value == -1 && PyErr_Occurred()) return -1;
    if (value < 2) {
      PyErr_Format(PyExc_ValueError, "optional_dim must be at least 2, got %zd", value);
      return -1;
    }
    dim = value;
  }
  core::Box box;
  // Coordinates, bbox, repulsion and properties are all built before store_fields, so a failing
  // argument leaves a reused instance unchanged.
  Ref coords = convert_coordinates(a[0], &box);
  if (!coords) return -1;
  Ref bbox = box_array(box);
  if (!bbox) return -1;
  RepulsionModel model;
  if (!build_repulsion(a[1], dim, &model)) return -1;
  // An omitted or None properties gets a new empty dict per instance, so instances never share one
  // default dict.
  Ref properties = (a[2] == nullptr || a[2] == Py_None) ? Ref(PyDict_New()) : Ref::borrow(a[2]);
  if (!properties) return -1;
  // All seven fields are replaced under one lock.
  store_fields(self, {{&RGJGeometryObject::coordinates, coords.get()},
                      {&RGJGeometryObject::repulsion, model.repulsion.get()},
                      {&RGJGeometryObject::inv_repulsion, model.inv_repulsion.get()},
                      {&RGJGeometryObject::eye_repulsion, model.eye_repulsion.get()},
                      {&RGJGeometryObject::grad_matrix, model.grad_matrix.get()},
                      {&RGJGeometryObject::properties, properties.get()},
                      {&RGJGeometryObject::bbox, bbox.get()}});
  return 0;
}

// METH_FASTCALL | METH_KEYWORDS matches the FastMethod signature that every method here has.
#define VESK_METHOD(name, fn, doc) \
  {name, as_cfunction(guarded<fn>), METH_FASTCALL | METH_KEYWORDS, PyDoc_STR(doc)}

// The entries named in own_methods must appear here, because prepare_methods looks up their
// descriptors on the type built from this table.
PyMethodDef rgj_methods[] = {
    VESK_METHOD("set_coordinates", meth_set_coordinates,
                signature_doc(kSetCoordinatesSig, doc::kSetCoordinates)),
    VESK_METHOD("set_repulsion", meth_set_repulsion,
                signature_doc(kSetRepulsionSig, doc::kSetRepulsion)),
    VESK_METHOD("get_dist_matrix", meth_get_dist_matrix,
                signature_doc(kGetDistMatrixSig, doc::kGetDistMatrix)),
    VESK_METHOD("repulsion_vector", meth_repulsion_vector,
                signature_doc(kRepulsionVectorSig, doc::kRepulsionVector)),
    VESK_METHOD("squared_dist", meth_squared_dist,
                signature_doc(kSquaredDistSig, doc::kSquaredDist)),
    VESK_METHOD("eval", meth_eval,
                signature_doc(kEvalSig, doc::kEval)),
    VESK_METHOD("gradient", meth_gradient,
                signature_doc(kGradientSig, doc::kGradient)),
    VESK_METHOD("contact_point", meth_contact_point,
                signature_doc(kContactPointSig, doc::kContactPoint)),
    VESK_METHOD("in_bbox", meth_in_bbox,
                signature_doc(kInBboxSig, doc::kInBbox)),
    VESK_METHOD("toRGeoJSON", meth_to_rgeojson,
                signature_doc(Signature{"toRGeoJSON", {}}, doc::kToRGeoJSON)),
    VESK_METHOD("__getstate__", meth_getstate,
                signature_doc(Signature{"__getstate__", {}}, doc::kGetState)),
    VESK_METHOD("__setstate__", meth_setstate,
                signature_doc(kSetStateSig, doc::kSetState)),
    {nullptr, nullptr, 0, nullptr},
};

#undef VESK_METHOD

// Needs rgj_type and multi_rgj_type to be set already. exec_module assigns them just before
// calling this.
int prepare_methods(PyObject* module) {
  s_repulsion_vector = interned("repulsion_vector");
  if (!s_repulsion_vector) return -1;
  s_get_dist_matrix = interned("get_dist_matrix");
  if (!s_get_dist_matrix) return -1;
  s_rgj_type_attr = interned("RGJType");
  if (!s_rgj_type_attr) return -1;
  // Each descriptor fetched from the type is the one that is_own compares against _PyType_Lookup
  // on an instance's type.
  for (OwnMethod& m : own_methods) {
    m.interned = interned(m.name);
    if (m.interned == nullptr) return -1;
    // Kept for the life of the process, as the type is.
    m.descriptor = PyObject_GetAttr(reinterpret_cast<PyObject*>(rgj_type), m.interned);
    // A failure here means a name in own_methods has no entry in rgj_methods.
    if (m.descriptor == nullptr) return -1;
  }
  // Builds the 1-tuple ("min_dist_select",) used as vectorcall kwnames.
  kw_min_dist_select = Py_BuildValue("(s)", "min_dist_select");
  if (!kw_min_dist_select) return -1;
  kw_scaled_inverted = Py_BuildValue("(ss)", "scaled", "inverted");
  if (!kw_scaled_inverted) return -1;

  // The types are copied into the table before the capsule is published, so importers never see
  // null type pointers.
  c_api.rgj_type = rgj_type;
  c_api.multi_rgj_type = multi_rgj_type;
  // The capsule name is what import_rgj_capi passes to PyCapsule_GetPointer, which fails when the
  // names differ.
  PyObject* capsule = PyCapsule_New(&c_api, kRGJCApiCapsule, nullptr);
  // PyModule_Add takes over the capsule reference even on failure, and reports an error if capsule
  // is null.
  return PyModule_Add(module, "_C_API", capsule);
}

}  // namespace vesk::geometry
