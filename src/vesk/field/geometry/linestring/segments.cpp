// Initialisers, the segment model and the repulsion vectors of the line
// strings. numpy and the kernel module are reached through the module's
// `np` and `kernels` globals at each use, so replacing them takes effect.
#include "native/args.h"
#include "native/messages.h"
#include "native/module.h"
#include "native/numpy.h"
#include "vesk/field/geometry/linestring/linestring_internal.h"
#include "vesk/field/geometry/linestring/segment_math.h"
#include "vesk/field/geometry/base/geometry_core.h"
#include "vesk/field/geometry/base/rgj_capi.h"
#include "vesk/field/kernels/segment_repulsion.h"

#include <algorithm>
#include <new>
#include <vector>

namespace vesk::linestring {
namespace {

using geometry::RGJGeometryObject;
using np::arr;

PyObject* s_build_segments = nullptr;
PyObject* s_get_dist_matrix = nullptr;
PyObject* s_segment_repulsion_vectors = nullptr;
// Passed as the kwnames of the vectorcall in dist_matrix, so the last two stack entries there are
// named scaled and inverted.
PyObject* kw_scaled_inverted = nullptr;  // ("scaled", "inverted")

// What the module found at start-up. The selecting mode skips the Python
// calls while the globals still hold these objects and the geometry's
// get_dist_matrix is the base's own: the answer is the same.
struct StartUp {
  // Set once by prepare_segments. fast_path_open compares the live globals against these by
  // identity on every repulsion_vector call.
  PyObject* numpy = nullptr;
  PyObject* kernels = nullptr;
  // Null when the kernels global or this attribute was absent at start-up, which keeps the fast
  // path closed for good.
  PyObject* kernel = nullptr;                  // kernels.segment_repulsion_vectors
  const geometry::RGJCApi* base_api = nullptr;  // absent when the base has no capsule
} start_up;

Ref global(const char* name) { return lookup_global(state.globals, name); }

Ref np_attr(const char* name) {
  Ref np = global("np");
  if (!np) return np;
  return getattr(np.get(), name);
}

// Result of a method that returns None.
PyObject* done(const Ref& result) { return result ? new_none() : nullptr; }

// For a non-array it returns the repr of the type instead, so an error message shows for example
// <class 'list'> where a shape would be.
Ref shape_of(PyObject* obj) {
  if (!PyArray_Check(obj)) return Ref(PyObject_Repr(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  PyArrayObject* a = arr(obj);
  Ref shape(PyTuple_New(PyArray_NDIM(a)));
  if (!shape) return shape;
  for (int i = 0; i < PyArray_NDIM(a); ++i) {
    PyObject* d = PyLong_FromSsize_t(PyArray_DIM(a, i));
    if (d == nullptr) return Ref();
    PyTuple_SET_ITEM(shape.get(), i, d);
  }
  return shape;
}

// ------------------------------------------------------------ segment model

// obj[start:stop] with the error of an object that cannot be sliced.
Ref get_slice(PyObject* obj, Py_ssize_t start, bool has_start, Py_ssize_t stop, bool has_stop) {
  PyMappingMethods* mp = Py_TYPE(obj)->tp_as_mapping;
  // Checking for a subscript slot first gives a non-sliceable object the kUnsliceable TypeError
  // rather than the generic error from PyObject_GetItem.
  if (mp == nullptr || mp->mp_subscript == nullptr) {
    PyErr_Format(PyExc_TypeError, msg::kUnsliceable, Py_TYPE(obj)->tp_name);
    return Ref();
  }
  // A false has_start or has_stop puts None into the slice; get_slice(c, 0, false, -1, true) is
  // c[:-1] and get_slice(c, 1, true, 0, false) is c[1:].
  Ref lo(has_start ? PyLong_FromSsize_t(start) : Py_NewRef(Py_None));
  if (!lo) return Ref();
  Ref hi(has_stop ? PyLong_FromSsize_t(stop) : Py_NewRef(Py_None));
  if (!hi) return Ref();
  Ref slice(PySlice_New(lo.get(), hi.get(), nullptr));
  if (!slice) return slice;
  return Ref(PyObject_GetItem(obj, slice.get()));
}

// pair[:, column]
Ref column_of(PyObject* pair, long column) {
  Ref all(PySlice_New(nullptr, nullptr, nullptr));
  if (!all) return Ref();
  Ref index(PyLong_FromLong(column));
  if (!index) return Ref();
  // The key (slice(None), column) selects pair[:, column]. With pair of shape (n, 2, 2), column 0
  // gives the n start points and column 1 the n end points.
  Ref key(PyTuple_Pack(2, all.get(), index.get()));
  if (!key) return key;
  return Ref(PyObject_GetItem(pair, key.get()));
}

Ref contiguous_f64(PyObject* obj) {
  Ref ascontiguousarray = np_attr("ascontiguousarray");
  if (!ascontiguousarray) return Ref();
  Ref float64 = np_attr("float64");
  if (!float64) return Ref();
  return call(ascontiguousarray.get(), {obj}, {{"dtype", float64.get()}});
}

// Steps shared by both classes once points_in_line_pair is stored: start
// points, directions, and squared lengths with 0 replaced by 1.0. Each
// step reads the previous one back from the object.
bool finish_segments(PyObject* self) {
  // Worked example: a segment from (0, 0) to (3, 4) gets p1 (0, 0), v (3, 4) and v_dot_v 25. A
  // zero-length segment would give 0, and np.where turns it into 1.0, so a later division by
  // v_dot_v gives t = 0 instead of 0/0.
  SegmentFields* f = fields_of(self);
  Ref pair = read_slot(self, &f->points_in_line_pair);
  Ref start = column_of(pair.get(), 0);
  if (!start) return false;
  Ref p1 = contiguous_f64(start.get());
  if (!p1) return false;
  write_slot(self, &f->p1, p1.get());

  pair = read_slot(self, &f->points_in_line_pair);
  Ref end = column_of(pair.get(), 1);
  if (!end) return false;
  start = column_of(pair.get(), 0);
  if (!start) return false;
  Ref difference(PyNumber_Subtract(end.get(), start.get()));
  if (!difference) return false;
  Ref v = contiguous_f64(difference.get());
  if (!v) return false;
  write_slot(self, &f->v, v.get());

  v = read_slot(self, &f->v);
  Ref squares(PyNumber_Multiply(v.get(), v.get()));
  if (!squares) return false;
  Ref one(PyLong_FromLong(1));
  if (!one) return false;
  Ref vdv = call_method(squares.get(), "sum", {}, {{"axis", one.get()}});
  if (!vdv) return false;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return false;
  // The elementwise comparison gives a boolean mask; np.where takes 1.0 where it is true and the
  // original sum elsewhere.
  Ref not_positive(PyObject_RichCompare(vdv.get(), zero.get(), Py_LE));
  if (!not_positive) return false;
  Ref where = np_attr("where");
  if (!where) return false;
  Ref one_f(PyFloat_FromDouble(1.0));
  if (!one_f) return false;
  Ref v_dot_v = call(where.get(), {not_positive.get(), one_f.get(), vdv.get()});
  if (!v_dot_v) return false;
  write_slot(self, &f->v_dot_v, v_dot_v.get());
  return true;
}

// lines_n is len(coordinates) - 1 and is stored before the arrays are built. With 4 vertices it is
// 3, and stacking c[:-1] and c[1:] on axis 1 gives pair shape (3, 2, 2), with row i holding vertex
// i and vertex i + 1.
PyObject* line_build_segments(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("_build_segments", nargs, kwnames)) return nullptr;
  Ref coords = read_slot(self, &base_of(self)->coordinates);
  const Py_ssize_t count = PyObject_Length(coords.get());
  if (count < 0) return nullptr;
  write_lines_n(self, count - 1);

  coords = read_slot(self, &base_of(self)->coordinates);
  Ref head = get_slice(coords.get(), 0, false, -1, true);
  if (!head) return nullptr;
  Ref tail = get_slice(coords.get(), 1, true, 0, false);
  if (!tail) return nullptr;
  Ref halves(PyList_New(2));
  if (!halves) return nullptr;
  // PyList_SET_ITEM steals the references, so release hands ownership to the list.
  PyList_SET_ITEM(halves.get(), 0, head.release());
  PyList_SET_ITEM(halves.get(), 1, tail.release());
  Ref stack = np_attr("stack");
  if (!stack) return nullptr;
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  Ref pair = call(stack.get(), {halves.get()}, {{"axis", one.get()}});
  if (!pair) return nullptr;
  write_slot(self, &fields_of(self)->points_in_line_pair, pair.get());
  if (!finish_segments(self)) return nullptr;
  return new_none();
}

// Example: polylines of 3 and 2 vertices give lines_n 2 + 1 = 3, and a one-vertex polyline adds 0.
// Each (c[:-1], c[1:]) becomes a (2, len - 1, 2) block. Concatenating on axis 1 and swapping axes
// 0 and 1 gives (n, 2, 2), the layout line_build_segments makes, and no segment joins one
// polyline's end to the next one's start.
PyObject* multi_build_segments(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("_build_segments", nargs, kwnames)) return nullptr;
  Ref coords = read_slot(self, &base_of(self)->coordinates);
  Ref polylines(PySequence_List(coords.get()));
  if (!polylines) return nullptr;
  const Py_ssize_t k = PyList_GET_SIZE(polylines.get());

  // lines_n = sum(len(c) - 1 for c in coordinates), as a Python integer
  // until it is stored.
  Ref total(PyLong_FromLong(0));
  if (!total) return nullptr;
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  for (Py_ssize_t i = 0; i < k; ++i) {
    const Py_ssize_t len = PyObject_Length(PyList_GET_ITEM(polylines.get(), i));
    if (len < 0) return nullptr;
    Ref term(PyLong_FromSsize_t(len - 1));
    if (!term) return nullptr;
    total = Ref(PyNumber_Add(total.get(), term.get()));
    if (!total) return nullptr;
  }
  // The Python-integer total is converted only here, so an overflowing sum fails with
  // OverflowError rather than wrapping.
  const Py_ssize_t n = PyLong_AsSsize_t(total.get());
  if (n == -1 && PyErr_Occurred()) return nullptr;
  write_lines_n(self, n);

  // concatenate([(c[:-1], c[1:]) for c in coordinates], axis=1).swapaxes(0, 1)
  Ref pairs(PyList_New(k));
  if (!pairs) return nullptr;
  for (Py_ssize_t i = 0; i < k; ++i) {
    PyObject* c = PyList_GET_ITEM(polylines.get(), i);
    Ref head = get_slice(c, 0, false, -1, true);
    if (!head) return nullptr;
    Ref tail = get_slice(c, 1, true, 0, false);
    if (!tail) return nullptr;
    PyObject* pair = PyTuple_Pack(2, head.get(), tail.get());
    if (pair == nullptr) return nullptr;
    PyList_SET_ITEM(pairs.get(), i, pair);
  }
  Ref concatenate = np_attr("concatenate");
  if (!concatenate) return nullptr;
  Ref joined = call(concatenate.get(), {pairs.get()}, {{"axis", one.get()}});
  if (!joined) return nullptr;
  Ref zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  Ref pair = call_method(joined.get(), "swapaxes", {zero.get(), one.get()});
  if (!pair) return nullptr;
  write_slot(self, &fields_of(self)->points_in_line_pair, pair.get());
  if (!finish_segments(self)) return nullptr;
  return new_none();
}

// The method is looked up on self, so a subclass override of _build_segments is what the
// initialisers and set_coordinates run.
Ref build_segments(PyObject* self) {
  return Ref(PyObject_CallMethodNoArgs(self, s_build_segments));
}

// ------------------------------------------------------------ validation

// A polyline converted with np.array(c, dtype=float64), checked to be
// finite rows of two numbers with at least one vertex.
Ref convert_polyline(PyObject* polyline, Py_ssize_t index) {
  // Checks run in the order conversion, shape, empty and finite. A (3,) input fails with shape
  // (3,), and [] fails the shape check before the vertex count is looked at. The converted array c
  // is returned; the contiguous copy serves only the finiteness scan.
  Ref array = np_attr("array");
  if (!array) return Ref();
  Ref float64 = np_attr("float64");
  if (!float64) return Ref();
  Ref c = call(array.get(), {polyline}, {{"dtype", float64.get()}});
  if (!c) return c;
  if (!PyArray_Check(c.get()) || PyArray_TYPE(arr(c)) != NPY_DOUBLE || PyArray_NDIM(arr(c)) != 2 ||
      PyArray_DIM(arr(c), 1) != 2) {
    Ref shape = shape_of(c.get());
    if (shape)
      PyErr_Format(PyExc_ValueError,
                   "polyline %zd must be rows of two numbers (x, y), got shape %R", index,
                   shape.get());
    return Ref();
  }
  if (PyArray_DIM(arr(c), 0) == 0) {
    PyErr_Format(PyExc_ValueError, "polyline %zd holds no vertex", index);
    return Ref();
  }
  Ref contiguous = np::as_f64(c.get());
  if (!contiguous) return contiguous;
  if (!geometry::core::all_finite(np::f64_data(contiguous.get()),
                        static_cast<std::size_t>(np::size(contiguous.get())))) {
    PyErr_Format(PyExc_ValueError,
                 "polyline %zd must be finite numbers (no NaN or infinity)", index);
    return Ref();
  }
  return c;
}

// A new list of the converted polylines.
Ref convert_polylines(PyObject* coordinates) {
  // PySequence_List makes a new list, so the caller's sequence is left alone while its entries are
  // replaced by converted arrays.
  Ref items(PySequence_List(coordinates));
  if (!items) return items;
  const Py_ssize_t k = PyList_GET_SIZE(items.get());
  if (k == 0) {
    PyErr_SetString(PyExc_ValueError, "coordinates hold no polyline");
    return Ref();
  }
  for (Py_ssize_t i = 0; i < k; ++i) {
    Ref c = convert_polyline(PyList_GET_ITEM(items.get(), i), i);
    if (!c) return c;
    PyList_SetItem(items.get(), i, c.release());  // steals; cannot fail for a valid index
  }
  return items;
}

// Per polyline, its row of minima over its row of maxima: (2k, 2).
Ref stacked_boxes(PyObject* polylines) {
  // Row 2i holds the minimum x and y of polyline i and row 2i+1 the maximum. Example: vertices (0,
  // 5) and (2, 1) give rows (0, 1) and (2, 5). box[4i] to box[4i+3] are those two rows, flattened.
  Ref items(PySequence_List(polylines));
  if (!items) return items;
  const Py_ssize_t k = PyList_GET_SIZE(items.get());
  Ref out = np::empty_f64({2 * k, 2});
  if (!out) return out;
  double* box = np::f64_data(out.get());
  for (Py_ssize_t i = 0; i < k; ++i) {
    Ref c = np::as_f64(PyList_GET_ITEM(items.get(), i));
    if (!c) return c;
    if (PyArray_NDIM(arr(c)) != 2 || PyArray_DIM(arr(c), 1) != 2 || PyArray_DIM(arr(c), 0) == 0) {
      Ref shape = shape_of(c.get());
      if (shape)
        PyErr_Format(PyExc_ValueError,
                     "polyline %zd must be rows of two numbers (x, y), got shape %R", i,
                     shape.get());
      return Ref();
    }
    const double* d = np::f64_data(c.get());
    double lo[2] = {d[0], d[1]}, hi[2] = {d[0], d[1]};
    for (npy_intp r = 1; r < PyArray_DIM(arr(c), 0); ++r) {
      for (int a = 0; a < 2; ++a) {
        const double value = d[2 * r + a];
        lo[a] = value < lo[a] ? value : lo[a];
        hi[a] = value > hi[a] ? value : hi[a];
      }
    }
    box[4 * i] = lo[0];
    box[4 * i + 1] = lo[1];
    box[4 * i + 2] = hi[0];
    box[4 * i + 3] = hi[1];
  }
  return out;
}

// Bool, signed, unsigned, float and object dtypes pass. Complex, string and other kinds are
// refused before the float64 cast could drop or mangle data.
bool is_real_kind(char kind) {
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'O';
}

// The checks the base applies to a repulsion matrix, before it is inverted:
// finite, square of at least 2 x 2, symmetric.
bool check_repulsion_shape(PyObject* repulsion) {
  // Non-arrays, non-square matrices and anything smaller than 2 x 2 are reported with their shape
  // before any value is read.
  if (!PyArray_Check(repulsion) || PyArray_NDIM(arr(repulsion)) != 2 ||
      PyArray_DIM(arr(repulsion), 0) != PyArray_DIM(arr(repulsion), 1) ||
      PyArray_DIM(arr(repulsion), 0) < 2) {
    Ref shape = shape_of(repulsion);
    if (shape)
      PyErr_Format(PyExc_ValueError,
                   "repulsion must be a square matrix of at least 2 x 2, got shape %R",
                   shape.get());
    return false;
  }
  Ref r = np::as_f64(repulsion);
  if (!r) return false;
  const auto n = static_cast<std::size_t>(PyArray_DIM(arr(r), 0));
  const double* d = np::f64_data(r.get());
  if (!geometry::core::all_finite(d, n * n)) {
    PyErr_SetString(PyExc_ValueError, "repulsion must be finite numbers (no NaN or infinity)");
    return false;
  }
  if (!geometry::core::is_symmetric(d, n, 1e-10)) {
    PyErr_SetString(PyExc_ValueError, "repulsion must be a symmetric matrix");
    return false;
  }
  return true;
}

// The inverse is computed into a scratch buffer only to test that it succeeds. The stored inverse
// comes later from np.linalg.inv.
bool check_positive_definite(PyObject* repulsion) {
  Ref r = np::as_f64(repulsion);
  if (!r) return false;
  const auto n = static_cast<std::size_t>(PyArray_DIM(arr(r), 0));
  std::vector<double> inverse(n * n, 0.0);
  if (!geometry::core::spd_inverse(np::f64_data(r.get()), n, inverse.data())) {
    PyErr_SetString(PyExc_ValueError, "repulsion must be positive definite");
    return false;
  }
  return true;
}

// ------------------------------------------------------------ initialisers

}  // namespace

// This forwards coordinates, repulsion (None when it is omitted) and any extra keyword arguments
// to the base initialiser as keywords, and then builds the segment model from whatever coordinates
// the base stored.
int line_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  Ref extra;
  if (!parse_tuple_args(Signature{"__init__", {"coordinates", "repulsion"}, 1, 2, true}, args, kwargs, a, &extra))
    return -1;
  // MultiRGJGeometry.__init__(self, coordinates=..., repulsion=..., **kwargs)
  Ref base_kwargs(PyDict_New());
  if (!base_kwargs) return -1;
  Ref no_args(PyTuple_New(0));
  if (!no_args) return -1;
  if (PyDict_SetItemString(base_kwargs.get(), "coordinates", a[0]) < 0 ||
      PyDict_SetItemString(base_kwargs.get(), "repulsion", or_default(a[1], Py_None)) < 0 ||
      PyDict_Update(base_kwargs.get(), extra.get()) < 0)
    return -1;
  // tp_init is read from the stored base type at call time; a type without one skips straight to
  // the segment build.
  initproc base_init = state.multi_rgj_type->tp_init;
  if (base_init != nullptr && base_init(self, no_args.get(), base_kwargs.get()) < 0) return -1;
  return build_segments(self) ? 0 : -1;
}

