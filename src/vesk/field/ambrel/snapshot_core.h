// The field as plain arrays, and the point queries over it: what a query
// reads once under the interpreter lock and then computes on with the lock
// released. No Python object in here.
//
// Each answer per point is computed the way the per-RGJ methods compute it
// (same kernel, same expressions in the same order), so it has the same
// bits; points are independent, so the answer does not depend on how the
// points are cut into chunks or on how many threads run them.
#pragma once

#include "native/exact_fp.h"
#include "vesk/field/kernels/polygon_inside.h"
#include "vesk/field/kernels/segment_repulsion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// As in the kernel: no contracted multiply-adds, so that every variant of
// the pass gives the per-RGJ methods' bits.
VESK_EXACT_FP_BEGIN

namespace vesk::ambrel::snapshot {

using kernels::detail::Lanes;
using kernels::detail::SegmentBlock;

// Row-major 2 x 2 block [[xx, xy], [yx, yy]].
struct Mat2 {
  double xx = 0, xy = 0, yx = 0, yy = 0;
};

inline double quad_form(const Mat2& m, double x, double y) {
  return x * (m.xx * x + m.xy * y) + y * (m.yx * x + m.yy * y);
}

// How an RGJ's nearest-point vectors are computed. `python`: through its
// own methods with the interpreter lock held (any class that is not one of
// the package's own, or whose data does not fit the native model). New
// native kinds add an entry here and a case in scan_candidate.
enum class Kind : std::uint8_t { python, segments, polygons };

// The distance matrices squared_dist chooses from, by its flags.
enum DistChoice : int { kEye = 0, kRepulsion = 1, kInverse = 2 };

struct RgjGeometry {
  Kind kind = Kind::python;
  kernels::Metric2 select{};  // metric of the nearest-point search
  Mat2 risk;                  // the metric of eval and gradient
  Mat2 grad;                  // grad_matrix
  bool has_grad = false;
  Mat2 dist[3];
  bool has_dist[3] = {false, false, false};
  // Segments p1 + t v, rows of two (zero-length ones for lone vertices;
  // the rings' edges for polygons).
  std::vector<double> p1, v;
  // The non-selecting rows: one per segment of _p1, _v with its _v_dot_v
  // (the first vdv.size() segments), when plain_rows.
  std::vector<double> vdv;
  bool plain_rows = false;
  // Polygons: the rings' vertices and the offsets of rings and polygons.
  std::vector<double> vertices;
  std::vector<std::int64_t> ring_offsets, polygon_offsets;

  // The segments in lanes, as the kernel scans them.
  std::vector<SegmentBlock> blocks;
  // What bounds how far a point's least lane distance can lie from the
  // d'M d of its exact vector (see answer_chunk): set when the metric is
  // finite, positive definite and not too far from round.
  bool boundable = false;
  double spread = 0;  // max(largest eigenvalue, sum of |entries|) / smallest eigenvalue, rounded up
  double scale = 0;   // max(largest eigenvalue, sum of |entries|), rounded up
  double reach = 0;   // largest |p1x| + |p1y| + |vx| + |vy| of a segment
};

// Fills g.blocks and the bounds from g.p1, g.v and g.select.
inline void prepare_lanes(RgjGeometry& g) {
  using kernels::detail::kLanes;
  const std::size_t n = g.p1.size() / 2;
  g.blocks.resize((n + kLanes - 1) / kLanes);
  for (std::size_t b = 0; b < g.blocks.size(); ++b)
    kernels::detail::fill_block(g.blocks[b], g.p1.data(), g.v.data(), b * kLanes, std::min(kLanes, n - b * kLanes),
                                g.select);
  double reach = 0;
  for (std::size_t j = 0; j < n; ++j)
    reach = std::max(reach, std::fabs(g.p1[2 * j]) + std::fabs(g.p1[2 * j + 1]) + std::fabs(g.v[2 * j]) +
                                std::fabs(g.v[2 * j + 1]));
  const kernels::Metric2& M = g.select;
  const double half_trace = 0.5 * (M.m00 + M.m11);
  const double radius = std::hypot(0.5 * (M.m00 - M.m11), 0.5 * (M.m01 + M.m10));
  const double magnitude = std::fabs(M.m00) + std::fabs(M.m01) + std::fabs(M.m10) + std::fabs(M.m11);
  const double scale = std::max(half_trace + radius, magnitude) * (1 + 1e-12);
  const double least = half_trace - radius - 1e-12 * scale;
  g.boundable = std::isfinite(scale) && std::isfinite(reach) && least > 0 && scale <= 1e6 * least;
  if (g.boundable) {
    g.spread = scale / least * (1 + 1e-12);
    g.scale = scale;
    g.reach = reach;
  }
}

// The quadtree as flat arrays, read from the field's tree.
struct FlatTree {
  std::vector<double> cx, cy, side;
  std::vector<std::int32_t> kids;  // 4 per node, -1 for none
  std::vector<std::uint8_t> leaf;
  std::vector<std::int64_t> list_start;  // node k lists list[list_start[k] .. list_start[k + 1])
  std::vector<std::int64_t> list;        // RGJ indexes as the node holds them

