// Building the nodes of a tree over a field's RGJs.
#pragma once

#include "vesk/field/quadtree/types.h"

#include <cstdint>
#include <vector>

namespace vesk::quadtree {

struct Pending;

class Builder {
 public:
  Builder(std::vector<Ref>& rgjs, PyObject* leaves, double min_sector_size, double max_sector_size,
          double risk_epsilon, double conservative_tol, bool conservative)
      : rgjs_(rgjs),
        leaves_(leaves),
        min_sector_size_(min_sector_size),
        max_sector_size_(max_sector_size),
        risk_epsilon_(risk_epsilon),
        conservative_tol_(conservative_tol),
        conservative_(conservative) {}

  // Lists and splits from the root (whose square is set), adding the leaves
  // to the set. With split false the root stays a leaf.
  bool build(PyObject* root, bool split);
  // The limits used, after the node budget.
  double min_sector_size() const { return min_sector_size_; }
  double max_sector_size() const { return max_sector_size_; }
  // A root without a usable square: a leaf listing every RGJ.
  bool build_unknown_square(PyObject* root);

 private:
  bool load_metrics();
  // The bounds of every candidate of every square, into upper_ / lower_.
  bool evaluate(const std::vector<Pending>& squares, const std::vector<int64_t>& cand);
  void keep(const Pending& sq, const std::vector<int64_t>& cand, std::vector<int64_t>& idx,
            std::vector<double>& risks) const;
  static bool fill_node(PyObject* node, const int64_t* idx, const double* risks, size_t count);

  std::vector<Ref>& rgjs_;
  PyObject* leaves_;
  double min_sector_size_;
  double max_sector_size_;
  double risk_epsilon_;
  double conservative_tol_;
  bool conservative_;
  std::vector<double> lambda_;  // largest eigenvalue of each RGJ's metric
  // Scratch of evaluate, kept across levels.
  std::vector<double> upper_;
  std::vector<double> lower_;
  std::vector<uint32_t> square_of_;
  std::vector<size_t> first_;
  std::vector<size_t> fill_;
  std::vector<size_t> by_rgj_;
};

}  // namespace vesk::quadtree
