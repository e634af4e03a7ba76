// What the point queries share: the field's length, RGJ lookup by index,
// the test that a method reached on the instance is still the class's own,
// and the grouping of points by serving quad with its gather and scatter.
#pragma once

#include "native/numpy.h"
#include "vesk/field/ambrel/field.h"

#include <vector>

namespace vesk::ambrel {

// len(field), through the type's own length slot (so an override counts).
inline Py_ssize_t field_length(PyObject* self) { return PyObject_Size(self); }

// True when `bound` (obj.name as found by attribute lookup) is the builtin
// method `fn` (as the method table holds it: guarded<impl>) bound to `self`,
// i.e. no subclass or instance replaced it.
inline bool is_own_method(PyObject* bound, PyObject* self, FastKwFn fn) {
  return PyCFunction_Check(bound) && PyCFunction_GET_SELF(bound) == self &&
         PyCFunction_GET_FUNCTION(bound) == fastcall(fn);
}

// rgjs[idx] with the list's own indexing (negative from the end, IndexError
// past it, the usual TypeError for None).
inline Ref rgj_at(PyObject* rgjs, PyObject* idx) { return Ref(PyObject_GetItem(rgjs, idx)); }

inline Ref rgj_at(PyObject* rgjs, Py_ssize_t idx) {
  if (PyList_CheckExact(rgjs)) {
    Py_ssize_t n = PyList_GET_SIZE(rgjs);
    Py_ssize_t i = idx < 0 ? idx + n : idx;
    if (i < 0 || i >= n) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return Ref();
    }
    return Ref(PyList_GetItemRef(rgjs, i));
  }
  Ref key(PyLong_FromSsize_t(idx));
  if (!key) return Ref();
  return Ref(PyObject_GetItem(rgjs, key.get()));
}


// For each distinct value idx of the index array `idxs` (visited in host set
// order): rows = points[idxs == idx], out[idxs == idx] = ask(rgjs[idx], rows).
// The per-point queries (eval_per, squared_dist_per, the nearest-RGJ
// gradient) are this loop with their own question.
template <typename Ask>
bool answer_per_index(PyObject* rgjs, PyObject* idxs, PyObject* points, PyObject* out, Ask ask) {
  Ref distinct(PySet_New(idxs));
  if (!distinct) return false;
  Ref it(PyObject_GetIter(distinct.get()));
  if (!it) return false;
  while (Ref idx{PyIter_Next(it.get())}) {
    Ref select(PyObject_RichCompare(idxs, idx.get(), Py_EQ));
    if (!select) return false;
    Ref rgj = rgj_at(rgjs, idx.get());
    if (!rgj) return false;
    Ref rows(PyObject_GetItem(points, select.get()));
    if (!rows) return false;
    Ref answer = ask(rgj.get(), rows.get());
    if (!answer || PyObject_SetItem(out, select.get(), answer.get()) < 0) return false;
  }
  return !PyErr_Occurred();
}

// Reads an integer numpy array of one dimension; false (no error) when
// `obj` is anything else.
inline bool read_int_array(PyObject* obj, std::vector<Py_ssize_t>& out) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = np::arr(obj);
  if (PyArray_NDIM(a) != 1 || !PyArray_ISALIGNED(a) || PyArray_ISBYTESWAPPED(a)) return false;
  const npy_intp n = PyArray_DIM(a, 0);
  const npy_intp stride = PyArray_STRIDE(a, 0);
  const char* data = PyArray_BYTES(a);
  out.resize(static_cast<size_t>(n));
  switch (PyArray_TYPE(a)) {
    case NPY_INT64:
      for (npy_intp i = 0; i < n; ++i) out[i] = static_cast<Py_ssize_t>(*reinterpret_cast<const npy_int64*>(data + i * stride));
      return true;
    case NPY_INT32:
      for (npy_intp i = 0; i < n; ++i) out[i] = *reinterpret_cast<const npy_int32*>(data + i * stride);
      return true;
    default:
      out.clear();
      return false;
  }
}

// `a, b = obj`, with the interpreter's errors for other counts.
inline bool unpack2(PyObject* obj, Ref& a, Ref& b) {
  if ((PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == 2)) {
    a = Ref::borrow(PyTuple_GET_ITEM(obj, 0));
    b = Ref::borrow(PyTuple_GET_ITEM(obj, 1));
    return true;
  }
  Ref it(PyObject_GetIter(obj));
  if (!it) return false;
  Ref got[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    got[i] = Ref(PyIter_Next(it.get()));
    if (!got[i]) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, msg::kNeedMoreToUnpack, i, i == 1 ? "" : "s");
      return false;
    }
  }
  Ref extra(PyIter_Next(it.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, msg::kTooManyToUnpack, static_cast<Py_ssize_t>(2));
    return false;
  }
  if (PyErr_Occurred()) return false;
  a = std::move(got[0]);
  b = std::move(got[1]);
  return true;
}

// A new intp array of `rows`.
inline Ref intp_array(const std::vector<npy_intp>& rows) {
  npy_intp n = static_cast<npy_intp>(rows.size());
  Ref out(PyArray_SimpleNew(1, &n, NPY_INTP));
  if (!out) return Ref();
  npy_intp* data = static_cast<npy_intp*>(PyArray_DATA(np::arr(out)));
  for (npy_intp i = 0; i < n; ++i) data[i] = rows[i];
  return out;
}

