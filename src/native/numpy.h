// numpy C API access shared by the modules. Exactly one source file per
// module defines VESK_NUMPY_IMPORT before including this header and calls
// vesk::np::import() from its exec slot.
#pragma once

#include "native/ref.h"

#define PY_ARRAY_UNIQUE_SYMBOL VESK_ARRAY_API
#ifndef VESK_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <span>

namespace vesk::np {

#ifdef VESK_NUMPY_IMPORT
inline int import() {
  if (_import_array() < 0) return -1;
  return 0;
}
#endif

inline PyArrayObject* arr(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }
inline PyArrayObject* arr(const Ref& r) { return reinterpret_cast<PyArrayObject*>(r.get()); }

// A C-contiguous, aligned float64 array for any array-like (the same object
// when it already is one).
inline Ref as_f64(PyObject* obj) {
  return Ref(PyArray_FROMANY(obj, NPY_DOUBLE, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
}

// A new C-contiguous float64 copy, whatever obj is.
inline Ref copy_f64(PyObject* obj) {
  return Ref(PyArray_FROMANY(obj, NPY_DOUBLE, 0, 0,
                             NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY));
}

inline Ref empty_f64(std::initializer_list<npy_intp> shape) {
  npy_intp dims[NPY_MAXDIMS];
  int nd = 0;
  for (npy_intp d : shape) dims[nd++] = d;
  return Ref(PyArray_SimpleNew(nd, dims, NPY_DOUBLE));
}

inline Ref zeros_f64(std::initializer_list<npy_intp> shape) {
  npy_intp dims[NPY_MAXDIMS];
  int nd = 0;
  for (npy_intp d : shape) dims[nd++] = d;
  return Ref(PyArray_ZEROS(nd, dims, NPY_DOUBLE, 0));
}

inline Ref empty_i64(npy_intp n) { return Ref(PyArray_SimpleNew(1, &n, NPY_INT64)); }

inline double* f64_data(PyObject* a) { return static_cast<double*>(PyArray_DATA(arr(a))); }
inline npy_intp size(PyObject* a) { return PyArray_SIZE(arr(a)); }
inline std::span<double> f64_span(PyObject* a) {
  return {f64_data(a), static_cast<size_t>(PyArray_SIZE(arr(a)))};
}

}  // namespace vesk::np