// Steps run in field order: coordinates are converted and stored first, then repulsion, inverse,
// identity, properties, gradient matrix and boxes, and segments last. A failure part-way leaves
// the earlier fields already written.
int multi_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  Ref extra;  // accepted and ignored
  if (!parse_tuple_args(Signature{"__init__", {"coordinates", "repulsion", "properties", "optional_dim"},
                            1, 4, true}, args, kwargs, a, &extra))
    return -1;
  RGJGeometryObject* base = base_of(self);

  Ref coordinates = convert_polylines(a[0]);
  if (!coordinates) return -1;
  write_slot(self, &base->coordinates, coordinates.get());

  Ref repulsion;
  if (a[1] == nullptr || a[1] == Py_None) {
    Ref eye = np_attr("eye");
    if (!eye) return -1;
    // Without a repulsion the default is np.eye(optional_dim), or a 2 x 2 identity when
    // optional_dim is absent; optional_dim 3 gives a 3 x 3 identity.
    Ref dim(a[3] ? Py_NewRef(a[3]) : PyLong_FromLong(2));
    if (!dim) return -1;
    repulsion = call(eye.get(), {dim.get()});
  } else {
    Ref array = np_attr("array");
    if (!array) return -1;
    // Numbers only, as the base takes them: a complex matrix is refused,
    // not cast with its imaginary part dropped.
    Ref given = call(array.get(), {a[1]});
    if (!given) return -1;
    if (PyArray_Check(given.get()) && !is_real_kind(PyArray_DESCR(arr(given))->kind)) {
      PyErr_Format(PyExc_ValueError, "repulsion must be numbers, got dtype %S",
                   reinterpret_cast<PyObject*>(PyArray_DESCR(arr(given))));
      return -1;
    }
    Ref float64 = np_attr("float64");
    if (!float64) return -1;
    repulsion = call(array.get(), {given.get()}, {{"dtype", float64.get()}});
  }
  // The base's rules, in its order and words: shape, finite, symmetric,
  // then positive definite (a singular matrix is not).
  if (!repulsion || !check_repulsion_shape(repulsion.get()) ||
      !check_positive_definite(repulsion.get()))
    return -1;
  write_slot(self, &base->repulsion, repulsion.get());

  repulsion = read_slot(self, &base->repulsion);
  Ref linalg = np_attr("linalg");
  if (!linalg) return -1;
  Ref inverse = call_method(linalg.get(), "inv", {repulsion.get()});
  if (!inverse) return -1;
  write_slot(self, &base->inv_repulsion, inverse.get());

  repulsion = read_slot(self, &base->repulsion);
  // len() of the matrix is its row count, which is also its column count after the squareness
  // check.
  const Py_ssize_t size = PyObject_Length(repulsion.get());
  if (size < 0) return -1;
  Ref eye = np_attr("eye");
  if (!eye) return -1;
  Ref size_obj(PyLong_FromSsize_t(size));
  if (!size_obj) return -1;
  Ref identity = call(eye.get(), {size_obj.get()});
  if (!identity) return -1;
  write_slot(self, &base->eye_repulsion, identity.get());

  // A missing or None properties argument gets a new empty dict; any other object is stored as
  // given.
  Ref properties(a[2] == nullptr || a[2] == Py_None ? PyDict_New() : Py_NewRef(a[2]));
  if (!properties) return -1;
  write_slot(self, &base->properties, properties.get());

  inverse = read_slot(self, &base->inv_repulsion);
  Ref transposed = getattr(inverse.get(), "T");
  if (!transposed) return -1;
  // grad_matrix is inv + inv.T. Example: repulsion diag(2, 4) gives inverse diag(0.5, 0.25) and
  // grad_matrix diag(1, 0.5).
  Ref grad(PyNumber_Add(inverse.get(), transposed.get()));
  if (!grad) return -1;
  write_slot(self, &base->grad_matrix, grad.get());

  coordinates = read_slot(self, &base->coordinates);
  Ref bbox = stacked_boxes(coordinates.get());
  if (!bbox) return -1;
  write_slot(self, &base->bbox, bbox.get());

  return build_segments(self) ? 0 : -1;
}

