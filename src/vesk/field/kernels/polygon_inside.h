// Whether points lie inside polygons given as rings of vertices, by the
// even-odd rule: the numeric core, free of Python objects.
//
// Even-odd rather than non-zero because it needs no ring orientation: a
// hole is a hole whichever way its ring runs, as GeoJSON readers may not
// rely on the orientation its writers are asked for.
#pragma once

#include "native/exact_fp.h"
#include "vesk/field/kernels/segment_repulsion.h"

#include <cstdint>

VESK_EXACT_FP_BEGIN

namespace vesk::kernels {

// `entries` offsets that start at 0, never decrease and end at `end`: the
// bounds of consecutive ranges that cover [0, end) exactly.
inline bool offsets_valid(const std::int64_t* offsets, std::size_t entries, std::int64_t end) {
  if (entries == 0 || offsets[0] != 0 || offsets[entries - 1] != end) return false;
  for (std::size_t i = 1; i < entries; ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  return true;
}

namespace detail {

using Mask = decltype(Lanes{} < Lanes{});

inline constexpr std::size_t kEdgeTile = 256;

// A horizontal ray from (qx, qy) towards +x crosses the edge a-b when the
// edge straddles qy (one end above, the other not: half-open, so a vertex
// on the ray counts once) and the edge meets the ray's height right of qx.
struct alignas(64) EdgeTile {
  Lanes ax[kEdgeTile / kLanes], ay[kEdgeTile / kLanes], by[kEdgeTile / kLanes];
  Lanes slope[kEdgeTile / kLanes];  // (bx - ax) / (by - ay); 0 for a level edge
};

// Walks the edges of a range of rings: consecutive vertices of each ring.
struct EdgeCursor {
  const std::int64_t* ring_offsets;
  std::int64_t ring, last_ring, vertex;
  bool next(std::int64_t* start) {
    while (ring < last_ring) {
      if (vertex + 1 < ring_offsets[ring + 1]) {
        *start = vertex++;
        return true;
      }
      ++ring;
      if (ring < last_ring) vertex = ring_offsets[ring];
    }
    return false;
  }
};

}  // namespace detail

// inside[i] = 1 when point i (x[2i], x[2i + 1]) lies inside at least one
// polygon by the even-odd rule over that polygon's rings (a point in a hole
// is outside), 0 otherwise. Polygon p has the rings polygon_offsets[p] up
// to polygon_offsets[p + 1]; ring r has the vertices ring_offsets[r] up to
// ring_offsets[r + 1], rows of two in `vertices`, and its edges join
// consecutive vertices (a closed ring repeats its first vertex last).
// Offsets must be valid (offsets_valid). Which side a point exactly on an
// edge falls on is not fixed: its distance from the boundary is 0 either
// way. A NaN point is outside.
VESK_KERNEL_CLONES inline void points_in_polygons(const double* x, std::size_t m,
                                                  const double* vertices,
                                                  const std::int64_t* ring_offsets,
                                                  const std::int64_t* polygon_offsets,
                                                  std::size_t polygons, unsigned char* inside) {
  using namespace detail;
  // Bit 0: inside an earlier polygon. Bit 1: the parity for the current one.
  for (std::size_t i = 0; i < m; ++i) inside[i] = 0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EdgeTile tile;
  for (std::size_t p = 0; p < polygons; ++p) {
    const std::int64_t first = ring_offsets[polygon_offsets[p]];
    const std::int64_t last = ring_offsets[polygon_offsets[p + 1]];
    if (last - first < 2) continue;
    double min_x = vertices[2 * first], max_x = min_x;
    double min_y = vertices[2 * first + 1], max_y = min_y;
    for (std::int64_t k = first + 1; k < last; ++k) {
      min_x = vertices[2 * k] < min_x ? vertices[2 * k] : min_x;
      max_x = vertices[2 * k] > max_x ? vertices[2 * k] : max_x;
      min_y = vertices[2 * k + 1] < min_y ? vertices[2 * k + 1] : min_y;
      max_y = vertices[2 * k + 1] > max_y ? vertices[2 * k + 1] : max_y;
    }
    EdgeCursor edges{ring_offsets, polygon_offsets[p], polygon_offsets[p + 1], first};
    for (;;) {
      std::size_t sn = 0;
      std::int64_t k;
      while (sn < kEdgeTile && edges.next(&k)) {
        const std::size_t g = sn / kLanes, l = sn % kLanes;
        const double ax = vertices[2 * k], ay = vertices[2 * k + 1];
        const double bx = vertices[2 * k + 2], by = vertices[2 * k + 3];
        tile.ax[g][l] = ax;
        tile.ay[g][l] = ay;
        tile.by[g][l] = by;
        tile.slope[g][l] = by != ay ? (bx - ax) / (by - ay) : 0.0;
        ++sn;
      }
      if (sn == 0) break;
      const std::size_t groups = (sn + kLanes - 1) / kLanes;
      for (std::size_t s = sn; s < groups * kLanes; ++s) {
        // Padding: NaN heights straddle nothing.
        const std::size_t g = s / kLanes, l = s % kLanes;
        tile.ax[g][l] = tile.slope[g][l] = 0.0;
        tile.ay[g][l] = tile.by[g][l] = nan;
      }
      for (std::size_t i = 0; i < m; ++i) {
        const double qx = x[2 * i], qy = x[2 * i + 1];
        if ((inside[i] & 1) || !(qx >= min_x && qx <= max_x && qy >= min_y && qy <= max_y)) continue;
        Mask crossings{};
        for (std::size_t g = 0; g < groups; ++g) {
          const Mask straddles = (tile.ay[g] > qy) ^ (tile.by[g] > qy);
          const Lanes meet_x = tile.ax[g] + (qy - tile.ay[g]) * tile.slope[g];
          crossings ^= straddles & (qx < meet_x);
        }
        std::int64_t parity = 0;
        for (std::size_t l = 0; l < kLanes; ++l) parity ^= crossings[l];
        inside[i] ^= static_cast<unsigned char>((parity & 1) << 1);
      }
    }
    for (std::size_t i = 0; i < m; ++i) inside[i] = (inside[i] & 1) | (inside[i] >> 1);
  }
}

}  // namespace vesk::kernels

VESK_EXACT_FP_END
