// Continuous refinement of a route: moves the interior vertices (the ends
// stay) to lower J = length + weight * accumulated risk, removing the
// lattice's staircase. Python-free; templated on a probe (see astar.h).
//
// J is the trapezoid integral over each segment's own samples (lattice.h), so
// it is a sum over segments and a vertex touches only its two segments. The
// even vertices share no segment, nor do the odd ones: each phase moves one
// parity, and every vertex keeps its own move only if its two segments then
// cost less and stay within max_risk. J therefore never rises.
#pragma once

#include "astar.h"
#include "lattice.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vesk::plan {

struct RefineParams {
  double weight;
  double max_risk;  // +inf for none
  double step;      // sampling step of the integral
  double first_move;
  double min_move;  // a vertex whose trial move shrank below this rests
  double box[4];    // vertices stay in xmin, ymin, xmax, ymax
  int max_rounds = 20;
};

struct Segment {
  double cost;       // J of the segment
  double mean_cost;  // J per unit length
  double highest;    // its largest sampled risk
};

class Refiner {
 public:
  Refiner(std::vector<double>& coords, const RefineParams& p) : x_(coords), p_(p) {}

  // Refines the coordinates in place; false when the probe failed.
  template <class Probe>
  bool run(Probe& probe) {
    const std::size_t n = x_.size() / 2;
    if (n < 3) return true;
    std::vector<std::size_t> all(n - 1);
    for (std::size_t s = 0; s + 1 < n; ++s) all[s] = s;
    std::vector<double> risk;
    if (!evaluate(probe, x_, all, risk)) return false;
    seg_.resize(n - 1);
    for (std::size_t s = 0; s + 1 < n; ++s) seg_[s] = segment(x_, s, s, risk);
    move_.assign(n, p_.first_move);

    for (int round = 0; round < p_.max_rounds; ++round) {
      bool resting = true;
      for (std::size_t parity = 1; parity <= 2; ++parity) {
        std::vector<std::size_t> active;
        for (std::size_t v = parity; v + 1 < n; v += 2)
          if (move_[v] >= p_.min_move) active.push_back(v);
        if (active.empty()) continue;
        resting = false;
        if (!phase(probe, active)) return false;
      }
      if (resting) break;
    }
    return prune(probe);
  }

 private:
  std::vector<double>& x_;
  RefineParams p_;
  std::vector<Segment> seg_;  // J of each segment of x_
  std::vector<double> move_;  // each vertex's next trial distance
  Samples samples_;

  static double length(const std::vector<double>& x, std::size_t s) {
    return std::hypot(x[2 * s + 2] - x[2 * s], x[2 * s + 3] - x[2 * s + 1]);
  }

  // Samples the listed segments of x and asks the probe for their risk.
  template <class Probe>
  bool evaluate(Probe& probe, const std::vector<double>& x, const std::vector<std::size_t>& segs,
                std::vector<double>& risk) {
    samples_.points.clear();
    samples_.offset.clear();
    for (std::size_t s : segs) add_segment_samples(samples_, &x[2 * s], &x[2 * s + 2], p_.step);
    risk.resize(samples_.points.size() / 2);
    return probe.risk(samples_.points.data(), risk.size(), risk.data());
  }

  // Segment s of x, whose samples are item `item` of samples_.
  Segment segment(const std::vector<double>& x, std::size_t s, std::size_t item,
                  const std::vector<double>& risk) const {
    const std::size_t first = samples_.offset[item], count = samples_.offset[item + 1] - first;
    const double mean = 1.0 + p_.weight * mean_risk(&risk[first], count);
    return {length(x, s) * mean, mean, max_of(&risk[first], count)};
  }

  // dJ/dv for vertex v from its two segments, given the risk gradient at
  // their samples (items `item` and `item + 1` of `at`).
  void vertex_gradient(std::size_t v, const Samples& at, std::size_t item,
                       const std::vector<double>& grad, double& gx, double& gy) const {
    gx = gy = 0.0;
    for (int side = 0; side < 2; ++side) {
      const std::size_t s = v - 1 + side;
      const double len = length(x_, s);
      // The length term pulls along the segment...
      if (len > 0) {
        const double sign = side == 0 ? 1.0 : -1.0;
        gx += sign * seg_[s].mean_cost * (x_[2 * s + 2] - x_[2 * s]) / len;
        gy += sign * seg_[s].mean_cost * (x_[2 * s + 3] - x_[2 * s + 1]) / len;
      }
      // ...the risk term acts through each sample's share of the vertex's move.
      const std::size_t first = at.offset[item + side], m = at.offset[item + side + 1] - first - 1;
      for (std::size_t i = 0; i <= m; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(m);
        const double share = side == 0 ? t : 1.0 - t;
        const double w = (i == 0 || i == m ? 0.5 : 1.0) / static_cast<double>(m);
        gx += p_.weight * len * w * share * grad[2 * (first + i)];
        gy += p_.weight * len * w * share * grad[2 * (first + i) + 1];
      }
    }
  }

