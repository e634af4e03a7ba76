// The field as plain arrays, and the point queries over it: what a query
// reads once under the interpreter lock and then computes on with the lock
// released. No Python object in here.
//
// Each answer per point is computed the way the per-RGJ methods compute it
// (same kernel, same expressions in the same order), so it has the same
// bits; points are independent, so the answer does not depend on how the
// points are cut into chunks or on how many threads run them.
#pragma once

#include "vesk/field/kernels/polygon_inside.h"
#include "vesk/field/kernels/segment_repulsion.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vesk::ambrel::snapshot {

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
// native kinds add an entry here and a case in nearest_vectors.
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
  // Polygons: the rings' vertices and the offsets of rings and polygons.
  std::vector<double> vertices;
  std::vector<std::int64_t> ring_offsets, polygon_offsets;
};

// Room a query thread keeps for the points of a chunk outside polygons.
struct PolygonScratch {
  std::vector<unsigned char> inside;
  std::vector<double> far, found;
};

// The nearest-point vectors d of m points x (rows of two) into d. A point
// inside a polygon gets a zero vector, the others the vector from the
// nearest edge.
inline void nearest_vectors(const RgjGeometry& g, const double* x, std::size_t m, double* d) {
  switch (g.kind) {
    case Kind::segments:
      kernels::segment_repulsion_vectors(x, m, g.p1.data(), g.v.data(), g.p1.size() / 2, g.select, d);
      return;
    case Kind::polygons: {
      thread_local PolygonScratch s;
      s.inside.resize(m);
      kernels::points_in_polygons(x, m, g.vertices.data(), g.ring_offsets.data(), g.polygon_offsets.data(),
                                  g.polygon_offsets.size() - 1, s.inside.data());
      s.far.clear();
      for (std::size_t i = 0; i < m; ++i)
        if (!s.inside[i]) s.far.insert(s.far.end(), {x[2 * i], x[2 * i + 1]});
      const std::size_t outside = s.far.size() / 2;
      s.found.resize(s.far.size());
      kernels::segment_repulsion_vectors(s.far.data(), outside, g.p1.data(), g.v.data(), g.p1.size() / 2,
                                         g.select, s.found.data());
      const double* f = s.found.data();
      for (std::size_t i = 0; i < m; ++i) {
        if (s.inside[i]) {
          d[2 * i] = d[2 * i + 1] = 0.0;
        } else {
          d[2 * i] = *f++;
          d[2 * i + 1] = *f++;
        }
      }
      return;
    }
    case Kind::python:
      return;  // never asked: such RGJs are answered with the lock held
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
};

// The point queries the fused pass answers.
enum class Query { eval, squared_dist, gradient };

struct QueryOutput {
  double* values = nullptr;       // eval: risk; squared_dist: least distance
  std::int64_t* keys = nullptr;   // squared_dist: the key of the nearest candidate
  double* grad = nullptr;         // gradient: rows of two, added to
  DistChoice choice = kInverse;   // squared_dist's matrix
};

// Points rows[begin, end) of group g: gathers them, asks every candidate and
// folds the answers into out. `scratch` holds 4 * (end - begin) doubles.
inline void answer_chunk(Query query, const Group& g, const std::vector<RgjGeometry>& rgjs,
                         const double* points, std::size_t begin, std::size_t end, QueryOutput out,
                         double* scratch) {
  const std::size_t m = end - begin;
  double* x = scratch;
  double* d = scratch + 2 * m;
  for (std::size_t i = 0; i < m; ++i) {
    const std::int64_t r = g.rows[begin + i];
    x[2 * i] = points[2 * r];
    x[2 * i + 1] = points[2 * r + 1];
  }
  for (std::size_t c = 0; c < g.slots.size(); ++c) {
    const RgjGeometry& rgj = rgjs[g.slots[c]];
    nearest_vectors(rgj, x, m, d);
    switch (query) {
      case Query::eval:
        for (std::size_t i = 0; i < m; ++i) {
          const double risk = std::exp(-quad_form(rgj.risk, d[2 * i], d[2 * i + 1]));
          double& best = out.values[g.rows[begin + i]];
          // The first candidate's answer, then numpy's maximum: NaN wins.
          if (c == 0 || (!std::isnan(best) && (std::isnan(risk) || risk > best))) best = risk;
        }
        break;
      case Query::squared_dist: {
        const Mat2& G = rgj.dist[out.choice];
        const std::int64_t key = g.keys[c];
        for (std::size_t i = 0; i < m; ++i) {
          const std::int64_t r = g.rows[begin + i];
          fold_nearest(out.values[r], out.keys[r], quad_form(G, d[2 * i], d[2 * i + 1]), key);
        }
        break;
      }
      case Query::gradient:
        for (std::size_t i = 0; i < m; ++i) {
          const double dx = d[2 * i], dy = d[2 * i + 1];
          const double scale = -std::exp(-quad_form(rgj.risk, dx, dy));
          double gx = 0.0, gy = 0.0;
          gx += scale * (rgj.grad.xx * dx + rgj.grad.xy * dy);
          gy += scale * (rgj.grad.yx * dx + rgj.grad.yy * dy);
          double* row = out.grad + 2 * g.rows[begin + i];
          row[0] += gx;
          row[1] += gy;
        }
        break;
    }
  }
}

}  // namespace vesk::ambrel::snapshot
