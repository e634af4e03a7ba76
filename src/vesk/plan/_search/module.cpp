// vesk.plan._search: the binding of the route search. The field is asked
// for risk and gradients in whole batches through its public methods; the
// search itself runs with the interpreter lock released.
#define VESK_NUMPY_IMPORT
#include "native/args.h"
#include "native/module.h"
#include "native/numpy.h"
#include "vesk/plan/_search/astar.h"
#include "vesk/plan/_search/lattice.h"
#include "vesk/plan/_search/refine.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace {

using vesk::Ref;
namespace plan = vesk::plan;

// Used by the create slot the macro below defines and by exec_module's begin_exec.
vesk::InitGuard guard{"_search"};

VESK_DEFINE_CREATE(guard)

// Names made once in exec.
struct State {
  // Interned "eval" and "gradient" are the method names the probe calls on the field. They are set
  // in exec_module and released in clear_module.
  PyObject* eval_name;
  PyObject* gradient_name;
};

State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// Asks the field through its public methods, taking the interpreter lock
// back for each call. `saved` holds the thread state while the lock is free.
class FieldProbe {
 public:
  FieldProbe(PyObject* field, const State& names) : field_(field), names_(names) {}

  bool risk(const double* points, std::size_t n, double* out) {
    return ask(names_.eval_name, points, n, out, 1);
  }
  bool gradient(const double* points, std::size_t n, double* out) {
    return ask(names_.gradient_name, points, n, out, 2);
  }

  // Null while the calling thread holds the interpreter lock, so ask leaves the thread state
  // alone. run_released sets it for the time the lock is free.
  PyThreadState* saved = nullptr;

 private:
  PyObject* field_;
  const State& names_;

  // Python calls need the lock, so it is taken back before the question and released again
  // afterwards. The new thread state is stored for the next question.
  bool ask(PyObject* method, const double* points, std::size_t n, double* out, int width) {
    if (saved) PyEval_RestoreThread(saved);
    const bool ok = ask_holding_lock(method, points, n, out, width);
    if (saved) saved = PyEval_SaveThread();
    return ok;
  }

  bool ask_holding_lock(PyObject* method, const double* points, std::size_t n, double* out,
                        int width) {
    // An empty batch asks the field nothing and leaves out untouched.
    if (n == 0) return true;
    // The field gets a fresh (n, 2) array holding a copy of the points.
    Ref array = vesk::np::empty_f64({static_cast<npy_intp>(n), 2});
    if (!array) return false;
    std::memcpy(vesk::np::f64_data(array.get()), points, 2 * n * sizeof(double));
    // Slot 0 is the receiver, so this calls field.<method>(array) with the two entries counted in
    // nargs.
    PyObject* call_args[] = {field_, array.get()};
    Ref answer(PyObject_VectorcallMethod(method, call_args, 2,
                                         nullptr));
    if (!answer) return false;
    Ref values = vesk::np::as_f64(answer.get());
    if (!values) return false;
    // Only the element count is checked, not the shape. A gradient for 3 points must give 6
    // values, in whatever layout converts to that many.
    const std::size_t want = width * n;
    if (static_cast<std::size_t>(vesk::np::size(values.get())) != want) {
      PyErr_Format(PyExc_ValueError, "field.%U returned %zd values for %zd points", method,
                   static_cast<Py_ssize_t>(vesk::np::size(values.get())),
                   static_cast<Py_ssize_t>(n));
      return false;
    }
    const double* v = vesk::np::f64_data(values.get());
    // Only risk values are checked for finiteness; gradient values are copied as they come.
    if (width == 1)
      for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) {
          char text[96];
          std::snprintf(text, sizeof text, "the field's risk is not finite at (%.17g, %.17g)",
                        points[2 * k], points[2 * k + 1]);
          PyErr_SetString(PyExc_ValueError, text);
          return false;
        }
    // Copies want doubles in the order of the converted array.
    std::memcpy(out, v, want * sizeof(double));
    return true;
  }
};

