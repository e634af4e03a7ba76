// Numeric cores of the polygons, free of Python objects.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::polygon::core {

inline bool same_vertex(const double* a, const double* b) { return a[0] == b[0] && a[1] == b[1]; }

// Whether k vertex rows hold at least three distinct vertices.
inline bool three_distinct(const double* rows, std::size_t k) {
  std::size_t second = 1;
  while (second < k && same_vertex(rows, rows + 2 * second)) ++second;
  for (std::size_t i = second + 1; i < k; ++i)
    if (!same_vertex(rows, rows + 2 * i) && !same_vertex(rows + 2 * second, rows + 2 * i)) return true;
  return false;
}

// The edges of every ring as the line strings' segment model: ring r's
// vertices ring_offsets[r] up to ring_offsets[r + 1] give its edges in
// order, rows ring_offsets[r] - r onwards.
inline void ring_edges(const double* vertices, const std::int64_t* ring_offsets, std::size_t rings,
                       double* p1, double* v, double* vdv) {
  std::size_t e = 0;
  for (std::size_t r = 0; r < rings; ++r) {
    for (std::int64_t k = ring_offsets[r]; k + 1 < ring_offsets[r + 1]; ++k, ++e) {
      const double* a = vertices + 2 * k;
      p1[2 * e] = a[0];
      p1[2 * e + 1] = a[1];
      v[2 * e] = a[2] - a[0];
      v[2 * e + 1] = a[3] - a[1];
      const double length = v[2 * e] * v[2 * e] + v[2 * e + 1] * v[2 * e + 1];
      vdv[e] = length <= 0.0 ? 1.0 : length;
    }
  }
}

// Zeroes the rows of the points inside: rows come in blocks of m, row
// b * m + j belonging to point j.
inline void zero_inside(const unsigned char* inside, std::size_t m, std::size_t blocks, double* rows) {
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t j = 0; j < m; ++j)
      if (inside[j]) rows[2 * (b * m + j)] = rows[2 * (b * m + j) + 1] = 0.0;
}

}  // namespace vesk::polygon::core