namespace {

// ------------------------------------------------------------ methods

PyObject* line_set_coordinates(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(Signature{"set_coordinates", {"new_coords"}, 1}, args, nargs, kwnames, a))
    return nullptr;
  // MultiRGJGeometry.set_coordinates(self, new_coords), then the rebuild.
  Ref base_method = getattr(reinterpret_cast<PyObject*>(state.multi_rgj_type), "set_coordinates");
  if (!base_method) return nullptr;
  Ref replaced = call(base_method.get(), {self, a[0]});
  if (!replaced) return nullptr;
  return done(build_segments(self));
}

PyObject* multi_set_coordinates(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(Signature{"set_coordinates", {"new_coords"}, 1}, args, nargs, kwnames, a))
    return nullptr;
  RGJGeometryObject* base = base_of(self);
  // Validation happens before anything is written, so bad input leaves the coordinates untouched.
  Ref coordinates = convert_polylines(a[0]);
  if (!coordinates) return nullptr;
  write_slot(self, &base->coordinates, coordinates.get());
  coordinates = read_slot(self, &base->coordinates);
  Ref bbox = stacked_boxes(coordinates.get());
  if (!bbox) return nullptr;
  write_slot(self, &base->bbox, bbox.get());
  return done(build_segments(self));
}

PyObject* multi_get_center_point(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  if (!parse_no_args("get_center_point", nargs, kwnames)) return nullptr;
  // Each polyline is reshaped to rows of two, all vertices are concatenated, and the midpoint of
  // the per-axis minimum and maximum is returned. Example: (0, 0), (4, 2) and (1, 6) give lo (0,
  // 0), hi (4, 6) and centre (2, 3).
  Ref coordinates = read_slot(self, &base_of(self)->coordinates);
  Ref polylines(PySequence_List(coordinates.get()));
  if (!polylines) return nullptr;
  Ref minus_one(PyLong_FromLong(-1)), zero(PyLong_FromLong(0)), two(PyLong_FromLong(2));
  if (!minus_one || !zero || !two) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(polylines.get()); ++i) {
    Ref rows = call_method(PyList_GET_ITEM(polylines.get(), i), "reshape",
                           {minus_one.get(), two.get()});
    if (!rows) return nullptr;
    PyList_SetItem(polylines.get(), i, rows.release());
  }
  Ref concatenate = np_attr("concatenate");
  if (!concatenate) return nullptr;
  Ref vertices = call(concatenate.get(), {polylines.get()}, {{"axis", zero.get()}});
  if (!vertices) return nullptr;
  Ref lo = call_method(vertices.get(), "min", {zero.get()});
  if (!lo) return nullptr;
  Ref hi = call_method(vertices.get(), "max", {zero.get()});
  if (!hi) return nullptr;
  Ref sum(PyNumber_Add(lo.get(), hi.get()));
  if (!sum) return nullptr;
  Ref half(PyFloat_FromDouble(2.0));
  if (!half) return nullptr;
  return PyNumber_TrueDivide(sum.get(), half.get());
}