// Runs work(probe) with the interpreter lock released (the probe takes it
// back for each question). A C++ exception is held until the lock is back,
// then becomes the Python one the package's boundary makes of it.
template <class Work>
bool run_released(FieldProbe& probe, Work&& work) {
  bool ok = false;
  std::exception_ptr failure;
  // The lock is released and the thread state is parked in the probe, so each probe call can take
  // the lock back.
  probe.saved = PyEval_SaveThread();
  // Any exception is caught here so it cannot escape while the lock is free.
  try {
    ok = work(probe);
  } catch (...) {
    failure = std::current_exception();
  }
  // The lock returns before any Python error is set. saved is cleared so later probe calls run as
  // lock-holding ones.
  PyEval_RestoreThread(probe.saved);
  probe.saved = nullptr;
  if (failure) {
    // Rethrown inside a try so that set_error_from_cxx runs while this exception is the one being
    // handled.
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      vesk::set_error_from_cxx();
    }
    return false;
  }
  return ok;
}

// `obj` as `count` doubles (any array-like of that many numbers).
bool read_doubles(PyObject* obj, const char* name, std::size_t count, double* out) {
  Ref a = vesk::np::as_f64(obj);
  if (!a) return false;
  // Only the total is checked, so a 2x2 array passes as the four bounds.
  if (static_cast<std::size_t>(vesk::np::size(a.get())) != count) {
    PyErr_Format(PyExc_ValueError, "%s must hold %zd numbers", name, static_cast<Py_ssize_t>(count));
    return false;
  }
  std::memcpy(out, vesk::np::f64_data(a.get()), count * sizeof(double));
  return true;
}

bool read_double(PyObject* obj, double& out) {
  out = PyFloat_AsDouble(obj);
  // PyFloat_AsDouble signals failure with -1.0 and a set error. A plain -1.0 with no error is a
  // valid value.
  return !(out == -1.0 && PyErr_Occurred());
}

// An optional limit: None for none.
bool read_limit(PyObject* obj, double& out) {
  // +inf is what the planner treats as no limit: plan_on_lattice returns its first route without
  // the risk check.
  if (obj == Py_None) {
    out = plan::kInf;
    return true;
  }
  return read_double(obj, out);
}

// (k, 2) float64 coordinates, at least two rows.
bool read_route(PyObject* obj, std::vector<double>& out) {
  Ref a = vesk::np::as_f64(obj);
  if (!a) return false;
  PyArrayObject* arr = vesk::np::arr(a);
  // A single point is refused; a route needs at least one segment.
  if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 1) != 2 || PyArray_DIM(arr, 0) < 2) {
    PyErr_SetString(PyExc_ValueError, "route must be (k, 2) coordinates with k >= 2");
    return false;
  }
  const double* d = vesk::np::f64_data(a.get());
  out.assign(d, d + 2 * PyArray_DIM(arr, 0));
  return true;
}

PyObject* route_array(const std::vector<double>& coords) {
  Ref out = vesk::np::empty_f64({static_cast<npy_intp>(coords.size() / 2), 2});
  if (!out) return nullptr;
  std::memcpy(vesk::np::f64_data(out.get()), coords.data(), coords.size() * sizeof(double));
  // Ownership of the new array passes to the caller.
  return out.release();
}

// The node count is checked against this before the lattice and its per-node arrays are made.
constexpr std::size_t kMaxNodes = 4'000'000;

const vesk::Signature kLatticeRouteSig{
    "lattice_route",
    {"field", "start", "goal", "bounds", "cell", "risk_weight", "max_risk", "check_step"}, 8};
const vesk::Signature kRefineRouteSig{
    "refine_route",
    {"field", "route", "risk_weight", "max_risk", "step", "first_move", "min_move", "bounds"}, 8};
const vesk::Signature kMeasureRouteSig{"measure_route", {"field", "route", "step"}, 3};

