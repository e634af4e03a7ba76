// Risk at points: the largest risk any candidate RGJ assigns. Through the
// quadtree each group of points consults only its serving quad's RGJs.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field_lock.h"
#include "vesk/field/ambrel/query_support.h"
#include "vesk/field/ambrel/rgj_calls.h"
#include "vesk/field/ambrel/snapshot.h"

#include <cmath>

namespace vesk::ambrel {

namespace {

PyObject* eval_name() { return module_state().eval; }

// The largest of `risk` and `best` into `best`, entry by entry; NaN wins,
// as in numpy's max.
void fold_max(double* best, const char* risk, npy_intp stride, npy_intp n) {
  for (npy_intp i = 0; i < n; ++i) {
    double v = *reinterpret_cast<const double*>(risk + i * stride);
    if (!std::isnan(best[i]) && (std::isnan(v) || v > best[i])) best[i] = v;
  }
}

// np.max(np.stack(columns, axis=1), axis=1) over the candidates' answers.
// Float64 vectors of n entries are folded into a running maximum as they
// come, so the plain path never holds one column per RGJ; anything else is
// kept and stacked with that maximum at the end, which gives numpy's answer
// and numpy's errors.
class ColumnMax {
 public:
  explicit ColumnMax(npy_intp n) : n_(n) {}

  bool add(Ref column) {
    npy_intp stride = 0;
    const char* data = f64_vector(column.get(), n_, &stride);
    if (data == nullptr) {
      others_.push_back(std::move(column));
      return true;
    }
    if (!best_) {
      best_ = np::empty_f64({n_});
      if (!best_) return false;
      double* dst = np::f64_data(best_.get());
      for (npy_intp i = 0; i < n_; ++i) dst[i] = *reinterpret_cast<const double*>(data + i * stride);
      return true;
    }
    fold_max(np::f64_data(best_.get()), data, stride, n_);
    return true;
  }

  Ref result() {
    if (others_.empty()) return std::move(best_);
    Ref np = global("np");
    if (!np) return Ref();
    Ref list(PyList_New(0));
    if (!list) return Ref();
    if (best_ && PyList_Append(list.get(), best_.get()) < 0) return Ref();
    for (const Ref& column : others_) {
      if (PyList_Append(list.get(), column.get()) < 0) return Ref();
    }
    Ref one = small_int(1);
    if (!one) return Ref();
    Ref stacked = call_method(np.get(), "stack", {list.get()}, {{"axis", one.get()}});
    if (!stacked) return Ref();
    return call_method(np.get(), "max", {stacked.get()}, {{"axis", one.get()}});
  }

