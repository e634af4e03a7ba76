// vesk.field.kernels: numeric kernels shared by the geometry classes.
#define VESK_NUMPY_IMPORT
#include "native/args.h"
#include "native/module.h"
#include "native/numpy.h"
#include "vesk/field/kernels/polygon_inside.h"
#include "vesk/field/kernels/segment_repulsion.h"


namespace {

using vesk::guarded;

// The module's init guard: the create slot is built from it, and exec_module calls its begin_exec.
vesk::InitGuard guard{"kernels"};

VESK_DEFINE_CREATE(guard)

constexpr const char kFname[] = "segment_repulsion_vectors";

// The dimensions as the repr of a tuple, for error messages. Example: a (5, 3) array gives "(5,
// 3)". Returns an empty Ref, with the error set, on failure.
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
vesk::Ref as_operand(PyObject* obj, const char* name, int ndim, npy_intp cols, const char* shape,
                     const char* fname = kFname) {
  // None is rejected with a TypeError that names the function and the argument.
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be an array of numbers, not None",
                 fname, name);
    return vesk::Ref();
  }
  vesk::Ref a = vesk::np::as_f64(obj);
  if (!a) return a;
  PyArrayObject* arr = vesk::np::arr(a);
  // The dimension count must match, and the last dimension must equal cols unless cols < 0.
  // Example: x of shape (5, 3) fails "(m, 2)".
  if (PyArray_NDIM(arr) != ndim || (cols >= 0 && PyArray_DIM(arr, ndim - 1) != cols)) {
    vesk::Ref got = shape_text(arr);
    // If shape_text failed, its own error is left to propagate.
    if (got)
      PyErr_Format(PyExc_ValueError, "%s() argument '%s' must have shape %s, got %U", fname, name,
                   shape, got.get());
    return vesk::Ref();
  }
  return a;
}

PyObject* segment_repulsion_vectors(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  // All five arguments are required.
  static const vesk::Signature sig{kFname, {"x", "p1", "v", "vdv", "metric"}, 5};
  PyObject* in[5];
  if (!vesk::parse_args(sig, args, nargs, kwnames, in)) return nullptr;

  vesk::Ref x = as_operand(in[0], "x", 2, 2, "(m, 2)");
  if (!x) return nullptr;
  vesk::Ref p1 = as_operand(in[1], "p1", 2, 2, "(n, 2)");
  if (!p1) return nullptr;
  vesk::Ref v = as_operand(in[2], "v", 2, 2, "(n, 2)");
  if (!v) return nullptr;
  // vdv is converted and its row count is checked below, but it is not passed to the kernel.
  vesk::Ref vdv = as_operand(in[3], "vdv", 1, -1, "(n,)");
  if (!vdv) return nullptr;
  // Any 2-D array passes here; squareness and k >= 2 are checked after the row counts.
  vesk::Ref metric = as_operand(in[4], "metric", 2, -1, "(k, k) with k >= 2");
  if (!metric) return nullptr;

  const npy_intp n = PyArray_DIM(vesk::np::arr(p1), 0);
  // Every segment needs one row in each of p1, v and vdv.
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
  // Only the top-left 2 x 2 block is read. The array is C-contiguous, so row 1 starts at mcols.
  // Example: k = 3 reads flat entries 0, 1, 3 and 4.
  const vesk::kernels::Metric2 M{md[0], md[1], md[mcols], md[mcols + 1]};

  const npy_intp m = PyArray_DIM(vesk::np::arr(x), 0);
  // m rows of two. With m = 0 the kernel writes nothing and an empty (0, 2) array is returned.
  vesk::Ref out = vesk::np::empty_f64({m, 2});
  if (!out) return nullptr;
  const double* xd = vesk::np::f64_data(x.get());
  const double* pd = vesk::np::f64_data(p1.get());
  const double* vd = vesk::np::f64_data(v.get());
  double* od = vesk::np::f64_data(out.get());
  // The GIL is released while the kernel runs. The Refs keep the operands alive.
  Py_BEGIN_ALLOW_THREADS
  vesk::kernels::segment_repulsion_vectors(xd, static_cast<std::size_t>(m), pd, vd,
                                           static_cast<std::size_t>(n), M, od);
  Py_END_ALLOW_THREADS
  return out.release();
}


constexpr const char kInsideFname[] = "points_in_polygons";

