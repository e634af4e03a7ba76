// Nearest-segment repulsion vectors under a 2 x 2 metric: the numeric core,
// free of Python objects.
#pragma once

#include "native/exact_fp.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

// The distance loop is written on lanes of doubles; where the loader can pick
// a variant at run time, wider ones are built beside the baseline. No
// variant contracts multiply-adds, so every variant gives the same bits.
#if !defined(VESK_KERNEL_CLONES) && defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define VESK_KERNEL_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#ifndef VESK_KERNEL_CLONES
#define VESK_KERNEL_CLONES
#endif
VESK_EXACT_FP_BEGIN

namespace vesk::kernels {

// The 2 x 2 metric M, row-major: a'M b = a.x (m00 b.x + m01 b.y) + a.y (m10 b.x + m11 b.y).
struct Metric2 {
  double m00, m01, m10, m11;
};

namespace detail {

// Points and segments are taken in tiles so that the per-segment terms
// (M v and 1 / v'M v) are computed once per tile of points rather than once per
// pair, and the tiles live on the stack: the only allocation is the caller's
// result.
inline constexpr std::size_t kPointTile = 64;
inline constexpr std::size_t kSegmentTile = 128;
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The terms of the foot-point fraction t = (w'M v) / (v'M v) for one segment.
// A segment of no length (v'M v <= 0) gets M v = 0 and v'M v = 1, so its
// fraction is 0 / 1: the foot point is its start point, with no branch.
struct FootTerms {
  double mvx, mvy, vmv;
};

inline FootTerms foot_terms(double vx, double vy, const Metric2& M) {
  const double mx = M.m00 * vx + M.m01 * vy;
  const double my = M.m10 * vx + M.m11 * vy;
  const double vmv = vx * mx + vy * my;
  if (!(vmv > 0.0)) return {0.0, 0.0, 1.0};
  return {mx, my, vmv};
}

// Same form as the lane code, which compiles to a max and a min.
inline double clamp01(double t) {
  t = t > 0.0 ? t : 0.0;
  return t < 1.0 ? t : 1.0;
}

// Eight lanes of doubles; the compiler maps them to the vector registers the
// variant has (four SSE2, two AVX or one AVX-512 register), and several
// registers give independent compare-and-keep chains.
inline constexpr std::size_t kLanes = 8;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

// Eight segments in lanes, with the per-segment terms of the foot point.
struct alignas(64) SegmentBlock {
  Lanes p1x, p1y, vx, vy, mvx, mvy;
  // 1 / v'M v: a multiplication in the loop instead of a division, which
  // would bound its speed; the answer's own fraction is divided exactly.
  Lanes inv_vmv;
};

// Segments [j0, j0 + count) of p1, v (count <= kLanes) into b; the lanes
// past count are padding whose NaN start point gives a NaN distance, which
// never wins.
inline void fill_block(SegmentBlock& b, const double* p1, const double* v, std::size_t j0, std::size_t count,
                       const Metric2& M) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t l = 0; l < kLanes; ++l) {
    if (l >= count) {
      b.p1x[l] = b.p1y[l] = nan;
      b.vx[l] = b.vy[l] = b.mvx[l] = b.mvy[l] = 0.0;
      b.inv_vmv[l] = 1.0;
      continue;
    }
    const std::size_t j = j0 + l;
    const FootTerms f = foot_terms(v[2 * j], v[2 * j + 1], M);
    b.p1x[l] = p1[2 * j];
    b.p1y[l] = p1[2 * j + 1];
    b.vx[l] = v[2 * j];
    b.vy[l] = v[2 * j + 1];
    b.mvx[l] = f.mvx;
    b.mvy[l] = f.mvy;
    b.inv_vmv[l] = 1.0 / f.vmv;
  }
}

// The fold of one block into a point's lanes, for lanes of any width
// (vectors by reference: by value they would change the ABI between variants).
template <typename V>
[[gnu::always_inline]] inline void fold_lanes(const V& qx, const V& qy, const V& p1x, const V& p1y, const V& vx,
                                              const V& vy, const V& mvx, const V& mvy, const V& inv_vmv,
                                              double m00, double sym, double m11, const V& index, V& bd, V& bj) {
  const V wx = qx - p1x, wy = qy - p1y;
  V t = (wx * mvx + wy * mvy) * inv_vmv;
  t = t > 0.0 ? t : V{};
  t = t < 1.0 ? t : V{} + 1.0;
  const V dx = wx - t * vx, dy = wy - t * vy;
  const V d = dx * (m00 * dx + sym * dy) + m11 * dy * dy;
  const auto nearer = d < bd;  // strict: within a lane the first segment keeps a tie
  bd = nearer ? d : bd;
  bj = nearer ? index : bj;
}

