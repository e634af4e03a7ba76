// A* over the lattice, templated on a cost source, and the lattice planner
// that feeds it risk from a probe. Python-free.
//
// A cost source answers
//   bool open(int32_t node) const;                       may the route visit it
//   double edge_cost(int32_t from, std::size_t move) const;  +inf when barred
// with every edge costing at least its length, so the straight-line distance
// to the goal is an admissible and consistent heuristic.
//
// A probe answers, for n points (2 doubles each) at a time,
//   bool risk(const double* points, std::size_t n, double* out);
//   bool gradient(const double* points, std::size_t n, double* out);  // 2 per point
// returning false when it failed (the caller reports why).
#pragma once

#include "lattice.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk::plan {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// An end of the search: reaching `node` finishes the route at an extra cost.
struct Target {
  int32_t node;
  double extra;
};

struct Path {
  std::vector<int32_t> nodes;
  double cost = kInf;
  bool found = false;
};

template <class Cost>
Path astar(const Lattice& lat, const Cost& cost, int32_t start, const std::vector<Target>& targets,
           double gx, double gy) {
  Path out;
  const std::size_t n = lat.nodes();
  if (!cost.open(start) || targets.empty()) return out;
  std::vector<double> g(n, kInf);
  std::vector<int32_t> parent(n, -1);
  std::vector<uint8_t> closed(n, 0);
  auto heuristic = [&](int32_t node) {
    return std::hypot(lat.x(lat.col(node)) - gx, lat.y(lat.row(node)) - gy);
  };
  using Entry = std::pair<double, int32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  g[start] = 0.0;
  heap.emplace(heuristic(start), start);
  double best = kInf;
  int32_t best_node = -1;
  while (!heap.empty()) {
    const auto [f, node] = heap.top();
    if (f >= best) break;  // nothing left can finish cheaper
    heap.pop();
    if (closed[node]) continue;
    closed[node] = 1;
    for (const Target& t : targets)
      if (t.node == node && g[node] + t.extra < best) {
        best = g[node] + t.extra;
        best_node = node;
      }
    const int i = lat.col(node), j = lat.row(node);
    for (std::size_t k = 0; k < kMoves.size(); ++k) {
      const int ni = i + kMoves[k].di, nj = j + kMoves[k].dj;
      if (!lat.contains(ni, nj)) continue;
      const int32_t next = lat.index(ni, nj);
      if (closed[next] || !cost.open(next)) continue;
      const double c = cost.edge_cost(node, k);
      if (!(c < kInf)) continue;
      const double gn = g[node] + c;
      if (gn < g[next]) {
        g[next] = gn;
        parent[next] = node;
        heap.emplace(gn + heuristic(next), next);
      }
    }
  }
  if (best_node < 0) return out;
  for (int32_t v = best_node; v != -1; v = parent[v]) out.nodes.push_back(v);
  std::reverse(out.nodes.begin(), out.nodes.end());
  out.cost = best;
  out.found = true;
  return out;
}

// Edge costs from the risk sampled once on the nodes: an edge of length l
// costs l * (1 + weight * Simpson's mean of its end risks and its middle
// risk, the middle interpolated between the nodes around it). Nodes and
// edges whose risks exceed max_risk are barred, and so are edges the planner
// found over the limit between samples.
struct SampledCost {
  const Lattice* lat;
  std::vector<double> risk;  // per node
  double weight;
  double max_risk;
  std::unordered_set<uint64_t> barred;

  double node_risk(int32_t node) const { return risk[static_cast<std::size_t>(node)]; }
  bool open(int32_t node) const { return node_risk(node) <= max_risk; }

  static uint64_t key(int32_t a, int32_t b) {
    if (a > b) std::swap(a, b);
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
  }
  void bar(int32_t a, int32_t b) { barred.insert(key(a, b)); }

  // Bilinear risk at the middle of a move: the mean of the one, two or four
  // nodes around it (all between the move's ends, so inside the lattice).
  double middle_risk(int i, int j, Move m) const {
    const int x0 = i + (m.di - (m.di & 1)) / 2;
    const int y0 = j + (m.dj - (m.dj & 1)) / 2;
    const int xs = (m.di & 1) ? 2 : 1, ys = (m.dj & 1) ? 2 : 1;
    double sum = 0;
    for (int b = 0; b < ys; ++b)
      for (int a = 0; a < xs; ++a) sum += risk[static_cast<std::size_t>(lat->index(x0 + a, y0 + b))];
    return sum / (xs * ys);
  }