 private:
  npy_intp n_;
  Ref best_;
  std::vector<Ref> others_;
};

// The largest risk the RGJs give each point (at least one RGJ).
Ref max_risk(const std::vector<Ref>& rgjs, PyObject* points) {
  Py_ssize_t n = PyObject_Length(points);
  if (n < 0) return Ref();
  ColumnMax risk_max(n);
  for (const Ref& rgj : rgjs) {
    Ref risk = rgj_eval(rgj.get(), points);
    if (!risk || !risk_max.add(std::move(risk))) return Ref();
  }
  return risk_max.result();
}

// A query over a snapshot: groups with an RGJ of another class ask their
// candidates in turn, the others run natively. Points no group holds (their
// quads list nothing) have risk 0.
Ref eval_planned(const snapshot::Plan& plan) {
  Ref results = np::zeros_f64({plan.n});
  if (!results) return Ref();
  std::vector<Ref> rgjs;
  for (const snapshot::Group& g : plan.groups) {
    if (g.native) continue;
    Ref group = plan.gather(g);
    if (!group) return Ref();
    rgjs.clear();
    for (std::int32_t slot : g.slots) rgjs.push_back(Ref::borrow(plan.rgj_objects[slot].get()));
    Ref values = max_risk(rgjs, group.get());
    if (!values) return Ref();
    Ref rows = intp_array(std::vector<npy_intp>(g.rows.begin(), g.rows.end()));
    if (!rows || PyObject_SetItem(results.get(), rows.get(), values.get()) < 0) return Ref();
  }
  snapshot::QueryOutput out;
  out.values = np::f64_data(results.get());
  if (!snapshot::run_native(plan, snapshot::Query::eval, out)) return Ref();
  return results;
}

// The plain path: every candidate evaluates all points.
Ref eval_plain(PyObject* self, PyObject* points, PyObject* filted_idx) {
  snapshot::Plan plan;
  const int planned = snapshot::plan_plain(self, points, filted_idx, plan);
  if (planned < 0) return Ref();
  if (planned) return eval_planned(plan);
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  std::vector<Ref> rgj_list;
  if (!candidates(rgjs.get(), filted_idx, rgj_list)) return Ref();
  if (rgj_list.empty()) {
    Ref np = global("np");
    if (!np) return Ref();
    Ref one = small_int(1);
    if (!one) return Ref();
    Ref sums = call_method(np.get(), "sum", {points}, {{"axis", one.get()}});
    if (!sums) return Ref();
    Ref zero = from_double(0.0);
    if (!zero) return Ref();
    return Ref(PyNumber_Multiply(sums.get(), zero.get()));
  }
  return max_risk(rgj_list, points);
}

const Signature kEvalSig{"eval", {"points", "filted_idx", "max_depth"}, 1, -1, false, {"None", "2"}};

PyObject* eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Through the tree quad by quad, for trees and groupings the snapshot does
// not read, or an eval overridden on the instance's class.
Ref eval_through_tree(PyObject* self, PyObject* points, PyObject* max_depth) {
  // Held once more, so that no quad's native answer lets go of the lock
  // before the last quad is read.
  FieldLock hold(self);
  Py_ssize_t n = PyObject_Length(points);
  if (n < 0) return Ref();
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  Py_ssize_t total = PyObject_Length(rgjs.get());
  if (total < 0) return Ref();
  if (total == 0) return np::zeros_f64({n});
  Grouping groups;
  if (!groups.run(self, points, max_depth)) return Ref();
  Ref results = np::zeros_f64({n});
  if (!results) return Ref();
  PyObject* rgj_idx_name = module_state().rgj_idx;
  while (groups.next()) {
    Ref rgj_indices(PyObject_GetAttr(groups.quad(), rgj_idx_name));
    if (!rgj_indices) return Ref();
    Ref group;
    if (!groups.native()) {
      group = groups.take(points);
      if (!group) return Ref();
    }
    Py_ssize_t k = PyObject_Length(rgj_indices.get());
    if (k < 0) return Ref();
    if (k == 0) continue;
    if (!group) {
      group = groups.take(points);
      if (!group) return Ref();
    }
    Ref method(PyObject_GetAttr(self, eval_name()));
    if (!method) return Ref();
    Ref values = is_own_method(method.get(), self, query<eval>)
                     ? eval_plain(self, group.get(), rgj_indices.get())
                     : call(method.get(), {group.get()}, {{"filted_idx", rgj_indices.get()}});
    if (!values || !groups.assign(results.get(), values.get())) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return results;
}

PyObject* eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kEvalSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* filted_idx = or_default(a[1], Py_None);
  Ref default_depth = small_int(2);
  if (!default_depth) return nullptr;
  Ref points = to_point_array(a[0]);
  if (!points) return nullptr;
  PyObject* max_depth = or_default(a[2], default_depth.get());
  snapshot::Plan plan;
  const int planned = snapshot::plan_query(self, points.get(), filted_idx, max_depth, plan);
  if (planned < 0) return nullptr;
  if (planned) {
    // Through the tree an eval overridden on the class answers each quad.
    Ref method(PyObject_GetAttr(self, eval_name()));
    if (!method) return nullptr;
    if (!plan.through_tree || is_own_method(method.get(), self, query<eval>)) return eval_planned(plan).release();
  }
  Ref tree = get_field(self, &RiskFieldObject::quadtree);
  if (tree.get() != Py_None && filted_idx == Py_None) {
    return eval_through_tree(self, points.get(), max_depth).release();
  }
  return eval_plain(self, points.get(), filted_idx).release();
}

const Signature kEvalPerSig{"eval_per", {"points", "idxs"}, 1, -1, false, {"None"}};

PyObject* eval_per(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kEvalPerSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* points_in = a[0];
  PyObject* idxs_in = or_default(a[1], Py_None);
  Py_ssize_t n_given = PyObject_Length(points_in);
  if (n_given < 0) return nullptr;
  Py_ssize_t n_idxs = PyObject_Length(idxs_in);
  if (n_idxs < 0) return nullptr;
  if (n_given != n_idxs) {
    PyErr_SetString(PyExc_RuntimeError, msg::kCountMismatch);
    return nullptr;
  }
  Ref points = to_point_array(points_in);
  if (!points) return nullptr;
  // No point, no risk: an empty batch answers an empty array.
  if (n_given == 0) return np::zeros_f64({0}).release();
  Py_ssize_t n = PyObject_Length(points.get());
  if (n < 0) return nullptr;
  Ref np = global("np");
  if (!np) return nullptr;
  Ref idxs = call_method(np.get(), "array", {idxs_in},
                         {{"dtype", reinterpret_cast<PyObject*>(&PyLong_Type)}});
  if (!idxs) return nullptr;
  Ref evals = np::empty_f64({n});
  if (!evals) return nullptr;
  for (double& v : np::f64_span(evals.get())) v = 1.0;
  std::vector<Py_ssize_t> idx_values;
  if (read_int_array(idxs.get(), idx_values)) {
    snapshot::Plan plan;
    const int planned = snapshot::plan_per(self, points.get(), idx_values, plan);
    if (planned < 0) return nullptr;
    if (planned && snapshot::all_native(plan)) {
      snapshot::QueryOutput out;
      out.values = np::f64_data(evals.get());
      if (!snapshot::run_native(plan, snapshot::Query::eval, out)) return nullptr;
      return evals.release();
    }
  }
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  if (!answer_per_index(rgjs.get(), idxs.get(), points.get(), evals.get(), rgj_eval)) return nullptr;
  return evals.release();
}

// field(points, filted_idx=None, max_depth=2) is field.eval(...), reached by
// attribute lookup so that an override answers.
PyObject* call_field(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  const Signature sig{"__call__", {"points", "filted_idx", "max_depth"}, 1};
  if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
  Ref default_depth = small_int(2);
  if (!default_depth) return nullptr;
  return call_method(self, "eval", {a[0], or_default(a[1], Py_None), or_default(a[2], default_depth.get())})
      .release();
}

AddMethods methods{
    {"eval", fastcall(query<eval>), kFastKw,
     signature_doc(kEvalSig, doc::kEval)},
    {"eval_per", fastcall(query<eval_per>), kFastKw,
     signature_doc(kEvalPerSig, doc::kEvalPer)},
};

AddSlots slots{
    {Py_tp_call, reinterpret_cast<void*>(guarded<call_field>)},
};

}  // namespace

}  // namespace vesk::ambrel
