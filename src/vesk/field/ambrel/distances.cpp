// Squared distances from points to the field's RGJs: the point-by-RGJ
// matrix, the nearest RGJ per point, and each point against a named RGJ.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field_lock.h"
#include "vesk/field/ambrel/query_support.h"
#include "vesk/field/ambrel/rgj_calls.h"
#include "vesk/field/ambrel/snapshot.h"

#include <cmath>
#include <limits>

namespace vesk::ambrel {

namespace {

// Infinity marks a point with no RGJ reached: unreached matrix cells keep it, and every nearest
// fold starts from it, so any finite distance replaces it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Allocates a rows-by-cols float64 array and sets every entry to value; an empty Ref means the
// allocation failed.
Ref filled_f64(npy_intp rows, npy_intp cols, double value) {
  Ref out = np::empty_f64({rows, cols});
  if (!out) return Ref();
  for (double& v : np::f64_span(out.get())) v = value;
  return out;
}

// The one-dimensional counterpart of filled_f64, giving n entries all equal to value.
Ref filled_vector(npy_intp n, double value) {
  Ref out = np::empty_f64({n});
  if (!out) return Ref();
  for (double& v : np::f64_span(out.get())) v = value;
  return out;
}

// np.stack(columns, axis=1), natively for float64 vectors of m entries.
Ref stack_columns(const std::vector<Ref>& columns, npy_intp m) {
  const npy_intp k = static_cast<npy_intp>(columns.size());
  std::vector<const char*> data(columns.size());
  std::vector<npy_intp> strides(columns.size());
  // native stays true only while each column reads as a float64 vector of m entries through
  // f64_vector; the first column that does not stops the loop and sends all columns to np.stack.
  bool native = true;
  for (size_t j = 0; j < columns.size() && native; ++j) {
    data[j] = f64_vector(columns[j].get(), m, &strides[j]);
    native = data[j] != nullptr;
  }
  if (native) {
    Ref out = np::empty_f64({m, k});
    if (!out) return Ref();
    double* dst = np::f64_data(out.get());
    for (npy_intp j = 0; j < k; ++j) {
      // The output is row-major, so entry (i, j) sits at i * k + j, and each source is read
      // through its own byte stride, so strided columns work too. With k = 3, row 1 of column 2
      // lands at dst[5].
      for (npy_intp i = 0; i < m; ++i) dst[i * k + j] = *reinterpret_cast<const double*>(data[j] + i * strides[j]);
    }
    return out;
  }
  // Fallback: np.stack(list, axis=1) handles other dtypes and raises numpy's own error when the
  // columns differ in length.
  Ref np = global("np");
  if (!np) return Ref();
  Ref list(PyList_New(k));
  if (!list) return Ref();
  // PyList_SET_ITEM steals a reference, so new_ref gives the list its own reference to each
  // column.
  for (npy_intp j = 0; j < k; ++j) PyList_SET_ITEM(list.get(), j, columns[j].new_ref());
  Ref one = small_int(1);
  if (!one) return Ref();
  return call_method(np.get(), "stack", {list.get()}, {{"axis", one.get()}});
}

// Takes numpy-style indices and wraps negatives in place. With size 4, i = -1 becomes 3, while i =
// 4 or -5 raises IndexError with numpy's message.
bool index_in_axis(Py_ssize_t& i, npy_intp size, int axis) {
  if (i < -size || i >= size) {
    PyErr_Format(PyExc_IndexError, "index %zd is out of bounds for axis %d with size %zd", i, axis,
                 static_cast<Py_ssize_t>(size));
    return false;
  }
  if (i < 0) i += size;
  return true;
}

// dist[pt_i, rgj_i] = group[i, j], rows outer and RGJs inner.
bool scatter_group(PyObject* dist, PyObject* group, const std::vector<Py_ssize_t>& rows,
                   const std::vector<Py_ssize_t>& columns) {
  PyArrayObject* d = np::arr(dist);
  const npy_intp n = PyArray_DIM(d, 0), total = PyArray_DIM(d, 1);
  // Writes go to r * total + c, treating dist as a row-major float64 matrix.
  double* out = np::f64_data(dist);
  // The direct path needs group to be a 2-D ndarray shaped rows-by-columns. as_f64 then gives
  // float64 data read at i * k + j.
  bool native = PyArray_Check(group) && PyArray_NDIM(np::arr(group)) == 2 &&
                PyArray_DIM(np::arr(group), 0) == static_cast<npy_intp>(rows.size()) &&
                PyArray_DIM(np::arr(group), 1) == static_cast<npy_intp>(columns.size());
  if (native) {
    Ref values = np::as_f64(group);
    if (!values) return false;
    const double* src = np::f64_data(values.get());
    const size_t k = columns.size();
    for (size_t i = 0; i < rows.size(); ++i) {
      Py_ssize_t r = rows[i];
      // Each row and column index is checked and wrapped as it is used. An out-of-range index
      // returns false, and earlier cells stay written.
      if (!index_in_axis(r, n, 0)) return false;
      for (size_t j = 0; j < k; ++j) {
        Py_ssize_t c = columns[j];
        if (!index_in_axis(c, total, 1)) return false;
        out[r * total + c] = src[i * k + j];
      }
    }
    return true;
  }
  // Generic path: each group[i, j] is read and stored at dist[rows[i], columns[j]] through Python
  // indexing, so numpy applies its own bounds checks, negative indices and casting.
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < columns.size(); ++j) {
      Ref src_key(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(i), static_cast<Py_ssize_t>(j)));
      if (!src_key) return false;
      Ref dst_key(Py_BuildValue("(nn)", rows[i], columns[j]));
      if (!dst_key) return false;
      Ref value(PyObject_GetItem(group, src_key.get()));
      if (!value || PyObject_SetItem(dist, dst_key.get(), value.get()) < 0) return false;
    }
  }
  return true;
}

