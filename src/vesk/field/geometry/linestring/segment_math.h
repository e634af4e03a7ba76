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

}  // namespace vesk::linestring::core
