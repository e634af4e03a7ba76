// Numeric cores of the line strings, free of Python objects.
#pragma once

#include <cmath>
#include <cstddef>

namespace vesk::linestring::core {

// For every segment i and point j, row i * m + j of out is x_j minus the
// point of segment i nearest to it in the plain Euclidean sense:
// t = clamp((x_j - p1_i) . v_i / vdv_i, 0, 1), out = x_j - (p1_i + t v_i).
// Written in the order of the array expression it stands for, so that both
// give the same bits.
inline void all_segment_vectors(const double* x, std::size_t m, const double* p1, const double* v,
                                const double* vdv, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const double px = p1[2 * i], py = p1[2 * i + 1];
    const double vx = v[2 * i], vy = v[2 * i + 1];
    const double divisor = vdv[i];
    double* row = out + 2 * i * m;
    for (std::size_t j = 0; j < m; ++j) {
      const double wx = x[2 * j] - px, wy = x[2 * j + 1] - py;
      double t = (wx * vx + wy * vy) / divisor;
      // A NaN fraction stays NaN, as the array clip leaves it.
      t = t < 0.0 ? 0.0 : t;
      t = t > 1.0 ? 1.0 : t;
      row[2 * j] = x[2 * j] - (px + t * vx);
      row[2 * j + 1] = x[2 * j + 1] - (py + t * vy);
    }
  }
}

inline bool all_finite(const double* a, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(a[i])) return false;
  return true;
}

// n x n row-major matrix symmetric up to rel_tol times its largest entry.
inline bool is_symmetric(const double* a, std::size_t n, double rel_tol) {
  double largest = 0.0;
  for (std::size_t i = 0; i < n * n; ++i) largest = std::fmax(largest, std::fabs(a[i]));
  const double tol = rel_tol * largest;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (std::fabs(a[i * n + j] - a[j * n + i]) > tol) return false;
  return true;
}

// Whether a symmetric n x n matrix is positive definite: its Cholesky
// pivots, computed in `work` (n * n doubles), are all clearly positive.
inline bool is_positive_definite(const double* a, std::size_t n, double* work) {
  double largest_diag = 0.0;
  for (std::size_t i = 0; i < n; ++i) largest_diag = std::fmax(largest_diag, a[i * n + i]);
  if (!(largest_diag > 0.0)) return false;
  const double tiny = static_cast<double>(n) * 2.220446049250313e-16 * largest_diag;
  double* l = work;
  for (std::size_t j = 0; j < n; ++j) {
    double pivot = a[j * n + j];
    for (std::size_t k = 0; k < j; ++k) pivot -= l[j * n + k] * l[j * n + k];
    if (!(pivot > tiny)) return false;
    const double root = std::sqrt(pivot);
    l[j * n + j] = root;
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
      l[i * n + j] = s / root;
    }
  }
  return true;
}

}  // namespace vesk::linestring::core