// Reads indices from an integer array, or else from any iterable. Each item must support
// __index__, and an overflow raises IndexError. out is cleared first so no entries from the failed
// fast read remain.
bool index_values(PyObject* collection, std::vector<Py_ssize_t>& out) {
  if (read_int_array(collection, out)) return true;
  out.clear();
  Ref it(PyObject_GetIter(collection));
  if (!it) return false;
  // PyIter_Next returns null both at the end and on error, which is why the result is the absence
  // of a pending exception.
  while (Ref v{PyIter_Next(it.get())}) {
    Py_ssize_t i = PyNumber_AsSsize_t(v.get(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return false;
    out.push_back(i);
  }
  return !PyErr_Occurred();
}

// Builds the n-by-total matrix filled with infinity. For each quad that lists RGJs, it finds that
// quad's points, computes their squared distance to each listed RGJ, stacks the results into an
// m-by-k block, and scatters the block to the points' rows and the RGJs' columns. Pairs never
// grouped together stay infinite.
Ref dist_list_through_tree(PyObject* self, PyObject* points, PyObject* scaled, PyObject* inverted,
                           PyObject* max_depth) {
  Py_ssize_t n = PyObject_Length(points);
  if (n < 0) return Ref();
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  Py_ssize_t total = PyObject_Length(rgjs.get());
  if (total < 0) return Ref();
  // With no RGJs, it warns and returns one infinite column per point, so a later min or argmin
  // still has a column to reduce. A false warn means the warning was raised as an error.
  if (total == 0) {
    if (!warn(msg::kNoRGJsInField)) return Ref();
    return filled_f64(n, 1, kInf);
  }
  Ref dist = filled_f64(n, total, kInf);
  if (!dist) return Ref();
  Grouping groups;
  // groups.run must come before the loop. For each group, next is followed by quad, take and rows.
  if (!groups.run(self, points, max_depth)) return Ref();
  PyObject* rgj_idx_name = module_state().rgj_idx;
  std::vector<Ref> columns;
  std::vector<Py_ssize_t> rgj_indices, rows;
  while (groups.next()) {
    Ref listed(PyObject_GetAttr(groups.quad(), rgj_idx_name));
    if (!listed) return Ref();
    Py_ssize_t k = PyObject_Length(listed.get());
    if (k < 0) return Ref();
    // A quad listing no RGJs is skipped, and its points' cells stay infinite.
    if (k == 0) continue;
    Ref group = groups.take(points);
    if (!group) return Ref();
    Py_ssize_t m = PyObject_Length(group.get());
    if (m < 0) return Ref();
    columns.clear();
    Ref it(PyObject_GetIter(listed.get()));
    if (!it) return Ref();
    while (Ref idx{PyIter_Next(it.get())}) {
      Ref rgj = rgj_at(rgjs.get(), idx.get());
      if (!rgj) return Ref();
      Ref d = rgj_squared_dist(rgj.get(), group.get(), scaled, inverted);
      if (!d) return Ref();
      columns.push_back(std::move(d));
    }
    if (PyErr_Occurred()) return Ref();
    Ref group_dists = stack_columns(columns, m);
    if (!group_dists) return Ref();
    // rows are the group's positions within points, and the listed RGJ indices themselves become
    // the column indices.
    if (!groups.rows(rows) || !index_values(listed.get(), rgj_indices)) return Ref();
    if (!scatter_group(dist.get(), group_dists.get(), rows, rgj_indices)) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return dist;
}

// Computes every candidate against all points, where the candidates are all RGJs or the filter's.
// With a filter, column c is the filter's c-th entry, not RGJ c.
Ref dist_list_plain(PyObject* self, PyObject* points, PyObject* filted_idx, PyObject* scaled,
                    PyObject* inverted) {
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  std::vector<Ref> rgj_list;
  if (!candidates(rgjs.get(), filted_idx, rgj_list)) return Ref();
  Py_ssize_t n = PyObject_Length(points);
  if (n < 0) return Ref();
  // With no candidates, it warns and returns an n-by-0 matrix.
  if (rgj_list.empty()) {
    if (!warn(msg::kNoRGJElements)) return Ref();
    return filled_f64(n, 0, kInf);
  }
  std::vector<Ref> columns;
  for (const Ref& rgj : rgj_list) {
    Ref d = rgj_squared_dist(rgj.get(), points, scaled, inverted);
    if (!d) return Ref();
    columns.push_back(std::move(d));
  }
  return stack_columns(columns, n);
}

// Here max_depth defaults to 3, while squared_dist defaults it to 2.
const Signature kListSig{"squared_dist_list", {"points", "filted_idx", "scaled", "inverted", "max_depth"}, 1, -1, false, {"None", "True", "True", "3"}};

PyObject* squared_dist_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!parse_args(kListSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* filted_idx = or_default(a[1], Py_None);
  PyObject* scaled = or_default(a[2], Py_True);
  PyObject* inverted = or_default(a[3], Py_True);
  Ref default_depth = small_int(3);
  if (!default_depth) return nullptr;
  Ref points = to_point_array(a[0]);
  if (!points) return nullptr;
  Ref tree = get_field(self, &RiskFieldObject::quadtree);
  // The quad path is used only when a tree exists and no filter is given. A filter always takes
  // the plain path, even when there is a tree.
  if (tree.get() != Py_None && filted_idx == Py_None) {
    return dist_list_through_tree(self, points.get(), scaled, inverted, or_default(a[4], default_depth.get()))
        .release();
  }
  return dist_list_plain(self, points.get(), filted_idx, scaled, inverted).release();
}

// Row minima and their first column, natively for a float64 matrix with
// columns; NaN wins as it does in numpy's reductions.
bool row_minima(PyObject* dists, Ref& values, Ref& columns) {
  // Requires what plain_matrix checks. Elements are read through both strides, so any memory
  // layout of the matrix works.
  PyArrayObject* a = np::arr(dists);
  const npy_intp n = PyArray_DIM(a, 0), k = PyArray_DIM(a, 1);
  const char* base = PyArray_BYTES(a);
  const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
  values = np::empty_f64({n});
  if (!values) return false;
  columns = np::empty_i64(n);
  if (!columns) return false;
  double* v = np::f64_data(values.get());
  npy_int64* c = static_cast<npy_int64*>(PyArray_DATA(np::arr(columns)));
  for (npy_intp i = 0; i < n; ++i) {
    const char* row = base + i * s0;
    double best = *reinterpret_cast<const double*>(row);
    npy_intp at = 0;
    // The strict < keeps the first of equal minima, and the scan stops once best is NaN. A row [2,
    // 1, 1] gives 1 at column 1, and [3, NaN, 0] gives NaN at column 1.
    for (npy_intp j = 1; j < k && !std::isnan(best); ++j) {
      double x = *reinterpret_cast<const double*>(row + j * s1);
      if (std::isnan(x) || x < best) {
        best = x;
        at = j;
      }
    }
    v[i] = best;
    c[i] = at;
  }
  return true;
}

// At least one column is required because row_minima reads column 0 of each row unconditionally.
// Alignment and native byte order allow the direct double reads.
bool plain_matrix(PyObject* dists) {
  if (!PyArray_Check(dists)) return false;
  PyArrayObject* a = np::arr(dists);
  return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_NDIM(a) == 2 && PyArray_DIM(a, 1) > 0 &&
         PyArray_ISALIGNED(a) && !PyArray_ISBYTESWAPPED(a);
}

// The least squared distance of each point and the column it comes from,
// folded one candidate's answers at a time: what reducing the matrix of
// squared_dist_list gives, with memory that follows the points.
class NearestFold {
 public:
  // Must run before values, keys, output or add. It sets every value to infinity and every key to
  // 0, and returns false if either allocation fails.
  bool start(npy_intp n) {
    n_ = n;
    values_ = filled_vector(n, kInf);
    keys_ = np::empty_i64(n);
    if (!values_ || !keys_) return false;
    std::fill_n(keys(), n, npy_int64{0});
    return true;
  }
  double* values() { return np::f64_data(values_.get()); }
  npy_int64* keys() { return static_cast<npy_int64*>(PyArray_DATA(np::arr(keys_))); }
  // Passes the native runner raw pointers into the same two buffers, so native and Python folds
  // accumulate into one result. It is valid only before take_values or take_keys.
  snapshot::QueryOutput output(snapshot::DistChoice choice) {
    snapshot::QueryOutput out;
    out.values = values();
    out.keys = reinterpret_cast<std::int64_t*>(keys());
    out.choice = choice;
    return out;
  }

  // One candidate's answers for the points at `rows`, under column `key`.
  bool add(PyObject* column, const std::vector<std::int64_t>& rows, std::int64_t key) {
    // The column must hold exactly one value per entry of rows, in the same order.
    const npy_intp m = static_cast<npy_intp>(rows.size());
    npy_intp stride = 0;
    const char* data = f64_vector(column, m, &stride);
    Ref converted;
    // Anything f64_vector rejects is converted to an aligned float64 array. Any shape other than m
    // values raises ValueError.
    if (data == nullptr) {
      converted = Ref(PyArray_FROMANY(column, NPY_DOUBLE, 0, 0, NPY_ARRAY_ALIGNED));
      if (!converted) return false;
      if (PyArray_NDIM(np::arr(converted)) != 1 || PyArray_DIM(np::arr(converted), 0) != m) {
        PyErr_Format(PyExc_ValueError, "squared_dist of an RGJ gave %zd values for %zd points",
                     static_cast<Py_ssize_t>(np::size(converted.get())), static_cast<Py_ssize_t>(m));
        return false;
      }
      data = PyArray_BYTES(np::arr(converted));
      stride = PyArray_STRIDE(np::arr(converted), 0);
    }
    double* v = values();
    std::int64_t* k = reinterpret_cast<std::int64_t*>(keys());
    for (npy_intp i = 0; i < m; ++i) {
      const std::int64_t r = rows[static_cast<size_t>(i)];
      // Each row index must already lie in [0, n), because it indexes the buffers directly.
      snapshot::fold_nearest(v[r], k[r], *reinterpret_cast<const double*>(data + i * stride), key);
    }
    return true;
  }

  // Moves the buffer out and leaves this fold empty, so values, keys and output must not be used
  // afterwards.
  Ref take_values() { return std::move(values_); }
  Ref take_keys() { return std::move(keys_); }

 private:
  npy_intp n_ = 0;
  Ref values_, keys_;
};

// Keeps the Python flags that are passed to RGJ calls, together with the choice that the native
// runner uses, which is derived from those same flags.
struct DistFlags {
  PyObject* scaled;
  PyObject* inverted;
  snapshot::DistChoice choice;
};

// Groups of the plan that are not native: each candidate asked in turn.
bool fold_python_groups(const snapshot::Plan& plan, const DistFlags& flags, NearestFold& fold) {
  // For each group the plan does not run natively, it gathers the group's points, asks each slot's
  // RGJ object in turn, and folds the answer under that slot's key.
  for (const snapshot::Group& g : plan.groups) {
    if (g.native) continue;
    Ref group = plan.gather(g);
    if (!group) return false;
    for (size_t c = 0; c < g.slots.size(); ++c) {
      Ref d = rgj_squared_dist(plan.rgj_objects[g.slots[c]].get(), group.get(), flags.scaled, flags.inverted);
      if (!d || !fold.add(d.get(), g.rows, g.keys[c])) return false;
    }
  }
  return true;
}

// require_dist must precede run_native. The Python groups are folded first, and the native groups
// then fold into the same buffers.
bool fold_planned(snapshot::Plan& plan, const DistFlags& flags, NearestFold& fold) {
  snapshot::require_dist(plan, flags.choice);
  return fold_python_groups(plan, flags, fold) &&
         snapshot::run_native(plan, snapshot::Query::squared_dist, fold.output(flags.choice));
}

// A row or column index as numpy indexing takes it.
bool wrap_index(std::int64_t& i, npy_intp size, int axis) {
  // Adapts index_in_axis to the int64 keys and rows used by the fold.
  Py_ssize_t v = static_cast<Py_ssize_t>(i);
  if (!index_in_axis(v, size, axis)) return false;
  i = v;
  return true;
}

// Through a tree the snapshot does not read, quad by quad. 1 done, 0 for
// the matrix path, -1 on error.
int nearest_through_tree(PyObject* self, PyObject* points, const DistFlags& flags, PyObject* max_depth,
                         NearestFold& fold) {
  // Follows dist_list_through_tree's quad walk but folds each answer straight into the per-point
  // minimum instead of filling a matrix.
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  const Py_ssize_t total = PyObject_Length(rgjs.get());
  if (total < 0) return -1;
  if (total == 0) return 0;  // the matrix path warns
  const Py_ssize_t n = PyObject_Length(points);
  if (n < 0 || !fold.start(n)) return -1;
  Grouping groups;
  if (!groups.run(self, points, max_depth)) return -1;
  PyObject* rgj_idx_name = module_state().rgj_idx;
  std::vector<Py_ssize_t> raw_rows;
  std::vector<std::int64_t> rows;
  while (groups.next()) {
    Ref listed(PyObject_GetAttr(groups.quad(), rgj_idx_name));
    if (!listed) return -1;
    Py_ssize_t k = PyObject_Length(listed.get());
    if (k < 0) return -1;
    if (k == 0) continue;
    Ref group = groups.take(points);
    if (!group || !groups.rows(raw_rows)) return -1;
    rows.clear();
    for (Py_ssize_t r : raw_rows) {
      std::int64_t row = r;
      // Rows are wrapped so the fold can index its buffers directly; an out-of-range row raises
      // IndexError.
      if (!wrap_index(row, n, 0)) return -1;
      rows.push_back(row);
    }
    Ref it(PyObject_GetIter(listed.get()));
    if (!it) return -1;
    while (Ref idx{PyIter_Next(it.get())}) {
      Ref rgj = rgj_at(rgjs.get(), idx.get());
      if (!rgj) return -1;
      Ref d = rgj_squared_dist(rgj.get(), group.get(), flags.scaled, flags.inverted);
      if (!d) return -1;
      // The key is the RGJ's index wrapped into [0, total), so it names the same column as the
      // matrix would. With total 5, idx -1 gives key 4.
      std::int64_t key = PyNumber_AsSsize_t(idx.get(), PyExc_IndexError);
      if ((key == -1 && PyErr_Occurred()) || !wrap_index(key, total, 1)) return -1;
      if (!fold.add(d.get(), rows, key)) return -1;
    }
    if (PyErr_Occurred()) return -1;
  }
  return PyErr_Occurred() ? -1 : 1;
}

// Over every RGJ or the filter's, each asked in turn. 1 done, 0 for the
// matrix path, -1 on error.
int nearest_plain(PyObject* self, PyObject* points, PyObject* filted_idx, const DistFlags& flags,
                  NearestFold& fold) {
  // Keys here are positions among the candidates, not RGJ indices; with a filter, the caller maps
  // them through it.
  const Py_ssize_t n = PyObject_Length(points);
  if (n < 0) return -1;
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  std::vector<Ref> rgj_list;
  if (!candidates(rgjs.get(), filted_idx, rgj_list)) return -1;
  if (rgj_list.empty()) return 0;  // the matrix path warns and numpy refuses
  if (!fold.start(n)) return -1;
  // Every point is compared with every candidate, so the rows are simply 0 through n-1.
  std::vector<std::int64_t> rows(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = i;
  for (size_t c = 0; c < rgj_list.size(); ++c) {
    Ref d = rgj_squared_dist(rgj_list[c].get(), points, flags.scaled, flags.inverted);
    if (!d || !fold.add(d.get(), rows, static_cast<std::int64_t>(c))) return -1;
  }
  return 1;
}

// Whether len(field) is the class's own: the number of RGJs at any moment
// (a length read earlier may be stale beside a mutation).
bool own_length(PyObject* self) {
  // A subclass that overrides __len__ gets its own sq_length slot, so the comparison fails for it.
  PySequenceMethods* seq = Py_TYPE(self)->tp_as_sequence;
  PySequenceMethods* own = risk_field_type()->tp_as_sequence;
  return seq != nullptr && own != nullptr && seq->sq_length == own->sq_length;
}

// squared_dist without the matrix, while squared_dist_list is the class's
// own. Empty Ref without an exception: take the matrix path.
Ref nearest_without_matrix(PyObject* self, PyObject* points, PyObject* filted_idx, PyObject* scaled,
                           PyObject* inverted, PyObject* max_depth, bool return_reference, Py_ssize_t length) {
  // This shortcut applies only when squared_dist_list resolves to this module's implementation. An
  // override returns an empty Ref with no error, which sends the caller to the matrix path so the
  // override is called.
  PyObject* name = interned("squared_dist_list");
  if (name == nullptr) return Ref();
  Ref method(PyObject_GetAttr(self, name));
  if (!method) return Ref();
  if (!is_own_method(method.get(), self, query<squared_dist_list>)) return Ref();
  const int s = PyObject_IsTrue(scaled);
  if (s < 0) return Ref();
  const int inv = PyObject_IsTrue(inverted);
  if (inv < 0) return Ref();
  // When scaled is false the choice is kEye. When scaled is true, the choice is kInverse if
  // inverted is true and kRepulsion otherwise.
  const DistFlags flags{scaled, inverted,
                        !s ? snapshot::kEye : (inv ? snapshot::kInverse : snapshot::kRepulsion)};
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  const Py_ssize_t total = PyObject_Length(rgjs.get());
  if (total < 0) return Ref();
  NearestFold fold;
  snapshot::Plan plan;
  // A negative result is an error, zero means no plan was made, and a positive result means plan
  // was filled.
  const int planned = snapshot::plan_query(self, points, filted_idx, max_depth, plan);
  if (planned < 0) return Ref();
  bool through_tree;
  if (planned) {
    through_tree = plan.through_tree;
    // Without a filter the columns are the RGJs: a reference past the
    // field's length is numpy's error, left to the matrix path; so is a
    // field without RGJs, which warns.
    if (!through_tree && filted_idx == Py_None && !own_length(self) &&
        static_cast<Py_ssize_t>(plan.groups[0].slots.size()) > length)
      return Ref();
    // A tree plan over a field without RGJs goes to the matrix path, which warns.
    if (through_tree && total == 0) return Ref();
    if (!fold.start(plan.n) || !fold_planned(plan, flags, fold)) return Ref();
  } else {
    Ref tree = get_field(self, &RiskFieldObject::quadtree);
    through_tree = tree.get() != Py_None && filted_idx == Py_None;
    // As in the planned branch, more RGJs than len(field) without a filter leaves numpy to raise
    // on the matrix path.
    if (!through_tree && filted_idx == Py_None && total > length) return Ref();
    const int done = through_tree ? nearest_through_tree(self, points, flags, max_depth, fold)
                                  : nearest_plain(self, points, filted_idx, flags, fold);
    if (done <= 0) return Ref();
  }
  Ref values = fold.take_values();
  if (!return_reference) return values;
  Ref refs = fold.take_keys();
  // Plain keys with a filter are positions within the filter, so they are mapped through
  // np.asarray(filted_idx) to become RGJ indices. Keys on the tree path are already RGJ indices.
  if (!through_tree && filted_idx != Py_None) {
    Ref np = global("np");
    if (!np) return Ref();
    Ref filter = call_method(np.get(), "asarray", {filted_idx});
    if (!filter) return Ref();
    refs = Ref(PyObject_GetItem(filter.get(), refs.get()));
    if (!refs) return Ref();
  }
  return Ref(PyTuple_Pack(2, values.get(), refs.get()));
}

const Signature kDistSig{"squared_dist", {"points", "filted_idx", "scaled", "inverted", "return_reference", "max_depth"}, 1, -1, false, {"None", "True", "True", "False", "2"}};

PyObject* squared_dist(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!parse_args(kDistSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* filted_idx = or_default(a[1], Py_None);
  PyObject* scaled = or_default(a[2], Py_True);
  PyObject* inverted = or_default(a[3], Py_True);
  // return_reference defaults to false, and an error while taking its truth value is propagated.
  int return_reference = a[4] ? PyObject_IsTrue(a[4]) : 0;
  if (return_reference < 0) return nullptr;
  Ref default_depth = small_int(2);
  if (!default_depth) return nullptr;
  PyObject* max_depth = or_default(a[5], default_depth.get());
  Ref points = to_point_array(a[0]);
  if (!points) return nullptr;
  Py_ssize_t length = field_length(self);
  if (length < 0) return nullptr;
  // An empty field warns and gives infinite distances. The references are -1.0 in a float64
  // vector, not integers.
  if (length == 0) {
    if (!warn(msg::kNoRGJElements)) return nullptr;
    Py_ssize_t n = PyObject_Length(points.get());
    if (n < 0) return nullptr;
    Ref dists = filled_vector(n, kInf);
    if (!dists) return nullptr;
    if (!return_reference) return dists.release();
    Ref refs = filled_vector(n, -1.0);
    if (!refs) return nullptr;
    return PyTuple_Pack(2, dists.get(), refs.get());
  }
  Ref nearest = nearest_without_matrix(self, points.get(), filted_idx, scaled, inverted, max_depth,
                                       return_reference != 0, length);
  // A result or a pending error is returned as it is. An empty Ref with no error means the matrix
  // path.
  if (nearest || PyErr_Occurred()) return nearest.release();
  // squared_dist_list is called by name through Python, so a subclass override supplies the
  // matrix.
  Ref dists = call_method(self, "squared_dist_list", {},
                          {{"points", points.get()},
                           {"filted_idx", filted_idx},
                           {"scaled", scaled},
                           {"inverted", inverted},
                           {"max_depth", max_depth}});
  if (!dists) return nullptr;
  Ref np = global("np");
  if (!np) return nullptr;
  Ref one = small_int(1);
  if (!one) return nullptr;
  if (!return_reference) {
    if (plain_matrix(dists.get())) {
      Ref values, columns;
      if (!row_minima(dists.get(), values, columns)) return nullptr;
      return values.release();
    }
    return call_method(np.get(), "min", {dists.get()}, {{"axis", one.get()}}).release();
  }
  // Without a filter the columns are the RGJs in order, so a column is its
  // RGJ's index.
  if (filted_idx == Py_None && plain_matrix(dists.get()) && PyArray_DIM(np::arr(dists.get()), 1) <= length) {
    Ref values, columns;
    if (!row_minima(dists.get(), values, columns)) return nullptr;
    return PyTuple_Pack(2, values.get(), columns.get());
  }
  // General path: argmin per row, values taken as dists[arange(rows), argmin], and references
  // found by indexing the filter, or arange(length), with the argmin columns.
  Ref min_idxs = call_method(np.get(), "argmin", {dists.get()}, {{"axis", one.get()}});
  if (!min_idxs) return nullptr;
  Ref filter;
  if (filted_idx == Py_None) {
    Ref count = int_object(length);
    if (!count) return nullptr;
    filter = call_method(np.get(), "arange", {count.get()});
  } else {
    filter = Ref::borrow(filted_idx);
  }
  if (!filter) return nullptr;
  Py_ssize_t rows = PyObject_Length(dists.get());
  if (rows < 0) return nullptr;
  Ref rows_obj = int_object(rows);
  if (!rows_obj) return nullptr;
  Ref row_index = call_method(np.get(), "arange", {rows_obj.get()});
  if (!row_index) return nullptr;
  Ref key(PyTuple_Pack(2, row_index.get(), min_idxs.get()));
  if (!key) return nullptr;
  Ref values(PyObject_GetItem(dists.get(), key.get()));
  if (!values) return nullptr;
  Ref filter_array = call_method(np.get(), "asarray", {filter.get()});
  if (!filter_array) return nullptr;
  Ref refs(PyObject_GetItem(filter_array.get(), min_idxs.get()));
  if (!refs) return nullptr;
  return PyTuple_Pack(2, values.get(), refs.get());
}

const Signature kPerSig{"squared_dist_per", {"points", "idxs", "scaled", "inverted"}, 1, -1, false, {"None", "True", "True"}};

PyObject* squared_dist_per(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!parse_args(kPerSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* scaled = or_default(a[2], Py_True);
  PyObject* inverted = or_default(a[3], Py_True);
  Ref idxs_in;
  // With idxs None or omitted, it uses an empty list. Then any point raises the count-mismatch
  // RuntimeError, and zero points simply give an empty result.
  if (a[1] == nullptr || a[1] == Py_None) {
    idxs_in = Ref(PyList_New(0));
  } else {
    idxs_in = Ref::borrow(a[1]);
  }
  if (!idxs_in) return nullptr;
  Py_ssize_t n = PyObject_Length(a[0]);
  if (n < 0) return nullptr;
  Py_ssize_t n_idxs = PyObject_Length(idxs_in.get());
  if (n_idxs < 0) return nullptr;
  Ref np = global("np");
  if (!np) return nullptr;
  if (n != n_idxs) {
    if (n_idxs == 0) {
      PyErr_SetString(PyExc_RuntimeError, msg::kCountMismatch);
      return nullptr;
    }
    // When a non-empty idxs has the wrong length, it warns and replaces idxs with arange(n), so
    // point i is measured against RGJ i.
    if (!warn(msg::kCountMismatchEach)) return nullptr;
    Ref count = int_object(n);
    if (!count) return nullptr;
    idxs_in = call_method(np.get(), "arange", {count.get()});
    if (!idxs_in) return nullptr;
  }
  Ref points = call_method(np.get(), "array", {a[0]});
  if (!points) return nullptr;
  // Distances are float64 whatever the points' type, and no point gives an
  // empty array.
  Ref dists = filled_vector(n, 1.0);
  // The n == 0 early return also covers an allocation failure, since dists is then empty and
  // release returns null.
  if (!dists || n == 0) return dists.release();
  // dtype=int makes the array integer, and an entry that cannot convert raises here.
  Ref idxs = call_method(np.get(), "array", {idxs_in.get()},
                         {{"dtype", reinterpret_cast<PyObject*>(&PyLong_Type)}});
  if (!idxs) return nullptr;
  std::vector<Py_ssize_t> idx_values;
  // The native attempt needs float64 points and indices that read as an integer array. Otherwise
  // the loop below answers every point.
  if (PyArray_TYPE(np::arr(points)) == NPY_DOUBLE && read_int_array(idxs.get(), idx_values)) {
    const int s = PyObject_IsTrue(scaled);
    if (s < 0) return nullptr;
    const int inv = PyObject_IsTrue(inverted);
    if (inv < 0) return nullptr;
    const snapshot::DistChoice choice = !s ? snapshot::kEye : (inv ? snapshot::kInverse : snapshot::kRepulsion);
    snapshot::Plan plan;
    const int planned = snapshot::plan_per(self, points.get(), idx_values, plan);
    if (planned < 0) return nullptr;
    snapshot::require_dist(plan, choice);
    // Any non-native group sends the whole batch to answer_per_index, even when a plan was made.
    if (planned && snapshot::all_native(plan)) {
      // Each point has one candidate: its fold from infinity is that candidate's value.
      Ref keys = np::empty_i64(n);
      if (!keys) return nullptr;
      double* values = np::f64_data(dists.get());
      // The entries are reset to infinity because the native fold keeps the minimum. The keys
      // buffer only receives the fold's columns and is discarded.
      std::fill_n(values, n, kInf);
      snapshot::QueryOutput out;
      out.values = values;
      out.keys = static_cast<std::int64_t*>(PyArray_DATA(np::arr(keys)));
      out.choice = choice;
      if (!snapshot::run_native(plan, snapshot::Query::squared_dist, out)) return nullptr;
      return dists.release();
    }
  }
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  // The lambda carries scaled and inverted, and answer_per_index writes each point's answer into
  // dists.
  auto ask = [&](PyObject* rgj, PyObject* rows) { return rgj_squared_dist(rgj, rows, scaled, inverted); };
  if (!answer_per_index(rgjs.get(), idxs.get(), points.get(), dists.get(), ask)) return nullptr;
  return dists.release();
}

// Each query is wrapped in query<> and fastcall and takes keywords; its docstring is built from
// the same Signature that parses its arguments.
AddMethods methods{
    {"squared_dist_list", fastcall(query<squared_dist_list>), kFastKw,
     signature_doc(kListSig, doc::kSquaredDistList)},
    {"squared_dist", fastcall(query<squared_dist>), kFastKw,
     signature_doc(kDistSig, doc::kSquaredDist)},
    {"squared_dist_per", fastcall(query<squared_dist_per>), kFastKw,
     signature_doc(kPerSig, doc::kSquaredDistPer)},
};

}  // namespace

}  // namespace vesk::ambrel
