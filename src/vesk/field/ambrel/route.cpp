// Route estimates: the route is sampled by vesk.fn, the field's risk is
// evaluated at all samples in one call, transformed, and reduced to a
// step-weighted sum or to a maximum.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field.h"
#include "vesk/field/ambrel/field_lock.h"


namespace vesk::ambrel {

namespace {

// Each of the two estimators first runs parse_route_args, which fills in any missing argument: the
// step default of its method, n of 0, its own identity function as scale_transform, and max_depth
// of 3. It then calls sample_risks, which samples the route, drops the end sample when n is
// positive, asks self.eval for the risks and applies the transform. The area estimate multiplies
// the sum of those values by the step the sampler reports. The highest-risk estimate takes their
// max. identity serves as the default scale_transform, returning a new reference to its argument.
PyObject* identity(PyObject*, PyObject* value) { return Py_NewRef(value); }

// Each method has its own definition, so its default transform is a function object of its own.
PyMethodDef area_identity_def{"identity", guarded<identity>, METH_O, "Returns its argument unchanged."};
PyMethodDef highest_identity_def{"identity", guarded<identity>, METH_O, "Returns its argument unchanged."};

// The default scale_transform of each method (created once, kept for the
// life of the process like the module itself).
PyObject* default_transform(PyMethodDef* def, PyObject*& slot) {
  // Built on the first call that needs it and cached in the slot, never released. If creation
  // fails the slot stays null, the exception stands, and the next call tries again.
  if (slot == nullptr) slot = PyCFunction_New(def, nullptr);
  return slot;
}
PyObject* area_identity = nullptr;
PyObject* highest_identity = nullptr;

// Unpacks exactly three values from any iterable, with the wording of a
// failed tuple unpacking.
bool unpack3(PyObject* packed, Ref out[3]) {
  // Any iterable is accepted, not only a tuple, and exactly three items must come out of it.
  Ref it(PyObject_GetIter(packed));
  if (!it) return false;
  for (Py_ssize_t i = 0; i < 3; ++i) {
    out[i] = Ref(PyIter_Next(it.get()));
    if (!out[i]) {
      if (PyErr_Occurred()) return false;
      // i is the count received before running out, and the plural suffix is dropped only when i
      // is 1.
      PyErr_Format(PyExc_ValueError, msg::kNeedMoreToUnpack, i, i == 1 ? "" : "s");
      return false;
    }
  }
  // A fourth item is enough to fail; the iterator is not read any further.
  Ref extra(PyIter_Next(it.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, msg::kTooManyToUnpack, static_cast<Py_ssize_t>(3));
    return false;
  }
  // A null fourth item may hide an error raised while fetching it, so that error decides the
  // result.
  return !PyErr_Occurred();
}

// The transformed risks at the route's samples and the step the sampler used.
bool sample_risks(PyObject* self, PyObject* const* a, Ref& f_eval, Ref& step_used) {
  PyObject* route_arg = a[0];
  PyObject* step = a[1];
  PyObject* n = a[2];
  PyObject* transform = a[3];
  PyObject* max_depth = a[4];

  Ref np = global("np");
  if (!np) return false;
  Ref route = call_method(np.get(), "array", {route_arg});
  if (!route) return false;
  Ref fn = global("fn");
  if (!fn) return false;
  Ref sampler = getattr(fn.get(), "interpolate_along_route");
  if (!sampler) return false;
  // With return_step_n the sampler answers three values: the samples, the step it used and a third
  // that is unpacked but never used.
  Ref packed = call(sampler.get(), {},
                    {{"route", route.get()}, {"step", step}, {"n", n}, {"return_step_n", Py_True}});
  if (!packed) return false;
  Ref parts[3];
  if (!unpack3(packed.get(), parts)) return false;
  Ref samples = std::move(parts[0]);
  step_used = std::move(parts[1]);

  Ref zero = from_ssize(0);
  if (!zero) return false;
  // The comparison goes through Python, so n can be any object comparable with 0. The default of 0
  // leaves the samples whole.
  int n_le_zero = PyObject_RichCompareBool(n, zero.get(), Py_LE);
  if (n_le_zero < 0) return false;
  if (!n_le_zero) {
    // n > 0 samples the end point too; it carries no step of its own
    PyMappingMethods* mapping = Py_TYPE(samples.get())->tp_as_mapping;
    if (mapping == nullptr || mapping->mp_subscript == nullptr) {
      PyErr_Format(PyExc_TypeError, msg::kUnsliceable, Py_TYPE(samples.get())->tp_name);
      return false;
    }
    Ref minus_one = from_ssize(-1);
    if (!minus_one) return false;
    // slice(None, -1) keeps all but the last sample: 11 samples become 10 evaluated points.
    Ref all_but_last(PySlice_New(nullptr, minus_one.get(), nullptr));
    if (!all_but_last) return false;
    samples = Ref(PyObject_GetItem(samples.get(), all_but_last.get()));
    if (!samples) return false;
  }

  // eval is looked up by attribute so an override on the class answers, and filted_idx keeps its
  // default.
  Ref risks = call_method(self, "eval", {}, {{"points", samples.get()}, {"max_depth", max_depth}});
  if (!risks) return false;
  // The transform is called once, on the whole array of risks.
  f_eval = call(transform, {risks.get()});
  return static_cast<bool>(f_eval);
}

const Signature kAreaSig{"estimate_route_area", {"route", "step", "n", "scale_transform", "max_depth"}, 1, -1, false, {"0.001", "0", "...", "3"}};
const Signature kHighestSig{"estimate_route_highest_risk", {"route", "step", "n", "scale_transform", "max_depth"}, 1, -1, false, {"0.01", "0", "...", "3"}};

bool parse_route_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, double default_step, PyMethodDef* identity_def,
                      PyObject*& identity_slot, PyObject* out[5], Ref& owned_step,
                      Ref& owned_numbers) {
  if (!parse_args(sig, args, nargs, kwnames, out)) return false;
  if (out[1] == nullptr) {
    // The new float is owned by the caller's owned_step, because out only borrows it.
    owned_step = from_double(default_step);
    if (!owned_step) return false;
    out[1] = owned_step.get();
  }
  // The caller's owned_numbers keeps the borrowed 0 and 3 in out[2] and out[4] alive until the
  // estimate returns.
  owned_numbers = Ref(Py_BuildValue("(ii)", 0, 3));
  if (!owned_numbers) return false;
  if (out[2] == nullptr) out[2] = PyTuple_GET_ITEM(owned_numbers.get(), 0);
  if (out[3] == nullptr) {
    out[3] = default_transform(identity_def, identity_slot);
    if (out[3] == nullptr) return false;
  }
  if (out[4] == nullptr) out[4] = PyTuple_GET_ITEM(owned_numbers.get(), 1);
  return true;
}

PyObject* estimate_route_area(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  Ref owned_step, owned_numbers;
  if (!parse_route_args(kAreaSig, args, nargs, kwnames, 0.001, &area_identity_def, area_identity, a,
                        owned_step, owned_numbers)) {
    return nullptr;
  }
  Ref f_eval, step_used;
  if (!sample_risks(self, a, f_eval, step_used)) return nullptr;
  // For example, transformed risks 0.2, 0.4 and 0.4 with a step of 0.5 give 1.0 × 0.5 = 0.5.
  Ref total = call_method(f_eval.get(), "sum", {});
  if (!total) return nullptr;
  // The factor is the step returned by the sampler, not the step that was asked for.
  return PyNumber_Multiply(total.get(), step_used.get());
}

PyObject* estimate_route_highest_risk(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  PyObject* a[5];
  Ref owned_step, owned_numbers;
  if (!parse_route_args(kHighestSig, args, nargs, kwnames, 0.01, &highest_identity_def,
                        highest_identity, a, owned_step, owned_numbers)) {
    return nullptr;
  }
  Ref f_eval, step_used;
  if (!sample_risks(self, a, f_eval, step_used)) return nullptr;
  return call_method(f_eval.get(), "max", {}).release();
}

AddMethods methods{
    {"estimate_route_area", fastcall(query<estimate_route_area>), kFastKw,
     signature_doc(kAreaSig, doc::kRouteArea)},
    {"estimate_route_highest_risk", fastcall(query<estimate_route_highest_risk>), kFastKw,
     signature_doc(kHighestSig, doc::kRouteHighest)},
};

}  // namespace

}  // namespace vesk::ambrel
