// The search lattice: square cells over a rectangle, one node anchored on a
// given point, sixteen moves per node. Python-free.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::plan {

struct Move {
  int di, dj;
};

// The eight king moves and the eight knight moves: headings every 22.5
// degrees or so, so a straight course costs at most a few percent more on
// the lattice than in the plane.
inline constexpr std::array<Move, 16> kMoves = {{
    {1, 0}, {0, 1}, {-1, 0}, {0, -1},
    {1, 1}, {-1, 1}, {-1, -1}, {1, -1},
    {2, 1}, {1, 2}, {-1, 2}, {-2, 1},
    {-2, -1}, {-1, -2}, {1, -2}, {2, -1},
}};

struct Lattice {
  double x0 = 0, y0 = 0;  // node (0, 0), the lower-left one
  double h = 1;           // spacing
  int nx = 0, ny = 0;

  std::size_t nodes() const { return static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny); }
  int32_t index(int i, int j) const { return static_cast<int32_t>(j) * nx + i; }
  int col(int32_t node) const { return node % nx; }
  int row(int32_t node) const { return node / nx; }
  bool contains(int i, int j) const { return i >= 0 && j >= 0 && i < nx && j < ny; }
  double x(int i) const { return x0 + i * h; }
  double y(int j) const { return y0 + j * h; }

  // Row-major (x fastest) node coordinates into out (2 per node).
  void node_points(double* out) const {
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        *out++ = x(i);
        *out++ = y(j);
      }
  }
};

// The nodes a lattice of spacing h anchored on (ax, ay) puts in the box, as
// a double so that a huge count is seen before it is made.
inline double lattice_nodes(double xmin, double ymin, double xmax, double ymax, double h,
                            double ax, double ay) {
  const double across = std::floor((xmax - ax) / h) - std::ceil((xmin - ax) / h) + 1;
  const double up = std::floor((ymax - ay) / h) - std::ceil((ymin - ay) / h) + 1;
  return across * up;
}

// A lattice of spacing h covering [xmin, xmax] x [ymin, ymax] with a node
// exactly on the anchor (which must lie inside; lattice_nodes must fit an int).
inline Lattice make_lattice(double xmin, double ymin, double xmax, double ymax, double h,
                            double ax, double ay) {
  const double kmin_x = std::ceil((xmin - ax) / h), kmax_x = std::floor((xmax - ax) / h);
  const double kmin_y = std::ceil((ymin - ay) / h), kmax_y = std::floor((ymax - ay) / h);
  Lattice lat;
  lat.h = h;
  lat.x0 = ax + kmin_x * h;
  lat.y0 = ay + kmin_y * h;
  lat.nx = static_cast<int>(kmax_x - kmin_x) + 1;
  lat.ny = static_cast<int>(kmax_y - kmin_y) + 1;
  return lat;
}

// Risk samples of a polyline: every segment carries its own samples, both
// ends included, at a spacing of at most `step`. Integration is the
// trapezoid rule over them, so a segment's share depends on its ends only.
struct Samples {
  std::vector<double> points;       // 2 per sample
  std::vector<std::size_t> offset;  // segment s: samples offset[s] .. offset[s + 1] - 1
};

inline std::size_t pieces(double length, double step) {
  const double m = std::ceil(length / step);
  return m < 1 ? 1 : static_cast<std::size_t>(m);
}

// Appends the samples of segment a -> b.
inline void add_segment_samples(Samples& s, const double* a, const double* b, double step) {
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  const std::size_t m = pieces(std::hypot(dx, dy), step);
  if (s.offset.empty()) s.offset.push_back(0);
  for (std::size_t k = 0; k <= m; ++k) {
    const double t = static_cast<double>(k) / static_cast<double>(m);
    s.points.push_back(k == m ? b[0] : a[0] + t * dx);
    s.points.push_back(k == m ? b[1] : a[1] + t * dy);
  }
  s.offset.push_back(s.points.size() / 2);
}

// Trapezoid integral of the risk over one segment's samples, per unit length.
inline double mean_risk(const double* risk, std::size_t count) {
  if (count < 2) return count ? risk[0] : 0.0;
  double sum = 0.5 * (risk[0] + risk[count - 1]);
  for (std::size_t k = 1; k + 1 < count; ++k) sum += risk[k];
  return sum / static_cast<double>(count - 1);
}

inline double max_of(const double* v, std::size_t count) {
  double m = 0.0;
  for (std::size_t k = 0; k < count; ++k)
    if (v[k] > m || std::isnan(v[k])) m = v[k];
  return m;
}

// Length, accumulated risk and highest risk of a polyline whose samples and
// risks are given (one segment after the other, as built above).
struct Measure {
  double length = 0, area = 0, highest = 0;
};

inline Measure measure(const double* coords, std::size_t vertices, const Samples& s,
                       const double* risk) {
  Measure out;
  for (std::size_t seg = 0; seg + 1 < vertices; ++seg) {
    const double* a = coords + 2 * seg;
    const double len = std::hypot(a[2] - a[0], a[3] - a[1]);
    const std::size_t first = s.offset[seg], count = s.offset[seg + 1] - first;
    out.length += len;
    out.area += len * mean_risk(risk + first, count);
    const double top = max_of(risk + first, count);
    if (top > out.highest || std::isnan(top)) out.highest = top;
  }
  return out;
}

}  // namespace vesk::plan