// Four lanes: with AVX2 but not AVX-512, compilers turn compares and
// selects of eight doubles into scalar branches (about 6x slower), those of
// four not. Without AVX2, eight lanes are the faster.
typedef double HalfLanes __attribute__((vector_size(4 * sizeof(double))));

struct HalfBlock {
  HalfLanes p1x, p1y, vx, vy, mvx, mvy, inv_vmv;
};

[[gnu::always_inline]] inline void split(const Lanes& v, HalfLanes& low, HalfLanes& high) {
  low = __builtin_shufflevector(v, v, 0, 1, 2, 3);
  high = __builtin_shufflevector(v, v, 4, 5, 6, 7);
}

[[gnu::always_inline]] inline void split(const SegmentBlock& b, HalfBlock& low, HalfBlock& high) {
  split(b.p1x, low.p1x, high.p1x);
  split(b.p1y, low.p1y, high.p1y);
  split(b.vx, low.vx, high.vx);
  split(b.vy, low.vy, high.vy);
  split(b.mvx, low.mvx, high.mvx);
  split(b.mvy, low.mvy, high.mvy);
  split(b.inv_vmv, low.inv_vmv, high.inv_vmv);
}

// Decided once per module; VESK_KERNEL_LANES=4 or 8 overrides, so that
// either width can be checked on any machine.
inline const bool kEightLaneCompares = [] {
  if (const char* forced = std::getenv("VESK_KERNEL_LANES")) {
    if (std::strcmp(forced, "4") == 0) return false;
    if (std::strcmp(forced, "8") == 0) return true;
  }
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();  // may run before the constructors that set up the CPU checks
  return __builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx2");
#else
  return true;
#endif
}();

// Folds blocks[0, count) into the point's lanes: per lane the least d'M d
// and the segment index it came from (`index` holds the first block's). The
// same arithmetic per lane in either width, so the same bits.
[[gnu::always_inline]] inline void scan_blocks(double qx, double qy, const SegmentBlock* blocks,
                                               std::size_t count, Lanes index, const Metric2& M, Lanes& bd,
                                               Lanes& bj) {
  const double sym = M.m01 + M.m10;  // d'M d only sees the symmetric part
  if (kEightLaneCompares) {
    const Lanes x = Lanes{} + qx, y = Lanes{} + qy;
    for (std::size_t g = 0; g < count; ++g) {
      const SegmentBlock& b = blocks[g];
      fold_lanes(x, y, b.p1x, b.p1y, b.vx, b.vy, b.mvx, b.mvy, b.inv_vmv, M.m00, sym, M.m11, index, bd, bj);
      index += static_cast<double>(kLanes);
    }
    return;
  }
  const HalfLanes x = HalfLanes{} + qx, y = HalfLanes{} + qy;
  HalfLanes d0, d1, j0, j1, i0, i1;
  split(bd, d0, d1);
  split(bj, j0, j1);
  split(index, i0, i1);
  for (std::size_t g = 0; g < count; ++g) {
    HalfBlock low, high;
    split(blocks[g], low, high);
    fold_lanes(x, y, low.p1x, low.p1y, low.vx, low.vy, low.mvx, low.mvy, low.inv_vmv, M.m00, sym, M.m11, i0, d0, j0);
    fold_lanes(x, y, high.p1x, high.p1y, high.vx, high.vy, high.mvx, high.mvy, high.inv_vmv, M.m00, sym, M.m11, i1,
               d1, j1);
    i0 += static_cast<double>(kLanes);
    i1 += static_cast<double>(kLanes);
  }
  bd = __builtin_shufflevector(d0, d1, 0, 1, 2, 3, 4, 5, 6, 7);
  bj = __builtin_shufflevector(j0, j1, 0, 1, 2, 3, 4, 5, 6, 7);
}

inline const Lanes kFirstIndex = Lanes{0, 1, 2, 3, 4, 5, 6, 7};

