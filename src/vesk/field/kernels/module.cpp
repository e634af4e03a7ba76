// vesk.field.kernels: numeric kernels shared by the geometry classes.
#define VESK_NUMPY_IMPORT
#include "native/args.h"
#include "native/module.h"
#include "native/numpy.h"
#include "vesk/field/kernels/segment_repulsion.h"

namespace {

using vesk::guarded;

vesk::InitGuard guard{"kernels"};

VESK_DEFINE_CREATE(guard)

constexpr const char kFname[] = "segment_repulsion_vectors";

vesk::Ref shape_text(PyArrayObject* a) {
  vesk::Ref dims(PyTuple_New(PyArray_NDIM(a)));
  if (!dims) return vesk::Ref();
  for (int i = 0; i < PyArray_NDIM(a); ++i) {
    PyObject* d = PyLong_FromSsize_t(PyArray_DIM(a, i));
    if (d == nullptr) return vesk::Ref();
    PyTuple_SET_ITEM(dims.get(), i, d);
  }
  return vesk::Ref(PyObject_Repr(dims.get()));
}

// obj as a C-contiguous float64 array of `ndim` dimensions whose last one is
// `cols` (cols < 0: any). numpy's own error when it cannot be converted.
vesk::Ref as_operand(PyObject* obj, const char* name, int ndim, npy_intp cols, const char* shape) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be an array of numbers, not None",
                 kFname, name);
    return vesk::Ref();
  }
  vesk::Ref a = vesk::np::as_f64(obj);
  if (!a) return a;
  PyArrayObject* arr = vesk::np::arr(a);
  if (PyArray_NDIM(arr) != ndim || (cols >= 0 && PyArray_DIM(arr, ndim - 1) != cols)) {
    vesk::Ref got = shape_text(arr);
    if (got)
      PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have shape %s, got %U", kFname, name,
                   shape, got.get());
    return vesk::Ref();
  }
  return a;
}

PyObject* segment_repulsion_vectors(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const vesk::Signature sig{kFname, {"x", "p1", "v", "vdv", "metric"}, 5};
  PyObject* in[5];
  if (!vesk::parse_args(sig, args, nargs, kwnames, in)) return nullptr;

  vesk::Ref x = as_operand(in[0], "x", 2, 2, "(m, 2)");
  if (!x) return nullptr;
  vesk::Ref p1 = as_operand(in[1], "p1", 2, 2, "(n, 2)");
  if (!p1) return nullptr;
  vesk::Ref v = as_operand(in[2], "v", 2, 2, "(n, 2)");
  if (!v) return nullptr;
  vesk::Ref vdv = as_operand(in[3], "vdv", 1, -1, "(n,)");
  if (!vdv) return nullptr;
  vesk::Ref metric = as_operand(in[4], "metric", 2, -1, "(k, k) with k >= 2");
  if (!metric) return nullptr;

  const npy_intp n = PyArray_DIM(vesk::np::arr(p1), 0);
  if (PyArray_DIM(vesk::np::arr(v), 0) != n || PyArray_DIM(vesk::np::arr(vdv), 0) != n) {
    PyErr_Format(PyExc_ValueError,
                 "%s(): p1, v and vdv must hold one row per segment (got %zd, %zd and %zd rows)",
                 kFname, static_cast<Py_ssize_t>(n),
                 static_cast<Py_ssize_t>(PyArray_DIM(vesk::np::arr(v), 0)),
                 static_cast<Py_ssize_t>(PyArray_DIM(vesk::np::arr(vdv), 0)));
    return nullptr;
  }
  PyArrayObject* ma = vesk::np::arr(metric);
  if (PyArray_DIM(ma, 0) < 2 || PyArray_DIM(ma, 1) != PyArray_DIM(ma, 0)) {
    vesk::Ref got = shape_text(ma);
    if (got)
      PyErr_Format(PyExc_ValueError, "%s() argument 'metric' must have shape (k, k) with k >= 2, got %U",
                   kFname, got.get());
    return nullptr;
  }
  const double* md = vesk::np::f64_data(metric.get());
  const npy_intp mcols = PyArray_DIM(ma, 1);
  const vesk::kernels::Metric2 M{md[0], md[1], md[mcols], md[mcols + 1]};

  const npy_intp m = PyArray_DIM(vesk::np::arr(x), 0);
  vesk::Ref out = vesk::np::empty_f64({m, 2});
  if (!out) return nullptr;
  const double* xd = vesk::np::f64_data(x.get());
  const double* pd = vesk::np::f64_data(p1.get());
  const double* vd = vesk::np::f64_data(v.get());
  double* od = vesk::np::f64_data(out.get());
  Py_BEGIN_ALLOW_THREADS
  vesk::kernels::segment_repulsion_vectors(xd, static_cast<std::size_t>(m), pd, vd,
                                           static_cast<std::size_t>(n), M, od);
  Py_END_ALLOW_THREADS
  return out.release();
}

PyMethodDef methods[] = {
    {kFname, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<segment_repulsion_vectors>)),
     METH_FASTCALL | METH_KEYWORDS,
     "segment_repulsion_vectors(x, p1, v, vdv, metric)\n--\n\n"
     "For each point of x (m, 2), the vector from its nearest point on the\n"
     "segments p1 + t v (t in [0, 1]), nearness measured with the top-left\n"
     "2 x 2 block M of metric: the foot point minimises (x - q)' M (x - q) on\n"
     "each segment and the segment with the least value wins (the first on\n"
     "ties). vdv is the segments' squared lengths, checked for shape only.\n"
     "No segment gives zeros. Returns a float64 array (m, 2)."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject*) {
  if (!guard.begin_exec()) return -1;
  return vesk::np::import();
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(guarded<vesk_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kernels", "Numeric kernels of the risk geometries.",
                          0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_kernels() { return PyModuleDef_Init(&module_def); }