// Query points: np.atleast_2d(x).astype(np.float64), rows of two.
Ref query_points(PyObject* x) {
  // A single point of shape (2,) becomes (1, 2) through atleast_2d; the shape is checked only
  // after the float64 cast.
  Ref atleast_2d = np_attr("atleast_2d");
  if (!atleast_2d) return Ref();
  Ref rows = call(atleast_2d.get(), {x});
  if (!rows) return rows;
  Ref float64 = np_attr("float64");
  if (!float64) return Ref();
  Ref points = call_method(rows.get(), "astype", {float64.get()});
  if (!points) return points;
  if (!PyArray_Check(points.get()) || PyArray_NDIM(arr(points)) != 2 ||
      PyArray_DIM(arr(points), 1) != 2) {
    Ref shape = shape_of(points.get());
    if (shape)
      PyErr_Format(PyExc_ValueError, "points must be rows of two numbers (x, y), got shape %R",
                   shape.get());
    return Ref();
  }
  return points;
}

Ref dist_matrix(PyObject* self) {
  // This is equivalent to self.get_dist_matrix(scaled=True, inverted=True). nargsf 1 counts only
  // self as positional, and kw_scaled_inverted names the other two stack entries. The lookup goes
  // through self's type, so overrides are honoured.
  PyObject* stack[3] = {self, Py_True, Py_True};
  return Ref(PyObject_VectorcallMethod(s_get_dist_matrix, stack, 1,
                                       kw_scaled_inverted));
}

