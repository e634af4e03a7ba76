// Building the nodes of a tree over a field's RGJs.
#pragma once

#include "vesk/field/quadtree/types.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vesk::quadtree {

// A square whose list is being decided: its candidates are
// cand_begin..cand_end of a flat list of RGJ positions; their bounds go to
// the bound buffers from position out on.
struct Pending {
  double cx;
  double cy;
  double side;
  size_t cand_begin;
  size_t cand_end;
  size_t out;
  // How many of the candidates, from the first, need a lower bound (only
  // dominance reads it); the others get 0.
  size_t lower_count = static_cast<size_t>(-1);
};

// Upper and lower risk bounds of RGJs over squares. Each RGJ is asked for
// its squared distance once per batch, with the centres of all the squares
// of the batch where it is a candidate; its metric is read the first time
// it is a candidate.
class BoundEvaluator {
 public:
  explicit BoundEvaluator(std::span<const Ref> rgjs)
      : rgjs_(rgjs), lambda_(rgjs.size(), 0.0), loaded_(rgjs.size(), 0) {}

  // The bounds of every candidate of every square (positions out.. of each),
  // into upper() and lower(). Candidates are positions in rgjs.
  bool evaluate(const std::vector<Pending>& squares, const std::vector<int64_t>& cand);
  const double* upper(const Pending& sq) const { return upper_.data() + sq.out; }
  const double* lower(const Pending& sq) const { return lower_.data() + sq.out; }

 private:
  bool load_metric(size_t j);

  std::span<const Ref> rgjs_;
  std::vector<double> lambda_;  // largest eigenvalue of each RGJ's metric
  std::vector<char> loaded_;
  std::vector<double> upper_;
  std::vector<double> lower_;
  std::vector<uint32_t> square_of_;
  std::vector<size_t> first_;
  std::vector<size_t> fill_;
  std::vector<size_t> by_rgj_;
};

class Builder {
 public:
  Builder(std::span<const Ref> rgjs, PyObject* leaves, double min_sector_size, double max_sector_size,
          double risk_epsilon, double conservative_tol, bool conservative)
      : rgjs_(rgjs),
        bounds_(rgjs),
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
  std::span<const Ref> rgjs_;
  BoundEvaluator bounds_;
  PyObject* leaves_;
  double min_sector_size_;
  double max_sector_size_;
  double risk_epsilon_;
  double conservative_tol_;
  bool conservative_;
};

// What a node lists of its parent's entries: those whose upper bound on its
// square reaches risk_epsilon, less (unless conservative) those another one
// dominates with margin. cand holds the candidates, upper/lower their bounds.
void keep_listed(const int64_t* cand, const double* upper, const double* lower, size_t count,
                 double risk_epsilon, double conservative_tol, bool conservative,
                 std::vector<int64_t>& idx, std::vector<double>& risks);

// A child's neighbours from its parent's (split, its children in place), as
// the build links them.
void link_child(NodeObject* parent, int q, NodeObject* child);

// Sets a node's indexes and risks (native copies) and its boundary summary.
bool fill_node(PyObject* node, const int64_t* idx, const double* risks, size_t count);

}  // namespace vesk::quadtree
