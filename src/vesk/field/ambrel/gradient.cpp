// Risk gradient at points: through the quadtree the sum over the serving
// quad's RGJs, otherwise the gradient of each point's nearest RGJ.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field_lock.h"
#include "vesk/field/ambrel/query_support.h"
#include "vesk/field/ambrel/rgj_calls.h"
#include "vesk/field/ambrel/snapshot.h"

namespace vesk::ambrel {

namespace {

// grad[rows] += g for a float64 (k, 2) g; false (no error) for anything
// else, which then goes through numpy.
bool add_rows_native(PyObject* grad, const std::vector<npy_intp>& rows, PyObject* g) {
  // The fast path takes only a float64, 2-D, aligned, native-order array with one row per target
  // row and two columns. Strides are honoured, so strided views qualify. Row i of g is added into
  // row rows[i] of grad: rows {4, 7} with g [[1,2],[3,4]] add (1,2) to grad[4] and (3,4) to
  // grad[7].
  if (!PyArray_Check(g)) return false;
  PyArrayObject* a = np::arr(g);
  if (PyArray_TYPE(a) != NPY_DOUBLE || PyArray_NDIM(a) != 2 ||
      PyArray_DIM(a, 0) != static_cast<npy_intp>(rows.size()) || PyArray_DIM(a, 1) != 2 ||
      !PyArray_ISALIGNED(a) || PyArray_ISBYTESWAPPED(a)) {
    return false;
  }
  const char* src = PyArray_BYTES(a);
  const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
  // grad is the (n, 2) float64 array made by np::zeros_f64, so its data is read as packed pairs.
  double* dst = np::f64_data(grad);
  for (size_t i = 0; i < rows.size(); ++i) {
    const char* row = src + static_cast<npy_intp>(i) * s0;
    dst[2 * rows[i]] += *reinterpret_cast<const double*>(row);
    dst[2 * rows[i] + 1] += *reinterpret_cast<const double*>(row + s1);
  }
  return true;
}

// tmp = grad[index]; tmp += g; grad[index] = tmp
bool add_rows_numpy(PyObject* grad, PyObject* index, PyObject* g) {
  // An index array makes grad[index] a copy, so the in-place sum has to be written back with
  // SetItem.
  Ref rows(PyObject_GetItem(grad, index));
  if (!rows) return false;
  Ref sum(PyNumber_InPlaceAdd(rows.get(), g));
  if (!sum) return false;
  return PyObject_SetItem(grad, index, sum.get()) == 0;
}

// The tree path over a snapshot (selecting mode): groups with an RGJ of
// another class ask each candidate, the others run natively.
bool planned_gradient(snapshot::Plan& plan, PyObject* grad, PyObject* min_dist_select, bool select) {
  // Groups marked native are skipped here and filled by run_native at the end. The rest ask each
  // candidate RGJ object and accumulate its answer into the group's rows.
  snapshot::require_grad(plan, !select);
  for (const snapshot::Group& g : plan.groups) {
    if (g.native) continue;
    Ref pts = plan.gather(g);
    if (!pts) return false;
    const std::vector<npy_intp> rows(g.rows.begin(), g.rows.end());
    Ref index;
    for (std::int32_t slot : g.slots) {
      Ref d = rgj_selecting(plan.rgj_objects[slot].get(), kGradient, pts.get(), min_dist_select);
      if (!d) return false;
      if (add_rows_native(grad, rows, d.get())) continue;
      // The index array is built once per group, and only when some answer misses the native add.
      if (!index) index = intp_array(rows);
      if (!index || !add_rows_numpy(grad, index.get(), d.get())) return false;
    }
  }
  snapshot::QueryOutput out;
  out.grad = np::f64_data(grad);
  // A truthy mode runs the selecting gradient; otherwise the gradient summed over all candidates.
  return snapshot::run_native(plan, select ? snapshot::Query::gradient : snapshot::Query::gradient_all, out);
}

// The Python route over Grouping: for each serving quad, every index in its rgj_idx picks an RGJ
// from the field, and that RGJ's gradient at the quad's points is added to their rows.
bool through_tree(PyObject* self, PyObject* points, PyObject* grad, PyObject* min_dist_select,
                  PyObject* max_depth) {
  Grouping groups;
  if (!groups.run(self, points, max_depth)) return false;
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  PyObject* rgj_idx_name = module_state().rgj_idx;
  while (groups.next()) {
    Ref pts = groups.take(points);
    if (!pts) return false;
    Ref listed(PyObject_GetAttr(groups.quad(), rgj_idx_name));
    if (!listed) return false;
    Ref it(PyObject_GetIter(listed.get()));
    if (!it) return false;
    Ref index;
    while (Ref idx{PyIter_Next(it.get())}) {
      Ref rgj = rgj_at(rgjs.get(), idx.get());
      if (!rgj) return false;
      Ref g = rgj_selecting(rgj.get(), kGradient, pts.get(), min_dist_select);
      if (!g) return false;
      // Native row lists exist only when the grouping itself ran natively.
      if (groups.native() && add_rows_native(grad, groups.native_rows(), g.get())) continue;
      if (!index) index = groups.index_object();
      if (!index || !add_rows_numpy(grad, index.get(), g.get())) return false;
    }
    // Tells an error raised by the rgj_idx iterator apart from its end.
    if (PyErr_Occurred()) return false;
  }
  return !PyErr_Occurred();
}

bool nearest_rgj(PyObject* self, PyObject* points, PyObject* grad, PyObject* min_dist_select, int select) {
  // return_reference=True makes squared_dist also return, for each point, the index of its nearest
  // RGJ. Only those indices are used.
  Ref result = call_method(self, "squared_dist", {}, {{"points", points}, {"return_reference", Py_True}});
  if (!result) return false;
  Ref dists, grad_idxs;
  if (!unpack2(result.get(), dists, grad_idxs)) return false;
  // grad is zeros: adding each point's one gradient is assigning it
  std::vector<Py_ssize_t> idx_values;
  // The native plan is tried only for a boolean-like mode, and only when the indices read as plain
  // integers.
  if ((select || min_dist_select == Py_False) && read_int_array(grad_idxs.get(), idx_values)) {
    snapshot::Plan plan;
    const int planned = snapshot::plan_per(self, points, idx_values, plan);
    if (planned < 0) return false;
    snapshot::require_grad(plan, !select);
    // A plan with any non-native group falls through to asking each RGJ, and grad is still all
    // zeros at that point.
    if (planned && snapshot::all_native(plan)) {
      snapshot::QueryOutput out;
      out.grad = np::f64_data(grad);
      return snapshot::run_native(plan, select ? snapshot::Query::gradient : snapshot::Query::gradient_all, out);
    }
  }
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  auto ask = [&](PyObject* rgj, PyObject* rows) {
    return rgj_selecting(rgj, kGradient, rows, min_dist_select);
  };
  // answer_per_index hands each RGJ the rows whose index names it and writes that RGJ's answer
  // into those rows.
  return answer_per_index(rgjs.get(), grad_idxs.get(), points, grad, ask);
}

const Signature kGradientSig{"gradient", {"points", "min_dist_select", "max_depth"}, 1, -1, false, {"True", "2"}};

PyObject* gradient(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kGradientSig, args, nargs, kwnames, a)) return nullptr;
  // min_dist_select defaults to True and max_depth to 2, as in the signature.
  PyObject* min_dist_select = or_default(a[1], Py_True);
  Ref default_depth = small_int(2);
  if (!default_depth) return nullptr;
  Ref points = to_point_array(a[0]);
  if (!points) return nullptr;
  Py_ssize_t length = field_length(self);
  if (length < 0) return nullptr;
  // An empty field gives points * 0.0: zeros of the points' own shape, e.g. (3, 2) for three
  // points, without consulting any tree.
  if (length == 0) {
    Ref zero = from_double(0.0);
    if (!zero) return nullptr;
    return PyNumber_Multiply(points.get(), zero.get());
  }
  Py_ssize_t n = PyObject_Length(points.get());
  if (n < 0) return nullptr;
  // Starts at zeros because every path below adds into grad.
  Ref grad = np::zeros_f64({n, 2});
  if (!grad) return nullptr;
  PyObject* max_depth = or_default(a[2], default_depth.get());
  const int select = PyObject_IsTrue(min_dist_select);
  if (select < 0) return nullptr;
  // The loop repeats only when planning finds the tree gone after it was seen, so the next pass
  // takes the tree-less route.
  for (;;) {
    {
      // Without a tree: the nearest RGJs and their gradients from one state.
      FieldLock lock(self);
      if (get_field(self, &RiskFieldObject::quadtree).get() == Py_None) {
        if (!nearest_rgj(self, points.get(), grad.get(), min_dist_select, select)) return nullptr;
        return grad.release();
      }
    }
    snapshot::Plan plan;
    // A mode given by an object other than a bool is asked of each RGJ.
    const bool native = select || min_dist_select == Py_False;
    const int planned = native ? snapshot::plan_query(self, points.get(), Py_None, max_depth, plan) : 0;
    if (planned < 0) return nullptr;
    if (planned && !plan.through_tree) continue;  // the tree went meanwhile
    // A zero from planning means either a non-native mode or a plan that declined; both go through
    // the Python grouping.
    const bool ok = planned ? planned_gradient(plan, grad.get(), min_dist_select, select)
                            : through_tree(self, points.get(), grad.get(), min_dist_select, max_depth);
    if (!ok) return nullptr;
    return grad.release();
  }
}

// The query wrapper holds the field lock around the whole call; the inner lock above nests within
// it.
AddMethods methods{
    {"gradient", fastcall(query<gradient>), kFastKw,
     signature_doc(kGradientSig, doc::kGradient)},
};

}  // namespace

}  // namespace vesk::ambrel