Ref kernel_vectors(PyObject* points, PyObject* p1, PyObject* v, PyObject* v_dot_v, PyObject* metric) {
  // The kernel is fetched from the current kernels global on every call, and gets its arguments in
  // the order points, p1, v, v_dot_v, metric.
  Ref kernels = global("kernels");
  if (!kernels) return kernels;
  Ref kernel(PyObject_GetAttr(kernels.get(), s_segment_repulsion_vectors));
  if (!kernel) return kernel;
  return call(kernel.get(), {points, p1, v, v_dot_v, metric});
}

// Every vertex of the coordinates (an array of rows, or a list of them) as
// one float64 (k, 2) array.
Ref all_vertices(PyObject* coordinates) {
  // Accepts one array or a sequence of arrays. Every part must hold an even number of values, and
  // the values are copied in order as (x, y) pairs. Parts of 3 and 1 vertices give a (4, 2)
  // result, and an empty part adds no row.
  std::vector<Ref> parts;
  if (PyArray_Check(coordinates)) {
    parts.push_back(np::as_f64(coordinates));
    if (!parts.back()) return Ref();
  } else {
    Ref items(PySequence_List(coordinates));
    if (!items) return items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      parts.push_back(np::as_f64(PyList_GET_ITEM(items.get(), i)));
      if (!parts.back()) return Ref();
    }
  }
  npy_intp count = 0;
  for (const Ref& p : parts) {
    if (np::size(p.get()) % 2 != 0) {
      Ref shape = shape_of(p.get());
      if (shape)
        PyErr_Format(PyExc_ValueError, "coordinates must be rows of two numbers (x, y), got shape %R",
                     shape.get());
      return Ref();
    }
    count += np::size(p.get()) / 2;
  }
  Ref out = np::empty_f64({count, 2});
  if (!out) return out;
  double* d = np::f64_data(out.get());
  for (const Ref& p : parts) {
    const double* s = np::f64_data(p.get());
    for (npy_intp i = 0; i < np::size(p.get()); ++i) *d++ = s[i];
  }
  return out;
}