// obj as a C-contiguous int64 array of offsets, checked to bound ranges
// that cover [0, end) (in the name's own words when not).
vesk::Ref as_offsets(PyObject* obj, const char* name, npy_intp end, const char* what) {
  // Converted without a dtype first, so that the original kind can be checked before forcing
  // int64.
  vesk::Ref any(PyArray_FROM_O(obj));
  if (!any) return any;
  const char kind = PyArray_DESCR(vesk::np::arr(any))->kind;
  // Floats and other non-integer dtypes are rejected unless the array is empty, which then fails
  // offsets_valid with the ValueError below.
  if (kind != 'i' && kind != 'u' && PyArray_SIZE(vesk::np::arr(any)) != 0) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be integers (int64), got dtype %S",
                 kInsideFname, name, reinterpret_cast<PyObject*>(PyArray_DESCR(vesk::np::arr(any))));
    return vesk::Ref();
  }
  // FORCECAST lets any integer width or signedness become int64. More than one dimension is
  // refused by numpy.
  vesk::Ref a(PyArray_FROMANY(any.get(), NPY_INT64, 1, 1,
                              NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
  if (!a) return a;
  const auto* d = static_cast<const std::int64_t*>(PyArray_DATA(vesk::np::arr(a)));
  // Example: with 9 vertices, [0, 5, 9] passes, while [0, 5, 8] or [0, 6, 5, 9] raise.
  if (!vesk::kernels::offsets_valid(d, static_cast<std::size_t>(PyArray_DIM(vesk::np::arr(a), 0)),
                                    end)) {
    PyErr_Format(PyExc_ValueError,
                 "%s() argument '%s' must start at 0, never decrease and end at the number of %s "
                 "(%zd)",
                 kInsideFname, name, what, static_cast<Py_ssize_t>(end));
    return vesk::Ref();
  }
  return a;
}

PyObject* points_in_polygons(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const vesk::Signature sig{kInsideFname, {"x", "vertices", "ring_offsets", "polygon_offsets"}, 3};
  PyObject* in[4];
  if (!vesk::parse_args(sig, args, nargs, kwnames, in)) return nullptr;
  vesk::Ref x = as_operand(in[0], "x", 2, 2, "(m, 2)", kInsideFname);
  if (!x) return nullptr;
  vesk::Ref vertices = as_operand(in[1], "vertices", 2, 2, "(k, 2)", kInsideFname);
  if (!vertices) return nullptr;
  vesk::Ref rings = as_offsets(in[2], "ring_offsets", PyArray_DIM(vesk::np::arr(vertices), 0), "vertices");
  if (!rings) return nullptr;
  // offsets_valid has guaranteed at least one entry, so this is at least 0.
  const npy_intp ring_count = PyArray_DIM(vesk::np::arr(rings), 0) - 1;
  vesk::Ref polygons;
  // A missing or None argument becomes [0, ring_count]: one polygon holding every ring.
  if (in[3] == nullptr || in[3] == Py_None) {
    npy_intp two = 2;  // all rings make one polygon
    polygons = vesk::Ref(PyArray_SimpleNew(1, &two, NPY_INT64));
    if (!polygons) return nullptr;
    static_cast<std::int64_t*>(PyArray_DATA(vesk::np::arr(polygons)))[0] = 0;
    static_cast<std::int64_t*>(PyArray_DATA(vesk::np::arr(polygons)))[1] = ring_count;
  } else {
    // Polygon offsets must end at the ring count, so each polygon names an existing range of
    // rings.
    polygons = as_offsets(in[3], "polygon_offsets", ring_count, "rings");
    if (!polygons) return nullptr;
  }
  const npy_intp m = PyArray_DIM(vesk::np::arr(x), 0);
  vesk::Ref out(PyArray_SimpleNew(1, &m, NPY_BOOL));
  if (!out) return nullptr;
  const double* xd = vesk::np::f64_data(x.get());
  const double* vd = vesk::np::f64_data(vertices.get());
  const auto* rd = static_cast<const std::int64_t*>(PyArray_DATA(vesk::np::arr(rings)));
  const auto* pd = static_cast<const std::int64_t*>(PyArray_DATA(vesk::np::arr(polygons)));
  // One fewer than the polygon offset entries.
  const auto count = static_cast<std::size_t>(PyArray_DIM(vesk::np::arr(polygons), 0) - 1);
  auto* od = static_cast<unsigned char*>(PyArray_DATA(vesk::np::arr(out)));
  Py_BEGIN_ALLOW_THREADS
  vesk::kernels::points_in_polygons(xd, static_cast<std::size_t>(m), vd, rd, pd, count, od);
  Py_END_ALLOW_THREADS
  return out.release();
}

// Each entry casts the guarded function through a generic function pointer type, and the flags
// match its fastcall-with-keywords signature.
PyMethodDef methods[] = {
    {kFname, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<segment_repulsion_vectors>)),
     METH_FASTCALL | METH_KEYWORDS,
     "segment_repulsion_vectors($module, /, x, p1, v, vdv, metric)\n--\n\n"
     "For each point of x (m, 2), the vector from its nearest point on the\n"
     "segments p1 + t v (t in [0, 1]), nearness measured with the top-left\n"
     "2 x 2 block M of metric: the foot point minimises (x - q)' M (x - q) on\n"
     "each segment and the segment with the least value wins (the first on\n"
     "ties). vdv is the segments' squared lengths, checked for shape only.\n"
     "No segment gives zeros. Returns a float64 array (m, 2)."},
    {kInsideFname, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<points_in_polygons>)),
     METH_FASTCALL | METH_KEYWORDS,
     "points_in_polygons($module, /, x, vertices, ring_offsets, polygon_offsets=None)\n--\n\n"
     "For each point of x (m, 2), whether it lies inside at least one polygon\n"
     "by the even-odd rule over that polygon's rings, so that a point in a\n"
     "hole is outside whichever way the rings run. Ring r is the vertices\n"
     "(k, 2) from ring_offsets[r] to ring_offsets[r + 1], its edges joining\n"
     "consecutive vertices (close a ring by repeating its first vertex);\n"
     "polygon p is the rings from polygon_offsets[p] to polygon_offsets[p + 1]\n"
     "(None: all rings make one polygon). A point on an edge may fall on\n"
     "either side. Returns a bool array (m,)."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs the guard's exec step first, then imports numpy's C API. Either failing returns -1.
int exec_module(PyObject*) {
  if (!guard.begin_exec()) return -1;
  return vesk::np::import();
}

// Multi-phase initialisation slots. Py_MOD_GIL_USED declares that the module needs the GIL on
// free-threaded builds.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(guarded<vesk_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kernels", "Numeric kernels of the risk geometries.",
                          0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition for multi-phase initialisation; creation and exec then run through the
// slots.
PyMODINIT_FUNC PyInit_kernels() { return PyModuleDef_Init(&module_def); }