  std::size_t size() const { return cx.size(); }
  std::int64_t listed(std::size_t k) const { return list_start[k + 1] - list_start[k]; }

  // The node serving (x, y): the deepest node of the point's chain (root,
  // then the last max_depth nodes of its path) that lists RGJs, else the
  // root. max_depth < 0: no limit.
  std::int32_t serving(double x, double y, std::int64_t max_depth, std::vector<std::int32_t>& path) const {
    path.clear();
    path.push_back(0);
    const double half = side[0] * 0.5;
    if (!(std::fabs(x - cx[0]) <= half && std::fabs(y - cy[0]) <= half)) return 0;
    std::int32_t k = 0;
    while (!leaf[k]) {
      const int q = (y >= cy[k] ? 0 : 2) + (x >= cx[k] ? 1 : 0);
      const std::int32_t c = kids[4 * k + q];
      if (c < 0) break;
      path.push_back(c);
      k = c;
    }
    std::size_t start = 1;
    if (max_depth >= 0 && path.size() > static_cast<std::size_t>(max_depth) + 1)
      start = path.size() - static_cast<std::size_t>(max_depth);
    for (std::size_t i = path.size(); i-- > start;)
      if (listed(path[i]) > 0) return path[i];
    return 0;
  }
};

// Folds the candidate with answer v and column key into the running least
// answer of a point and its column: the minimum of the point's row of the
// point-by-RGJ matrix and its first column, NaN winning, as numpy's
// reductions give them.
inline void fold_nearest(double& best, std::int64_t& at, double v, std::int64_t key) {
  bool take;
  if (std::isnan(v))
    take = !std::isnan(best) || key < at;
  else
    take = !std::isnan(best) && (v < best || (v == best && key < at));
  if (take) {
    best = v;
    at = key;
  }
}

// One batch of points that share their candidate RGJs (a quad's list, or
// every candidate of the plain path), in the order they are consulted.
struct Group {
  std::vector<std::int64_t> rows;       // rows of the query's points
  std::vector<std::int32_t> slots;      // candidates: positions in Snapshot::rgjs
  std::vector<std::int64_t> keys;       // per candidate, its column in the answer (ties: lowest)
  bool native = true;                   // every candidate has a native kind
  bool wrapped = false;                 // a candidate was named by an index from the end
  std::int64_t first_row = 0;           // rows and contacts: where the group's rows start in the answer
};

// The point queries the fused pass answers. rows and contacts write, per
// group, each candidate's rows for the group's points in turn (d, or x - d).
// gradient_all is the non-selecting gradient: the sum over every segment's row.
enum class Query { eval, squared_dist, gradient, gradient_all, rows, contacts };

struct QueryOutput {
  double* values = nullptr;       // eval: risk; squared_dist: least distance
  std::int64_t* keys = nullptr;   // squared_dist: the key of the nearest candidate
  double* grad = nullptr;         // gradient: rows of two, added to; rows, contacts: written
  DistChoice choice = kInverse;   // squared_dist's matrix
};

// Adds to row the non-selecting gradient of one RGJ at (qx, qy), as the
// geometry computes it: a row per segment, the fraction v'w / v'v clamped
// (NaN kept), zero rows for points inside a polygon, the rows' terms summed
// from zero in segment order.
inline void every_segment_gradient(const RgjGeometry& rgj, bool inside, double qx, double qy, double* row) {
  double gx = 0.0, gy = 0.0;
  for (std::size_t j = 0; j < rgj.vdv.size(); ++j) {
    double dx = 0.0, dy = 0.0;
    if (!inside) {
      const double px = rgj.p1[2 * j], py = rgj.p1[2 * j + 1];
      const double vx = rgj.v[2 * j], vy = rgj.v[2 * j + 1];
      const double wx = qx - px, wy = qy - py;
      double t = (wx * vx + wy * vy) / rgj.vdv[j];
      t = t < 0.0 ? 0.0 : t;
      t = t > 1.0 ? 1.0 : t;
      dx = qx - (px + t * vx);
      dy = qy - (py + t * vy);
    }
    const double scale = -std::exp(-quad_form(rgj.risk, dx, dy));
    gx += scale * (rgj.grad.xx * dx + rgj.grad.xy * dy);
    gy += scale * (rgj.grad.yx * dx + rgj.grad.yy * dy);
  }
  row[0] += gx;
  row[1] += gy;
}

// What a query thread keeps between chunks.
struct ChunkScratch {
  std::vector<double> x;
  std::vector<unsigned char> inside;  // per candidate and point, for polygons
  std::vector<kernels::detail::LaneBest> lanes;
  std::vector<double> least;          // per candidate: its least lane distance
  // eval, squared_dist: the candidates a point computes exactly, in point order
  struct Pick {
    std::uint32_t point, candidate;
    std::size_t segment;
  };
  std::vector<Pick> picks;
};

inline constexpr std::size_t kNoSegment = ~std::size_t{0};  // an exact zero vector

// A point's lanes over one candidate: false when its vector is exactly
// zero (a point inside a polygon, or an RGJ without segments).
[[gnu::always_inline]] inline bool scan_candidate(const RgjGeometry& rgj, bool inside, double qx, double qy,
                                                  kernels::detail::LaneBest& best) {
  if (inside || rgj.blocks.empty()) return false;
  // in registers while scanning: best might alias the blocks
  Lanes dist = Lanes{} + kernels::detail::kInfinity, index = Lanes{};
  kernels::detail::scan_blocks(qx, qy, rgj.blocks.data(), rgj.blocks.size(), kernels::detail::kFirstIndex,
                               rgj.select, dist, index);
  best.dist = dist;
  best.index = index;
  return true;
}

// The candidate's exact vector from segment `segment` (kNoSegment: zero), as
// its repulsion_vector computes it.
[[gnu::always_inline]] inline void exact_candidate(const RgjGeometry& rgj, std::size_t segment, double qx,
                                                   double qy, double* d) {
  if (segment == kNoSegment) {
    d[0] = d[1] = 0.0;
    return;
  }
  kernels::detail::exact_vector(qx, qy, rgj.p1.data(), rgj.v.data(), segment, rgj.select, d);
}

// Points rows[begin, end) of group g, point by point over its candidates,
// folding each candidate's answer into out as the per-RGJ path does.
//
// eval and squared_dist under the search's own metric first scan every
// candidate and then compute exactly only those whose least lane distance D
// lies near the best. The exact d'M d of a candidate differs from its D only
// by rounding (the fraction multiplied by 1 / v'M v rather than divided by
// v'M v, the form's terms grouped otherwise), each step within a few units
// of 2^-53 of the magnitudes involved; the slack 10^-10 (spread D + scale
// (|x| + |y| + reach)^2) leaves a factor of 10^4 beyond that. A candidate
// left out has an exact d'M d above the best one's by more than the slack,
// so its risk lies below the best risk (by a margin far beyond exp's
// rounding) and its squared distance above the least: neither can be the
// answer. Points far out or not finite, and metrics the slack does not
// cover, compute every candidate.
VESK_KERNEL_CLONES inline void answer_chunk(Query query, const Group& g, const std::vector<RgjGeometry>& rgjs,
                                            const double* points, std::size_t begin, std::size_t end,
                                            QueryOutput out, ChunkScratch& s) {
  const std::size_t m = end - begin, k = g.slots.size();
  s.x.resize(2 * m);
  double* x = s.x.data();
  for (std::size_t i = 0; i < m; ++i) {
    const std::int64_t r = g.rows[begin + i];
    x[2 * i] = points[2 * r];
    x[2 * i + 1] = points[2 * r + 1];
  }
  s.inside.assign(k * m, 0);
  for (std::size_t c = 0; c < k; ++c) {
    const RgjGeometry& rgj = rgjs[g.slots[c]];
    if (rgj.kind == Kind::polygons)
      kernels::points_in_polygons(x, m, rgj.vertices.data(), rgj.ring_offsets.data(), rgj.polygon_offsets.data(),
                                  rgj.polygon_offsets.size() - 1, s.inside.data() + c * m);
  }
  s.lanes.resize(k);
  s.least.resize(k);
  s.picks.clear();
  const bool bounded = query == Query::eval || (query == Query::squared_dist && out.choice == kInverse);
  constexpr double kNever = -std::numeric_limits<double>::infinity();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double spread = 0, scale = 0, reach = 0;
  for (std::int32_t slot : g.slots) {
    const RgjGeometry& rgj = rgjs[slot];
    if (!rgj.boundable) continue;
    spread = std::max(spread, rgj.spread);
    scale = std::max(scale, rgj.scale);
    reach = std::max(reach, rgj.reach);
  }
  for (std::size_t i = 0; i < m; ++i) {
    const double qx = x[2 * i], qy = x[2 * i + 1];
    const std::int64_t r = g.rows[begin + i];
    if (!bounded) {
      for (std::size_t c = 0; c < k; ++c) {
        const RgjGeometry& rgj = rgjs[g.slots[c]];
        if (query == Query::gradient_all) {
          every_segment_gradient(rgj, s.inside[c * m + i], qx, qy, out.grad + 2 * r);
          continue;
        }
        kernels::detail::LaneBest& lanes = s.lanes[0];
        double d[2];
        exact_candidate(rgj,
                        scan_candidate(rgj, s.inside[c * m + i], qx, qy, lanes)
                            ? kernels::detail::lane_argmin(lanes.dist, lanes.index)
                            : kNoSegment,
                        qx, qy, d);
        if (query == Query::squared_dist) {
          fold_nearest(out.values[r], out.keys[r], quad_form(rgj.dist[out.choice], d[0], d[1]), g.keys[c]);
          continue;
        }
        if (query == Query::rows || query == Query::contacts) {
          const std::size_t row = static_cast<std::size_t>(g.first_row) + c * g.rows.size() + begin + i;
          out.grad[2 * row] = query == Query::rows ? d[0] : qx - d[0];
          out.grad[2 * row + 1] = query == Query::rows ? d[1] : qy - d[1];
          continue;
        }
        const double scale = -std::exp(-quad_form(rgj.risk, d[0], d[1]));
        double gx = 0.0, gy = 0.0;
        gx += scale * (rgj.grad.xx * d[0] + rgj.grad.xy * d[1]);
        gy += scale * (rgj.grad.yx * d[0] + rgj.grad.yy * d[1]);
        out.grad[2 * r] += gx;
        out.grad[2 * r + 1] += gy;
      }
      continue;
    }
    const double extent = std::fabs(qx) + std::fabs(qy) + reach;
    const double far = scale * extent * extent;
    const bool usable = std::isfinite(qx) && std::isfinite(qy) && far < 1e290;
    double lowest = kInf;
    bool zero = false;
    for (std::size_t c = 0; c < k; ++c) {
      const RgjGeometry& rgj = rgjs[g.slots[c]];
      s.least[c] = kNever;
      if (!scan_candidate(rgj, s.inside[c * m + i], qx, qy, s.lanes[c])) {
        zero = zero || rgj.boundable;  // an exact zero
        continue;
      }
      if (!usable || !rgj.boundable) continue;
      // finite: the data are, and far bounds the products
      const double D = kernels::detail::least_lane(s.lanes[c].dist);
      s.least[c] = D;
      lowest = std::min(lowest, D);
    }
    // An upper bound of the best exact d'M d; exp(-q) for q below 700 is a
    // normal number, and q 10^-12 apart give risks many units of rounding
    // apart.
    const double best_bound = zero ? 0.0 : lowest + 1e-10 * (spread * lowest + far);
    const double cut = query == Query::eval ? (best_bound < 700 ? best_bound + 1e-12 : kInf) : best_bound;
    // D - slack(D) > cut
    const double skip_above = (cut + 1e-10 * far) / (1 - 1e-10 * spread);
    for (std::size_t c = 0; c < k; ++c) {
      if (s.least[c] > skip_above) continue;
      const bool scanned = !s.inside[c * m + i] && !rgjs[g.slots[c]].blocks.empty();
      s.picks.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(c),
                         scanned ? kernels::detail::lane_argmin(s.lanes[c].dist, s.lanes[c].index) : kNoSegment});
    }
  }
  if (!bounded) return;
  // The exact answers of the picked candidates, point by point: apart from
  // the scans, so that the divisions and exps of successive points overlap.
  for (std::size_t p = 0; p < s.picks.size();) {
    const std::size_t i = s.picks[p].point;
    const double qx = x[2 * i], qy = x[2 * i + 1];
    const std::int64_t r = g.rows[begin + i];
    double best = 0.0;
    std::int64_t at = 0;
    if (query == Query::squared_dist) {
      best = out.values[r];
      at = out.keys[r];
    }
    bool first = true;
    for (; p < s.picks.size() && s.picks[p].point == i; ++p) {
      const RgjGeometry& rgj = rgjs[g.slots[s.picks[p].candidate]];
      double d[2];
      exact_candidate(rgj, s.picks[p].segment, qx, qy, d);
      if (query == Query::squared_dist) {
        fold_nearest(best, at, quad_form(rgj.dist[kInverse], d[0], d[1]), g.keys[s.picks[p].candidate]);
        continue;
      }
      const double risk = std::exp(-quad_form(rgj.risk, d[0], d[1]));
      // The first candidate's answer, then numpy's maximum: NaN wins.
      if (first || (!std::isnan(best) && (std::isnan(risk) || risk > best))) best = risk;
      first = false;
    }
    out.values[r] = best;
    if (query == Query::squared_dist) out.keys[r] = at;
  }
}

}  // namespace vesk::ambrel::snapshot

VESK_EXACT_FP_END