PyObject* lattice_route(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* in[8];
  if (!vesk::parse_args(kLatticeRouteSig, args, nargs, kwnames, in)) return nullptr;
  // Value-initialised, so max_repairs keeps its default of 2000.
  plan::LatticeQuery q{};
  double box[4], cell;
  if (!read_doubles(in[1], "start", 2, q.start) || !read_doubles(in[2], "goal", 2, q.goal) ||
      !read_doubles(in[3], "bounds", 4, box) || !read_double(in[4], cell) ||
      !read_double(in[5], q.weight) || !read_limit(in[6], q.max_risk) ||
      !read_double(in[7], q.check_step))
    return nullptr;
  // The negated comparisons also reject NaN. The start must lie inside bounds because make_lattice
  // anchors a node on it.
  if (!(cell > 0) || !std::isfinite(cell) || !(q.check_step > 0) || !(box[0] <= q.start[0]) ||
      !(q.start[0] <= box[2]) || !(box[1] <= q.start[1]) || !(q.start[1] <= box[3])) {
    PyErr_SetString(PyExc_ValueError, "lattice_route needs a positive cell and a start inside bounds");
    return nullptr;
  }
  // For bounds (0, 0, 1000, 1000), cell 0.5 and start (0, 0), this gives 2001 * 2001 = 4,004,001
  // nodes, which is refused. A NaN count also fails the test below.
  const double nodes = plan::lattice_nodes(box[0], box[1], box[2], box[3], cell, q.start[0], q.start[1]);
  if (!(nodes <= static_cast<double>(kMaxNodes))) {
    char text[128];
    std::snprintf(text, sizeof text, "cell_size %g makes %.0f lattice nodes, more than %zu",
                  cell, nodes, kMaxNodes);
    PyErr_SetString(PyExc_ValueError, text);
    return nullptr;
  }
  // Because a node sits exactly on start, plan_on_lattice's rounding of the start lands on that
  // node.
  const plan::Lattice lat = plan::make_lattice(box[0], box[1], box[2], box[3], cell, q.start[0], q.start[1]);

  // The lock is still held here; saved is null, so this question goes straight to the field.
  FieldProbe probe(in[0], *state_of(module));
  // The goal's risk is asked once and goes into the cost of every leg into the goal. A non-finite
  // answer fails with a ValueError.
  if (!probe.risk(q.goal, 1, &q.goal_risk)) return nullptr;
  std::vector<double> coords;
  plan::Outcome outcome = plan::Outcome::failed;
  // Outcome::failed arises only from a failed probe call, which has already set the Python error,
  // so false here means an error is pending.
  if (!run_released(probe, [&](FieldProbe& p) {
        outcome = plan::plan_on_lattice(lat, p, q, coords);
        return outcome != plan::Outcome::failed;
      }))
    return nullptr;
  // failed cannot reach this point, so every other outcome is gave_up.
  const char* status = outcome == plan::Outcome::found      ? "found"
                       : outcome == plan::Outcome::no_route ? "no_route"
                                                            : "gave_up";
  // Only a found route is returned as coordinates; no_route and gave_up carry None.
  Ref route = outcome == plan::Outcome::found ? Ref(route_array(coords)) : Ref(vesk::new_none());
  if (!route) return nullptr;
  // "O" takes its own reference, and Ref drops the local one.
  return Py_BuildValue("(sO)", status, route.get());
}

PyObject* refine_route(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* in[8];
  if (!vesk::parse_args(kRefineRouteSig, args, nargs, kwnames, in)) return nullptr;
  std::vector<double> coords;
  plan::RefineParams p{};
  if (!read_route(in[1], coords) || !read_double(in[2], p.weight) ||
      !read_limit(in[3], p.max_risk) || !read_double(in[4], p.step) ||
      !read_double(in[5], p.first_move) || !read_double(in[6], p.min_move) ||
      !read_doubles(in[7], "bounds", 4, p.box))
    return nullptr;
  // NaN fails each test. first_move >= min_move makes every interior vertex active in the first
  // round, since trial distances start at first_move.
  if (!(p.step > 0) || !(p.min_move > 0) || !(p.first_move >= p.min_move)) {
    PyErr_SetString(PyExc_ValueError, "refine_route needs step > 0 and first_move >= min_move > 0");
    return nullptr;
  }
  FieldProbe probe(in[0], *state_of(module));
  // The Refiner changes coords in place. A two-point route comes back unchanged.
  if (!run_released(probe, [&](FieldProbe& pr) { return plan::Refiner(coords, p).run(pr); }))
    return nullptr;
  return route_array(coords);
}

