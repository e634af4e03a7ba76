// Numeric cores of the geometry base: quadratic forms of 2 x 2 metrics over
// rows of vectors, bounding boxes, and the checks and inverse of a repulsion
// matrix. Plain C++ over doubles; no Python objects.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vesk::geometry::core {

// Row-major 2 x 2 matrix [[xx, xy], [yx, yy]].
struct Mat2 {
  double xx, xy, yx, yy;
};

inline double quad_form(const Mat2& m, double x, double y) {
  return x * (m.xx * x + m.xy * y) + y * (m.yx * x + m.yy * y);
}

// out[r] = d_r^T m d_r for the rows d_r = (d[2r], d[2r + 1]).
inline void squared_forms(const Mat2& m, const double* d, std::size_t rows, double* out) {
  for (std::size_t r = 0; r < rows; ++r) out[r] = quad_form(m, d[2 * r], d[2 * r + 1]);
}

// out[r] = exp(-d_r^T m d_r).
inline void risks(const Mat2& m, const double* d, std::size_t rows, double* out) {
  for (std::size_t r = 0; r < rows; ++r) out[r] = std::exp(-quad_form(m, d[2 * r], d[2 * r + 1]));
}

// Gradient of the risk summed over the rows each point has: row r belongs to
// point r % points (rows come in part-major blocks of `points` rows), and
// contributes -exp(-d^T metric d) * (grad d). out holds points x 2 values.
inline void gradients(const Mat2& metric, const Mat2& grad, const double* d, std::size_t rows,
                      std::size_t points, double* out) {
  std::fill(out, out + 2 * points, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    const double dx = d[2 * r], dy = d[2 * r + 1];
    const double scale = -std::exp(-quad_form(metric, dx, dy));
    const std::size_t p = r % points;
    out[2 * p] += scale * (grad.xx * dx + grad.xy * dy);
    out[2 * p + 1] += scale * (grad.yx * dx + grad.yy * dy);
  }
}

// out row r = x row (r % points) - d row r.
inline void contact_points(const double* x, std::size_t points, const double* d, std::size_t rows,
                           double* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t p = r % points;
    out[2 * r] = x[2 * p] - d[2 * r];
    out[2 * r + 1] = x[2 * p + 1] - d[2 * r + 1];
  }
}

struct Box {
  double min_x, min_y, max_x, max_y;
};

// Box around k >= 1 points given as rows of two.
inline Box bounding_box(const double* pts, std::size_t k) {
  Box b{pts[0], pts[1], pts[0], pts[1]};
  for (std::size_t i = 1; i < k; ++i) {
    b.min_x = std::min(b.min_x, pts[2 * i]);
    b.max_x = std::max(b.max_x, pts[2 * i]);
    b.min_y = std::min(b.min_y, pts[2 * i + 1]);
    b.max_y = std::max(b.max_y, pts[2 * i + 1]);
  }
  return b;
}

inline bool all_finite(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Boxes as pairs of rows (minimum, maximum); borders count as inside. A NaN
// coordinate is inside no box.
inline bool in_any_box(const double* rows, std::size_t boxes, double x, double y) {
  for (std::size_t i = 0; i < boxes; ++i) {
    const double* lo = rows + 4 * i;
    const double* hi = lo + 2;
    if (lo[0] <= x && x <= hi[0] && lo[1] <= y && y <= hi[1]) return true;
  }
  return false;
}

// n x n row-major matrix symmetric up to rel_tol times its largest entry.
inline bool is_symmetric(const double* a, std::size_t n, double rel_tol) {
  double largest = 0.0;
  for (std::size_t i = 0; i < n * n; ++i) largest = std::max(largest, std::fabs(a[i]));
  const double tol = rel_tol * largest;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (std::fabs(a[i * n + j] - a[j * n + i]) > tol) return false;
  return true;
}

// Inverse of a symmetric positive definite n x n matrix through its Cholesky
// factor. Returns false, leaving inv unspecified, when a pivot is not clearly
// positive (the matrix is not positive definite, or so close to singular that
// its inverse would be noise).
inline bool spd_inverse(const double* a, std::size_t n, double* inv) {
  double largest_diag = 0.0;
  for (std::size_t i = 0; i < n; ++i) largest_diag = std::max(largest_diag, a[i * n + i]);
  if (!(largest_diag > 0.0)) return false;
  const double tiny = static_cast<double>(n) * DBL_EPSILON * largest_diag;

  std::vector<double> l(n * n, 0.0);  // lower factor, a = l l^T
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
  // w = l^-1 (lower), then inv = w^T w.
  std::vector<double> w(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    w[j * n + j] = 1.0 / l[j * n + j];
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = 0.0;
      for (std::size_t k = j; k < i; ++k) s -= l[i * n + k] * w[k * n + j];
      w[i * n + j] = s / l[i * n + i];
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = i; k < n; ++k) s += w[k * n + i] * w[k * n + j];
      inv[i * n + j] = s;
      inv[j * n + i] = s;
    }
  return all_finite(inv, n * n);
}

// Eigenvalues of a symmetric 2 x 2 matrix (the mean of its off-diagonal
// entries is used), smallest first.
struct Eigen2 {
  double low, high;
};

inline Eigen2 symmetric_eigenvalues(const Mat2& m) {
  const double off = 0.5 * (m.xy + m.yx);
  const double mean = 0.5 * (m.xx + m.yy);
  const double radius = std::hypot(0.5 * (m.xx - m.yy), off);
  return {mean - radius, mean + radius};
}

}  // namespace vesk::geometry::core