// A line string without segments acts as its vertices do, as segments of
// no length: the vector from the nearest vertex under the metric.
Ref vertex_vectors(PyObject* self, PyObject* points) {
  Ref coordinates = read_slot(self, &base_of(self)->coordinates);
  Ref vertices = all_vertices(coordinates.get());
  if (!vertices) return vertices;
  // An empty coordinates list, or one whose parts are all empty, reaches this point with k = 0 and
  // is refused here.
  const npy_intp k = PyArray_DIM(arr(vertices), 0);
  if (k == 0) {
    PyErr_Format(PyExc_ValueError, "%.200s has no vertex to measure repulsion vectors from",
                 Py_TYPE(self)->tp_name);
    return Ref();
  }
  Ref directions = np::zeros_f64({k, 2});
  if (!directions) return Ref();
  Ref lengths = np::empty_f64({k});
  if (!lengths) return Ref();
  // Each vertex becomes a segment with zero direction and squared length 1.0, the same value
  // finish_segments puts in place of a zero length.
  for (npy_intp i = 0; i < k; ++i) np::f64_data(lengths.get())[i] = 1.0;
  Ref metric = dist_matrix(self);
  if (!metric) return metric;
  return kernel_vectors(points, vertices.get(), directions.get(), lengths.get(), metric.get());
}

// The three stored arrays must be (n, 2), (n, 2) and (n,), or all three shapes are reported
// together. The output has n * m rows. Example: n = 2 and m = 3 give 6 rows, and row 4 is segment
// 1 against point 1.
Ref all_segment_vectors(PyObject* self, PyObject* points) {
  SegmentFields* f = fields_of(self);
  Ref p1 = read_slot(self, &f->p1), v = read_slot(self, &f->v), vdv = read_slot(self, &f->v_dot_v);
  Ref p1a = np::as_f64(p1.get());
  if (!p1a) return p1a;
  Ref va = np::as_f64(v.get());
  if (!va) return va;
  Ref vdva = np::as_f64(vdv.get());
  if (!vdva) return vdva;
  const npy_intp n = PyArray_NDIM(arr(p1a)) == 2 ? PyArray_DIM(arr(p1a), 0) : -1;
  if (n < 0 || PyArray_DIM(arr(p1a), 1) != 2 || PyArray_NDIM(arr(va)) != 2 ||
      PyArray_DIM(arr(va), 0) != n || PyArray_DIM(arr(va), 1) != 2 || PyArray_NDIM(arr(vdva)) != 1 ||
      PyArray_DIM(arr(vdva), 0) != n) {
    Ref s1 = shape_of(p1a.get());
    // Each shape is built only if the previous one succeeded; if one fails, its error stays set
    // and no ValueError is raised.
    Ref s2 = s1 ? shape_of(va.get()) : Ref();
    Ref s3 = s2 ? shape_of(vdva.get()) : Ref();
    if (s3)
      PyErr_Format(PyExc_ValueError,
                   "the segment model does not fit together: _p1 %R, _v %R, _v_dot_v %R "
                   "(expected (n, 2), (n, 2), (n,))",
                   s1.get(), s2.get(), s3.get());
    return Ref();
  }
  const npy_intp m = PyArray_DIM(arr(points), 0);
  Ref out = np::empty_f64({n * m, 2});
  if (!out) return out;
  Ref x = np::as_f64(points);
  if (!x) return x;
  core::all_segment_vectors(np::f64_data(x.get()), static_cast<std::size_t>(m),
                            np::f64_data(p1a.get()), np::f64_data(va.get()),
                            np::f64_data(vdva.get()), static_cast<std::size_t>(n),
                            np::f64_data(out.get()));
  return out;
}

// ---------------------------------------------------------------- fast path

bool global_is(const char* name, PyObject* expected) {
  PyObject* found = nullptr;
  // A lookup error is cleared and counts as "not the same object", so it closes the fast path
  // instead of failing the call.
  if (PyDict_GetItemStringRef(state.globals, name, &found) < 0) {
    PyErr_Clear();
    return false;
  }
  Py_XDECREF(found);  // only the identity is compared
  return found != nullptr && found == expected;
}

bool fast_path_open() {
  // Three identity checks must all hold: np and kernels are still the start-up objects, and
  // kernels.segment_repulsion_vectors is still the start-up function. Rebinding any of them sends
  // the call through the Python-level path.
  if (start_up.kernel == nullptr || !global_is("np", start_up.numpy) ||
      !global_is("kernels", start_up.kernels))
    return false;
  PyObject* kernel = nullptr;
  if (PyObject_GetOptionalAttr(start_up.kernels, s_segment_repulsion_vectors, &kernel) < 0) {
    PyErr_Clear();
    return false;
  }
  Py_XDECREF(kernel);
  return kernel == start_up.kernel;
}

// np.atleast_2d(x).astype(np.float64) for the inputs where the C API gives
// the same array: numeric ndarrays of one point or rows of two. Empty Ref
// (no error) otherwise.
Ref fast_points(PyObject* x) {
  // Only exact ndarrays of float, integer, unsigned or bool dtype, shaped (m, 2) or (2,), are
  // taken. Everything else returns an empty Ref with no error so that query_points decides; a real
  // error from allocation or copying is still propagated by the caller.
  if (!PyArray_CheckExact(x)) return Ref();
  PyArrayObject* a = arr(x);
  const char kind = PyArray_DESCR(a)->kind;
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') return Ref();
  const int nd = PyArray_NDIM(a);
  npy_intp rows;
  if (nd == 2 && PyArray_DIM(a, 1) == 2) {
    rows = PyArray_DIM(a, 0);
  } else if (nd == 1 && PyArray_DIM(a, 0) == 2) {
    rows = 1;
  } else {
    return Ref();
  }
  Ref points = np::empty_f64({rows, 2});
  if (!points) return points;
  // PyArray_CopyInto casts into the new float64 array, so a (2,) input fills the single row of a
  // (1, 2) result.
  if (PyArray_CopyInto(arr(points), a) < 0) return Ref();
  return points;
}

bool is_segment_array(PyObject* obj, int nd, npy_intp rows, bool rows_known) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = arr(obj);
  // Float64, C-contiguous, aligned and native byte order are required because fast_select reads
  // these arrays through raw pointers. With rows_known false, the row count is not compared.
  return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) &&
         PyArray_ISNOTSWAPPED(a) &&
         PyArray_NDIM(a) == nd && (nd == 1 || PyArray_DIM(a, 1) == 2) &&
         (!rows_known || PyArray_DIM(a, 0) == rows);
}

