// Numeric cores of the points, free of Python objects.
#pragma once

#include <cstddef>

namespace vesk::point::core {

// k vertices as k segments of no length: p1 the vertices, v zero, and
// v.v read as 1.0 (the line strings' rule for a length of 0).
inline void vertex_segments(const double* rows, std::size_t k, double* p1, double* v, double* vdv) {
  for (std::size_t i = 0; i < k; ++i) {
    p1[2 * i] = rows[2 * i];
    p1[2 * i + 1] = rows[2 * i + 1];
    v[2 * i] = v[2 * i + 1] = 0.0;
    vdv[i] = 1.0;
  }
}

}  // namespace vesk::point::core
