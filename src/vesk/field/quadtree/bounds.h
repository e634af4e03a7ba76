// Numeric core of the quadtree: square geometry, risk bounds over a square
// and the sector limits. Plain functions over doubles, no Python objects.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vesk::quadtree {

// Child order everywhere: 0 "tl", 1 "tr", 2 "bl", 3 "br".
inline constexpr int kChildren = 4;
inline constexpr int kNeighbors = 8;

// Deepest level a node can reach; the root side divided by 2^kMaxDepth is the
// smallest square the tree makes, whatever limit is given.
inline constexpr int kMaxDepth = 12;
// Nodes are split regardless of their RGJs down to this level at most, so a
// tiny maximum length cannot fill the whole square with cells.
inline constexpr int kMaxForcedDepth = 6;

// Most nodes one build makes. A level that would pass it is not made: its
// parents stay leaves and the tree records their side as the minimum sector
// size it used, so a tree built later with the recorded limits (a merge)
// splits no deeper.
inline constexpr size_t kNodeBudget = size_t{1} << 18;

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Points on a dividing line go right / up; the child's closed square holds them.
inline int quadrant(double cx, double cy, double x, double y) {
  const bool right = x >= cx;
  const bool top = y >= cy;
  return (top ? 0 : 2) + (right ? 1 : 0);
}

inline void child_center(double cx, double cy, double side, int q, double* out) {
  const double quarter = side * 0.25;
  out[0] = (q & 1) ? cx + quarter : cx - quarter;
  out[1] = (q & 2) ? cy - quarter : cy + quarter;
}

// Closed square; false for NaN coordinates.
inline bool square_holds(double cx, double cy, double side, double x, double y) {
  const double half = side * 0.5;
  return std::fabs(x - cx) <= half && std::fabs(y - cy) <= half;
}

// Largest and smallest eigenvalue of the symmetric part of [[a, b], [c, d]].
inline double largest_eigenvalue_2x2(double a, double b, double c, double d) {
  const double off = 0.5 * (b + c);
  return 0.5 * (a + d) + std::hypot(0.5 * (a - d), off);
}
inline double smallest_eigenvalue_2x2(double a, double b, double c, double d) {
  const double off = 0.5 * (b + c);
  return 0.5 * (a + d) - std::hypot(0.5 * (a - d), off);
}

struct RiskBounds {
  double upper;
  double lower;
};

// Bounds of exp(-D(x)) over a square of half-diagonal r around a centre where
// D = squared_centre_dist, for a metric whose largest eigenvalue is lambda:
// sqrt(D) moves by at most sqrt(lambda) * r inside the square. Values that
// say nothing (NaN, an unbounded metric) give the trivial bounds [0, 1].
inline RiskBounds risk_bounds(double squared_centre_dist, double lambda, double r) {
  if (std::isnan(squared_centre_dist) || !(lambda >= 0.0) || std::isinf(lambda)) return {1.0, 0.0};
  const double dist = std::sqrt(std::max(squared_centre_dist, 0.0));
  if (std::isinf(dist)) return {0.0, 0.0};
  const double reach = std::sqrt(lambda) * r;
  const double near = std::max(0.0, dist - reach);
  const double far = dist + reach;
  return {std::exp(-near * near), std::exp(-far * far)};
}

// The upper bound alone, as risk_bounds computes it.
inline double risk_upper_bound(double squared_centre_dist, double lambda, double r) {
  if (std::isnan(squared_centre_dist) || !(lambda >= 0.0) || std::isinf(lambda)) return 1.0;
  const double dist = std::sqrt(std::max(squared_centre_dist, 0.0));
  if (std::isinf(dist)) return 0.0;
  const double reach = std::sqrt(lambda) * r;
  const double near = std::max(0.0, dist - reach);
  return std::exp(-near * near);
}

inline double half_diagonal(double side) { return side * 0.5 * std::sqrt(2.0); }

// Smallest side the tree may split down to, and the largest side it may
// force a split above, for a root of the given side.
inline double min_sector_floor(double root_side) { return std::ldexp(root_side, -kMaxDepth); }
inline double max_sector_floor(double root_side) { return std::ldexp(root_side, -kMaxForcedDepth); }

// The minimum sector size chosen from the field: the smallest repulsion
// length, kept between root side / 4096 and root side / 4.
inline double auto_min_sector(double smallest_repulsion_length, double root_side) {
  double v = smallest_repulsion_length;
  if (std::isnan(v)) v = root_side * 0.25;
  return std::clamp(v, min_sector_floor(root_side), root_side * 0.25);
}

}  // namespace vesk::quadtree