Ref fast_metric(PyObject* self) {
  if (start_up.base_api != nullptr) {
    // The C entry point is used only when is_own reports that self's get_dist_matrix is the base's
    // own; its arguments 1 and 1 stand for scaled and inverted. Otherwise the Python-level call
    // runs, so overrides are honoured.
    const int own = start_up.base_api->is_own(self, geometry::kRGJGetDistMatrix);
    if (own < 0) return Ref();
    if (own) return Ref(start_up.base_api->get_dist_matrix(self, 1, 1));
  }
  return dist_matrix(self);
}

// The selecting mode with the kernel's core called directly. Anything it
// does not expect goes through the kernel function, which reports it.
Ref fast_select(PyObject* self, PyObject* points, const Ref& p1, const Ref& v, const Ref& vdv) {
  Ref metric = fast_metric(self);
  if (!metric) return metric;
  Ref m = np::as_f64(metric.get());
  // A metric that cannot be converted has its error cleared; the empty m then makes fits false,
  // and the kernel function receives the original metric and raises its own error.
  if (!m) PyErr_Clear();
  const bool fits =
      is_segment_array(p1.get(), 2, 0, false) &&
      is_segment_array(v.get(), 2, PyArray_DIM(arr(p1), 0), true) &&
      is_segment_array(vdv.get(), 1, PyArray_DIM(arr(p1), 0), true) && m &&
      PyArray_NDIM(arr(m)) == 2 && PyArray_DIM(arr(m), 0) >= 2 &&
      PyArray_DIM(arr(m), 1) == PyArray_DIM(arr(m), 0);
  if (!fits)
    return call(start_up.kernel, {points, p1.get(), v.get(), vdv.get(), metric.get()});
  // An array subclass converted by astype may keep Fortran order.
  Ref contiguous = np::as_f64(points);
  if (!contiguous) return contiguous;
  points = contiguous.get();
  const npy_intp rows = PyArray_DIM(arr(points), 0);
  const npy_intp n = PyArray_DIM(arr(p1), 0);
  Ref out = np::empty_f64({rows, 2});
  if (!out) return out;
  const double* md = np::f64_data(m.get());
  const npy_intp k = PyArray_DIM(arr(m), 1);
  // Only the top-left 2 x 2 block of the metric is used. With a row length of k = 3, its entries
  // sit at flat offsets 0, 1, 3 and 4.
  const kernels::Metric2 M{md[0], md[1], md[k], md[k + 1]};
  const double* xd = np::f64_data(points);
  const double* pd = np::f64_data(p1.get());
  const double* vd = np::f64_data(v.get());
  double* od = np::f64_data(out.get());
  // The GIL is released only around the pure C loop; the Refs keep every array alive while it
  // runs.
  Py_BEGIN_ALLOW_THREADS
  kernels::segment_repulsion_vectors(xd, static_cast<std::size_t>(rows), pd, vd,
                                     static_cast<std::size_t>(n), M, od);
  Py_END_ALLOW_THREADS
  return out;
}

// A polyline of one vertex among polylines with segments has no segment of
// its own, yet it is part of the hazard: the selecting mode measures it as a
// zero-length segment after the real ones.
bool with_lone_vertices(PyObject* self, Ref& p1, Ref& v, Ref& vdv) {
  Ref coordinates = read_slot(self, &base_of(self)->coordinates);
  // Only list coordinates are scanned; any other object returns with the model unchanged.
  if (!PyList_Check(coordinates.get())) return true;
  std::vector<double> lone;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coordinates.get()); ++i) {
    Ref polyline(PyList_GetItemRef(coordinates.get(), i));
    if (!polyline) return false;
    // Only array polylines holding exactly two values, that is one vertex, are collected; all
    // others are skipped.
    if (!PyArray_Check(polyline.get()) || np::size(polyline.get()) != 2) continue;
    Ref vertex = np::as_f64(polyline.get());
    if (!vertex) return false;
    lone.push_back(np::f64_data(vertex.get())[0]);
    lone.push_back(np::f64_data(vertex.get())[1]);
  }
  if (lone.empty()) return true;
  Ref p1a = np::as_f64(p1.get());
  if (!p1a) return false;
  Ref va = np::as_f64(v.get());
  if (!va) return false;
  Ref vdva = np::as_f64(vdv.get());
  if (!vdva) return false;
  const npy_intp n = np::size(vdva.get()), k = static_cast<npy_intp>(lone.size() / 2);
  // Inconsistent sizes leave the arrays as they are, so the kernel raises the shape error itself.
  if (np::size(p1a.get()) != 2 * n || np::size(va.get()) != 2 * n) return true;  // the kernel reports it
  Ref p1x = np::empty_f64({n + k, 2});
  if (!p1x) return false;
  Ref vx = np::zeros_f64({n + k, 2});
  if (!vx) return false;
  Ref vdvx = np::empty_f64({n + k});
  if (!vdvx) return false;
  std::copy_n(np::f64_data(p1a.get()), 2 * n, np::f64_data(p1x.get()));
  // Example: n = 3 segments and a lone vertex (5, 5) give p1 of shape (4, 2) whose last row is (5,
  // 5). The matching row of v stays at zero from zeros_f64, and v_dot_v gets 1.0.
  std::copy(lone.begin(), lone.end(), np::f64_data(p1x.get()) + 2 * n);
  std::copy_n(np::f64_data(va.get()), 2 * n, np::f64_data(vx.get()));
  std::copy_n(np::f64_data(vdva.get()), n, np::f64_data(vdvx.get()));
  std::fill_n(np::f64_data(vdvx.get()) + n, k, 1.0);
  p1 = std::move(p1x);
  v = std::move(vx);
  vdv = std::move(vdvx);
  return true;
}