  // Drops interior vertices whose two segments cost more than the straight
  // leg between their neighbours (straightening what the moves left nearly
  // straight), a parity at a time so the choices stay independent.
  template <class Probe>
  bool prune(Probe& probe) {
    for (bool dropped = true; dropped;) {
      dropped = false;
      for (std::size_t parity = 1; parity <= 2; ++parity) {
        const std::size_t n = x_.size() / 2;
        if (n < 3) return true;
        std::vector<std::size_t> candidates;
        samples_.points.clear();
        samples_.offset.clear();
        for (std::size_t v = parity; v + 1 < n; v += 2) {
          candidates.push_back(v);
          add_segment_samples(samples_, &x_[2 * v - 2], &x_[2 * v + 2], p_.step);
        }
        if (candidates.empty()) continue;
        std::vector<double> risk(samples_.points.size() / 2);
        if (!probe.risk(samples_.points.data(), risk.size(), risk.data())) return false;
        std::vector<uint8_t> drop(n, 0);
        std::vector<Segment> leg(n);
        for (std::size_t k = 0; k < candidates.size(); ++k) {
          const std::size_t v = candidates[k], first = samples_.offset[k];
          const std::size_t count = samples_.offset[k + 1] - first;
          const double mean = 1.0 + p_.weight * mean_risk(&risk[first], count);
          const double len = std::hypot(x_[2 * v + 2] - x_[2 * v - 2], x_[2 * v + 3] - x_[2 * v - 1]);
          leg[v] = {len * mean, mean, max_of(&risk[first], count)};
          if (leg[v].cost <= seg_[v - 1].cost + seg_[v].cost && leg[v].highest <= p_.max_risk)
            drop[v] = 1;
        }
        std::vector<double> x;
        std::vector<Segment> seg;
        std::vector<double> move;
        for (std::size_t v = 0; v < n; ++v) {
          if (drop[v]) {
            dropped = true;
            continue;
          }
          x.insert(x.end(), {x_[2 * v], x_[2 * v + 1]});
          move.push_back(move_[v]);
          if (v + 1 < n) seg.push_back(drop[v + 1] ? leg[v + 1] : seg_[v]);
        }
        x_.swap(x);
        seg_.swap(seg);
        move_.swap(move);
      }
    }
    return true;
  }

  // One parity's move: every active vertex tries a step down its gradient.
  template <class Probe>
  bool phase(Probe& probe, const std::vector<std::size_t>& active) {
    std::vector<std::size_t> segs;  // items 2k and 2k + 1 surround active[k]
    segs.reserve(2 * active.size());
    for (std::size_t v : active) segs.insert(segs.end(), {v - 1, v});
    Samples around;
    around.offset.push_back(0);
    for (std::size_t s : segs) add_segment_samples(around, &x_[2 * s], &x_[2 * s + 2], p_.step);
    std::vector<double> grad(around.points.size());
    if (!probe.gradient(around.points.data(), grad.size() / 2, grad.data())) return false;

    std::vector<double> trial = x_;
    for (std::size_t k = 0; k < active.size(); ++k) {
      const std::size_t v = active[k];
      double gx, gy;
      vertex_gradient(v, around, 2 * k, grad, gx, gy);
      const double norm = std::hypot(gx, gy);
      if (!(norm > 0) || !std::isfinite(norm)) {
        move_[v] = 0.0;  // nothing to gain here
        continue;
      }
      trial[2 * v] = std::clamp(x_[2 * v] - move_[v] * gx / norm, p_.box[0], p_.box[2]);
      trial[2 * v + 1] = std::clamp(x_[2 * v + 1] - move_[v] * gy / norm, p_.box[1], p_.box[3]);
    }

    std::vector<double> risk;
    if (!evaluate(probe, trial, segs, risk)) return false;
    for (std::size_t k = 0; k < active.size(); ++k) {
      const std::size_t v = active[k];
      if (move_[v] == 0.0) continue;
      const Segment before_seg = segment(trial, v - 1, 2 * k, risk);
      const Segment after_seg = segment(trial, v, 2 * k + 1, risk);
      const bool within = before_seg.highest <= p_.max_risk && after_seg.highest <= p_.max_risk;
      if (within && before_seg.cost + after_seg.cost < seg_[v - 1].cost + seg_[v].cost) {
        x_[2 * v] = trial[2 * v];
        x_[2 * v + 1] = trial[2 * v + 1];
        seg_[v - 1] = before_seg;
        seg_[v] = after_seg;
        move_[v] = std::min(move_[v] * 1.5, 4.0 * p_.first_move);
      } else {
        move_[v] *= 0.5;
      }
    }
    return true;
  }
};

}  // namespace vesk::plan