// The least of the lanes, none of which is NaN, by a tree of minima.
[[gnu::always_inline]] inline double least_lane(const Lanes& v) {
  typedef double Half __attribute__((vector_size(4 * sizeof(double))));
  typedef double Quarter __attribute__((vector_size(2 * sizeof(double))));
  const Half a = __builtin_shufflevector(v, v, 0, 1, 2, 3), b = __builtin_shufflevector(v, v, 4, 5, 6, 7);
  const Half h = a < b ? a : b;
  const Quarter c = __builtin_shufflevector(h, h, 0, 1), d = __builtin_shufflevector(h, h, 2, 3);
  const Quarter q = c < d ? c : d;
  return q[0] < q[1] ? q[0] : q[1];
}

// Across lanes: the segment of least distance, the lower one on a tie; 0
// when no distance is below infinity (those lanes keep index 0). No lane
// distance is NaN: a lane starts at infinity and takes only smaller ones.
[[gnu::always_inline]] inline std::size_t lane_argmin(const Lanes& bd, const Lanes& bj) {
  const double least = least_lane(bd);
  return static_cast<std::size_t>(least_lane(bd == least ? bj : Lanes{} + kInfinity));
}

// The vector from segment j's foot point to (qx, qy), the fraction divided
// exactly.
inline void exact_vector(double qx, double qy, const double* p1, const double* v, std::size_t j,
                         const Metric2& M, double* out) {
  const FootTerms f = foot_terms(v[2 * j], v[2 * j + 1], M);
  const double wx = qx - p1[2 * j], wy = qy - p1[2 * j + 1];
  const double t = clamp01((wx * f.mvx + wy * f.mvy) / f.vmv);
  out[0] = wx - t * v[2 * j];
  out[1] = wy - t * v[2 * j + 1];
}

struct alignas(64) SegmentTile {
  SegmentBlock blocks[kSegmentTile / kLanes];
};

// Per point: the least d'M d seen in each lane, and the segment it came from.
struct alignas(64) LaneBest {
  Lanes dist, index;
};

}  // namespace detail

// For each of the m points x[2i], x[2i+1]: over the n segments
// p1[2j..] + t v[2j..], t in [0, 1], the foot point under M, and the vector d
// from the foot point to the point whose d'M d is least (the first segment on
// ties). Writes m rows of two into out. n = 0 writes zeros. A point whose
// distances are all NaN (or infinite) gets the vector of segment 0.
VESK_KERNEL_CLONES inline void segment_repulsion_vectors(const double* x, std::size_t m,
                                                         const double* p1, const double* v,
                                                         std::size_t n, Metric2 M, double* out) {
  using namespace detail;
  if (n == 0) {
    for (std::size_t i = 0; i < 2 * m; ++i) out[i] = 0.0;
    return;
  }
  SegmentTile seg;
  LaneBest best[kPointTile];

  for (std::size_t i0 = 0; i0 < m; i0 += kPointTile) {
    const std::size_t pm = (m - i0 < kPointTile) ? m - i0 : kPointTile;
    for (std::size_t k = 0; k < pm; ++k) {
      best[k].dist = Lanes{} + kInfinity;
      best[k].index = Lanes{};
    }
    for (std::size_t j0 = 0; j0 < n; j0 += kSegmentTile) {
      const std::size_t sn = (n - j0 < kSegmentTile) ? n - j0 : kSegmentTile;
      const std::size_t groups = (sn + kLanes - 1) / kLanes;
      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t first = g * kLanes;
        fill_block(seg.blocks[g], p1, v, j0 + first, sn - first < kLanes ? sn - first : kLanes, M);
      }
      const Lanes first_index = kFirstIndex + static_cast<double>(j0);
      for (std::size_t k = 0; k < pm; ++k) {
        Lanes bd = best[k].dist, bj = best[k].index;  // in registers while scanning
        scan_blocks(x[2 * (i0 + k)], x[2 * (i0 + k) + 1], seg.blocks, groups, first_index, M, bd, bj);
        best[k].dist = bd;
        best[k].index = bj;
      }
    }
    for (std::size_t k = 0; k < pm; ++k) {
      const std::size_t i = i0 + k;
      exact_vector(x[2 * i], x[2 * i + 1], p1, v, lane_argmin(best[k].dist, best[k].index), M, out + 2 * i);
    }
  }
}

}  // namespace vesk::kernels

VESK_EXACT_FP_END