PyObject* repulsion_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* a[2];
  Ref extra;  // accepted and ignored
  if (!parse_args(Signature{"repulsion_vector", {"x", "min_dist_select"}, 1, 2, true}, args, nargs,
                  kwnames, a, &extra))
    return nullptr;
  // The fast-path decision is made once per call, so the points, the lone-vertex step and the
  // final computation all follow the same mode.
  const bool fast = fast_path_open();
  Ref points = fast ? fast_points(a[0]) : Ref();
  if (!points) {
    if (PyErr_Occurred()) return nullptr;
    points = query_points(a[0]);
    if (!points) return nullptr;
  }
  // Zero or negative lines_n, for example a single vertex or only one-vertex polylines, answers
  // from the vertices and ignores min_dist_select.
  if (read_lines_n(self) < 1) return vertex_vectors(self, points.get()).release();
  // A missing min_dist_select counts as True; a truth test that raises returns its error.
  const int select = a[1] ? PyObject_IsTrue(a[1]) : 1;
  if (select < 0) return nullptr;
  // The non-selecting mode uses plain Euclidean projection per segment and does not add lone
  // vertices or consult the metric.
  if (!select) return all_segment_vectors(self, points.get()).release();
  SegmentFields* f = fields_of(self);
  Ref p1 = read_slot(self, &f->p1), v = read_slot(self, &f->v), vdv = read_slot(self, &f->v_dot_v);
  if (!with_lone_vertices(self, p1, v, vdv)) return nullptr;
  if (fast) return fast_select(self, points.get(), p1, v, vdv).release();
  Ref metric = dist_matrix(self);
  if (!metric) return nullptr;
  return kernel_vectors(points.get(), p1.get(), v.get(), vdv.get(), metric.get()).release();
}

}  // namespace

// Every method is wrapped by guarded and called with fastcall plus keyword names, so each parses
// its own arguments.
#define VESK_METHOD(name, fn, doc) \
  {name, as_cfunction(guarded<fn>), METH_FASTCALL | METH_KEYWORDS, PyDoc_STR(doc)}

// Methods of the single line string; the table ends with the null sentinel the interpreter
// requires.
PyMethodDef line_methods[] = {
    VESK_METHOD("_build_segments", line_build_segments,
                "_build_segments($self, /)\n--\n\n"
                "Rebuilds the segment model (_p1, _v, _v_dot_v, points_in_line_pair,\n"
                "lines_n) from the coordinates."),
    VESK_METHOD("set_coordinates", line_set_coordinates,
                "set_coordinates($self, /, new_coords)\n--\n\n"
                "Replaces the vertices, the bounding box and the segment model.\n\n"
                "Parameters\n----------\n"
                "new_coords : (k, 2) array-like\n"
                "    Finite numbers, at least one vertex; the repulsion stays.\n\n"
                "Raises\n------\n"
                "ValueError\n    The coordinates are not rows of two finite numbers; nothing changes.\n"),
    VESK_METHOD("repulsion_vector", repulsion_vector,
                "repulsion_vector($self, /, x, min_dist_select=True, **kwargs)\n--\n\n"
                "Vectors d from the polyline to each point.\n\n"
                "Parameters\n----------\n"
                "x : (m, 2) array-like\n    Query points.\n"
                "min_dist_select : bool, default True\n"
                "    True: per point, from the nearest point of the segment nearest under\n"
                "    the inverse repulsion, (m, 2). False: per segment and point, from the\n"
                "    segment's Euclidean nearest point, (n * m, 2), segment-major.\n"
                "**kwargs\n    Accepted for subclasses.\n\n"
                "Returns\n-------\n"
                "ndarray of float64\n"
                "    A polyline without segments answers from its nearest vertex, (m, 2).\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Methods of the multi line string; its _build_segments pairs vertices only within each polyline.
PyMethodDef multi_methods[] = {
    VESK_METHOD("_build_segments", multi_build_segments,
                "_build_segments($self, /)\n--\n\n"
                "Rebuilds the joined segment model from the polylines, with no segment\n"
                "between the end of one and the start of the next."),
    VESK_METHOD("set_coordinates", multi_set_coordinates,
                "set_coordinates($self, /, new_coords)\n--\n\n"
                "Replaces the polylines, their boxes and the segment model.\n\n"
                "Parameters\n----------\n"
                "new_coords : sequence of (k, 2) array-like\n"
                "    One array of vertices per polyline; the repulsion stays.\n"),
    VESK_METHOD("get_center_point", multi_get_center_point,
                "get_center_point($self, /)\n--\n\n"
                "The centre of the box around all vertices.\n\n"
                "Returns\n-------\nndarray of float64, shape (2,)\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef VESK_METHOD

// The names are kept with a strong reference each: interned strings are
// not immortal on every interpreter version.
int prepare_segments() {
  // This must run before any method that uses the s_ names or kw_scaled_inverted, because
  // dist_matrix, kernel_vectors and build_segments use them directly.
  s_build_segments = PyUnicode_InternFromString("_build_segments");
  s_get_dist_matrix = PyUnicode_InternFromString("get_dist_matrix");
  s_segment_repulsion_vectors = PyUnicode_InternFromString("segment_repulsion_vectors");
  Ref scaled(PyUnicode_InternFromString("scaled"));
  Ref inverted(PyUnicode_InternFromString("inverted"));
  if (!s_build_segments || !s_get_dist_matrix || !s_segment_repulsion_vectors || !scaled ||
      !inverted)
    return -1;
  kw_scaled_inverted = PyTuple_Pack(2, scaled.get(), inverted.get());
  if (!kw_scaled_inverted) return -1;

  PyObject* numpy = nullptr;
  PyObject* kernels = nullptr;
  // np and kernels are read once here. A missing global stores null without an error, and that
  // keeps the fast path closed: global_is never matches null, and a null kernel fails the first
  // check.
  if (PyDict_GetItemStringRef(state.globals, "np", &numpy) < 0 ||
      PyDict_GetItemStringRef(state.globals, "kernels", &kernels) < 0)
    return -1;
  start_up.numpy = numpy;  // kept for the life of the process
  start_up.kernels = kernels;
  // An absent attribute leaves start_up.kernel null without raising; only a real lookup error
  // fails the start-up.
  if (kernels && PyObject_GetOptionalAttr(kernels, s_segment_repulsion_vectors, &start_up.kernel) < 0)
    return -1;
  // The base is part of the package: without its entry points the import fails.
  start_up.base_api = geometry::import_rgj_capi();
  return start_up.base_api ? 0 : -1;
}

}  // namespace vesk::linestring