  double edge_cost(int32_t from, std::size_t move) const {
    const int i = lat->col(from), j = lat->row(from);
    const Move m = kMoves[move];
    const int32_t to = lat->index(i + m.di, j + m.dj);
    const double ra = node_risk(from), rb = node_risk(to), rm = middle_risk(i, j, m);
    if (rm > max_risk || rb > max_risk) return kInf;
    if (!barred.empty() && barred.count(key(from, to))) return kInf;
    const double length = lat->h * std::hypot(m.di, m.dj);
    return length * (1.0 + weight * (ra + 4.0 * rm + rb) / 6.0);
  }
};

enum class Outcome { found, no_route, gave_up, failed };

struct LatticeQuery {
  double start[2], goal[2];
  double goal_risk;
  double weight;
  double max_risk;    // +inf for none
  double check_step;  // sampling step of the max_risk check
  int max_repairs = 2000;
};

// The least-cost lattice route from the start (a node of `lat`) to the goal,
// as polyline coordinates (start, nodes..., goal). With a finite max_risk the
// whole route is sampled at check_step; edges found over the limit are
// barred and the search runs again, until the route keeps the limit.
template <class Probe>
Outcome plan_on_lattice(const Lattice& lat, Probe& probe, const LatticeQuery& q,
                        std::vector<double>& coords) {
  SampledCost cost{&lat, {}, q.weight, q.max_risk, {}};
  {
    std::vector<double> points(2 * lat.nodes());
    lat.node_points(points.data());
    cost.risk.resize(lat.nodes());
    if (!probe.risk(points.data(), lat.nodes(), cost.risk.data())) return Outcome::failed;
  }
  const int si = static_cast<int>(std::lround((q.start[0] - lat.x0) / lat.h));
  const int sj = static_cast<int>(std::lround((q.start[1] - lat.y0) / lat.h));
  const int32_t start = lat.index(std::clamp(si, 0, lat.nx - 1), std::clamp(sj, 0, lat.ny - 1));

  // The goal joins the corners of its cell by straight legs.
  std::vector<Target> targets;
  const int gi = static_cast<int>(std::floor((q.goal[0] - lat.x0) / lat.h));
  const int gj = static_cast<int>(std::floor((q.goal[1] - lat.y0) / lat.h));
  for (int dj = 0; dj <= 1; ++dj)
    for (int di = 0; di <= 1; ++di) {
      const int i = gi + di, j = gj + dj;
      if (!lat.contains(i, j)) continue;
      const int32_t node = lat.index(i, j);
      if (!cost.open(node)) continue;
      const double leg = std::hypot(lat.x(i) - q.goal[0], lat.y(j) - q.goal[1]);
      targets.push_back({node, leg * (1.0 + q.weight * 0.5 * (cost.node_risk(node) + q.goal_risk))});
    }

  for (int repair = 0; repair <= q.max_repairs; ++repair) {
    const Path path = astar(lat, cost, start, targets, q.goal[0], q.goal[1]);
    if (!path.found) return Outcome::no_route;
    coords.clear();
    coords.insert(coords.end(), {q.start[0], q.start[1]});
    for (std::size_t k = 1; k < path.nodes.size(); ++k)
      coords.insert(coords.end(), {lat.x(lat.col(path.nodes[k])), lat.y(lat.row(path.nodes[k]))});
    const bool leg = lat.x(lat.col(path.nodes.back())) != q.goal[0] ||
                     lat.y(lat.row(path.nodes.back())) != q.goal[1];
    if (leg || path.nodes.size() == 1) coords.insert(coords.end(), {q.goal[0], q.goal[1]});
    if (!(q.max_risk < kInf)) return Outcome::found;

    const std::size_t vertices = coords.size() / 2;
    Samples s;
    for (std::size_t seg = 0; seg + 1 < vertices; ++seg)
      add_segment_samples(s, &coords[2 * seg], &coords[2 * seg + 2], q.check_step);
    std::vector<double> risk(s.points.size() / 2);
    if (!probe.risk(s.points.data(), risk.size(), risk.data())) return Outcome::failed;
    bool clean = true;
    for (std::size_t seg = 0; seg + 1 < vertices; ++seg) {
      const std::size_t first = s.offset[seg];
      if (max_of(&risk[first], s.offset[seg + 1] - first) <= q.max_risk) continue;
      clean = false;
      if (seg + 1 < path.nodes.size()) {
        cost.bar(path.nodes[seg], path.nodes[seg + 1]);
      } else {  // the goal's leg
        const int32_t last = path.nodes.back();
        std::erase_if(targets, [last](const Target& t) { return t.node == last; });
      }
    }
    if (clean) return Outcome::found;
  }
  return Outcome::gave_up;
}

}  // namespace vesk::plan