PyObject* measure_route(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* in[3];
  if (!vesk::parse_args(kMeasureRouteSig, args, nargs, kwnames, in)) return nullptr;
  std::vector<double> coords;
  double step;
  if (!read_route(in[1], coords) || !read_double(in[2], step)) return nullptr;
  if (!(step > 0)) {
    PyErr_SetString(PyExc_ValueError, "measure_route needs step > 0");
    return nullptr;
  }
  plan::Measure m;
  FieldProbe probe(in[0], *state_of(module));
  // Sampling and measuring run without the lock; only pr.risk takes it back.
  if (!run_released(probe, [&](FieldProbe& pr) {
        plan::Samples s;
        const std::size_t n = coords.size() / 2;
        for (std::size_t seg = 0; seg + 1 < n; ++seg)
          plan::add_segment_samples(s, &coords[2 * seg], &coords[2 * seg + 2], step);
        std::vector<double> risk(s.points.size() / 2);
        if (!pr.risk(s.points.data(), risk.size(), risk.data())) return false;
        m = plan::measure(coords.data(), n, s, risk.data());
        return true;
      }))
    return nullptr;
  return Py_BuildValue("(ddd)", m.length, m.area, m.highest);
}

// fn behind the shared C++ exception boundary, as a method table entry.
template <PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction as_cfunction() {
  // The cast goes through a plain function pointer type. The METH_FASTCALL | METH_KEYWORDS flags
  // in the table tell Python the real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vesk::guarded<fn>));
}

// The null entry ends the table.
PyMethodDef methods[] = {
    {"lattice_route", as_cfunction<lattice_route>(), METH_FASTCALL | METH_KEYWORDS,
     vesk::signature_doc(kLatticeRouteSig,
     "The least-cost route on a 16-move lattice of spacing cell anchored on\n"
     "start, over bounds (xmin, ymin, xmax, ymax). Returns (status, route):\n"
     "('found', (k, 2) coordinates from start to goal), ('no_route', None) or\n"
     "('gave_up', None) when repairs against max_risk did not converge.", "$module")},
    {"refine_route", as_cfunction<refine_route>(), METH_FASTCALL | METH_KEYWORDS,
     vesk::signature_doc(kRefineRouteSig,
     "The route with its interior vertices moved to lower length + risk_weight *\n"
     "accumulated risk (trapezoid integral at spacing step); every accepted move\n"
     "lowers that cost and keeps every sample within max_risk.", "$module")},
    {"measure_route", as_cfunction<measure_route>(), METH_FASTCALL | METH_KEYWORDS,
     vesk::signature_doc(kMeasureRouteSig,
     "(length, accumulated risk, highest risk) of the route, each segment\n"
     "sampled at spacing at most step, ends included (trapezoid rule).", "$module")},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (!guard.begin_exec()) return -1;
  // The NumPy C API must be imported before any of the functions build or convert arrays.
  if (vesk::np::import() < 0) return -1;
  State* st = state_of(module);
  // On failure the error is already set, and -1 makes the import fail.
  st->eval_name = PyUnicode_InternFromString("eval");
  if (st->eval_name == nullptr) return -1;
  st->gradient_name = PyUnicode_InternFromString("gradient");
  if (st->gradient_name == nullptr) return -1;
  return 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  State* st = state_of(module);
  // Returns early if the module has no state block.
  if (st == nullptr) return 0;
  Py_VISIT(st->eval_name);
  Py_VISIT(st->gradient_name);
  return 0;
}

int clear_module(PyObject* module) {
  State* st = state_of(module);
  if (st == nullptr) return 0;
  // Py_CLEAR nulls the fields, so a second clear, as free_module may cause, does nothing.
  Py_CLEAR(st->eval_name);
  Py_CLEAR(st->gradient_name);
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(vesk::guarded<vesk_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(vesk::guarded<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// sizeof(State) makes Python allocate the per-module block that state_of returns.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_search",
                          "The native route search of vesk.plan.", sizeof(State), methods, slots,
                          traverse_module, clear_module, free_module};

}  // namespace

// Multi-phase initialisation: the create and exec slots run after this returns the definition.
PyMODINIT_FUNC PyInit__search() { return PyModuleDef_Init(&module_def); }