// A new (k, 2) float64 array holding rows `rows` of the (n, 2) array
// `points` (numpy fancy indexing for anything else).
inline Ref gather_rows(PyObject* points, const std::vector<npy_intp>& rows) {
  bool plain = PyArray_Check(points) && PyArray_TYPE(np::arr(points)) == NPY_DOUBLE &&
               PyArray_NDIM(np::arr(points)) == 2 && PyArray_DIM(np::arr(points), 1) == 2 &&
               PyArray_ISALIGNED(np::arr(points)) && !PyArray_ISBYTESWAPPED(np::arr(points));
  if (!plain) {
    Ref index = intp_array(rows);
    if (!index) return Ref();
    return Ref(PyObject_GetItem(points, index.get()));
  }
  PyArrayObject* a = np::arr(points);
  const char* base = PyArray_BYTES(a);
  const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
  const npy_intp k = static_cast<npy_intp>(rows.size());
  Ref out = np::empty_f64({k, 2});
  if (!out) return Ref();
  double* dst = np::f64_data(out.get());
  for (npy_intp i = 0; i < k; ++i) {
    const char* row = base + rows[i] * s0;
    dst[2 * i] = *reinterpret_cast<const double*>(row);
    dst[2 * i + 1] = *reinterpret_cast<const double*>(row + s1);
  }
  return out;
}

// The candidate RGJs of the plain path: all of `rgjs`, or those at the
// filter's indexes in its order. Every lookup happens before any RGJ runs.
inline bool candidates(PyObject* rgjs, PyObject* filted_idx, std::vector<Ref>& out) {
  out.clear();
  if (filted_idx == Py_None) {
    Py_ssize_t n = PyObject_Length(rgjs);
    if (n < 0) return false;
    Ref it(PyObject_GetIter(rgjs));
    if (!it) return false;
    while (Ref rgj{PyIter_Next(it.get())}) out.push_back(std::move(rgj));
    return !PyErr_Occurred();
  }
  std::vector<Py_ssize_t> idx;
  if (read_int_array(filted_idx, idx)) {
    out.reserve(idx.size());
    for (Py_ssize_t i : idx) {
      Ref rgj = rgj_at(rgjs, i);
      if (!rgj) return false;
      out.push_back(std::move(rgj));
    }
    return true;
  }
  Ref it(PyObject_GetIter(filted_idx));
  if (!it) return false;
  while (Ref i{PyIter_Next(it.get())}) {
    Ref rgj = rgj_at(rgjs, i.get());
    if (!rgj) return false;
    out.push_back(std::move(rgj));
  }
  return !PyErr_Occurred();
}

// Points grouped by serving quad, in the iteration order of the grouping's
// mapping. Filled natively when the grouping method is the class's own,
// else from whatever the method reached on the instance returned.
class Grouping {
 public:
  // Runs the grouping for `points` (the converted (n, 2) array) and
  // `max_depth`. Returns false with an exception set.
  bool run(PyObject* self, PyObject* points, PyObject* max_depth);

  // Advances to the next group; false at the end or on error (check
  // PyErr_Occurred).
  bool next();

  PyObject* quad() const { return quad_.get(); }
  // The group's point rows of `points`, as numpy fancy indexing gives them.
  Ref take(PyObject* points);
  // target[rows] = values.
  bool assign(PyObject* target, PyObject* values);
  // The group's rows as integers, for element-wise scatters.
  bool rows(std::vector<Py_ssize_t>& out);
  // The rows as numpy would index with them (an intp array natively).
  Ref index_object();
  bool native() const { return native_; }
  const std::vector<npy_intp>& native_rows() const { return rows_[pos_]; }

 private:
  // Native result of the class's own grouping.
  std::vector<Ref> quads_;
  std::vector<std::vector<npy_intp>> rows_;
  bool native_ = false;
  size_t pos_ = 0;
  bool started_ = false;
  Ref quad_;
  Ref pt_indices_;
  Ref unique_quads_;
  Ref items_iter_;
};

// The class's own grouping, natively: fills quads and rows.
bool group_points_native(PyObject* self, PyObject* points, PyObject* max_depth,
                         std::vector<Ref>& quads, std::vector<std::vector<npy_intp>>& rows);

// Whether the grouping may walk `tree` natively: exactly the QuadTree the
// module imported, its find_quads_chain its own, max_depth None or an int
// >= 0 (*depth, -1 for None). 1 with *node_type set, 0, or -1 on error.
int native_tree_usable(PyObject* tree, PyObject* max_depth, Py_ssize_t* depth, PyTypeObject** node_type);

PyObject* group_points_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);


// The float64 values of a one-dimensional float64 array of length k, else null.
inline const char* f64_vector(PyObject* obj, npy_intp k, npy_intp* stride) {
  if (!PyArray_Check(obj)) return nullptr;
  PyArrayObject* a = np::arr(obj);
  if (PyArray_TYPE(a) != NPY_DOUBLE || PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != k) return nullptr;
  if (!PyArray_ISALIGNED(a) || PyArray_ISBYTESWAPPED(a)) return nullptr;
  *stride = PyArray_STRIDE(a, 0);
  return PyArray_BYTES(a);
}

// An integer Python object for list indexing and reference arrays.
inline Ref int_object(Py_ssize_t v) { return Ref(PyLong_FromSsize_t(v)); }

// The default argument objects shared by the queries.
inline Ref small_int(long v) { return Ref(PyLong_FromLong(v)); }

}  // namespace vesk::ambrel
