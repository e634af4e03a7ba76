// Building a tree level by level: every RGJ is asked for its squared
// distance once per level, with the centres of all the new squares of that
// level where it is still a candidate.
#include "vesk/field/quadtree/build.h"

#include "native/numpy.h"
#include "vesk/field/quadtree/bounds.h"

#include <algorithm>
#include <cmath>

namespace vesk::quadtree {

namespace {

// A node of the level being split; its list is begin..end of the level's
// flat index buffer. The node is held by its parent (or the caller).
struct Level {
  PyObject* node;
  size_t begin;
  size_t end;
  double side;
  int depth;
};

// Where the neighbour of a child lies, for each child slot and direction:
// in a sibling (parent_direction -1) or in a child of the parent's
// neighbour in parent_direction; slot is the child slot there.
struct NeighbourStep {
  int parent_direction;
  int slot;
};

constexpr int kOffsets[kNeighbors][2] = {{-1, 1}, {0, 1},  {1, 1},  {-1, 0},
                                         {1, 0},  {-1, -1}, {0, -1}, {1, -1}};

constexpr int direction_of(int dx, int dy) {
  for (int d = 0; d < kNeighbors; ++d)
    if (kOffsets[d][0] == dx && kOffsets[d][1] == dy) return d;
  return -1;
}

constexpr int floor_half(int v) { return v < 0 ? -1 : v / 2; }

struct NeighbourTable {
  NeighbourStep step[kChildren][kNeighbors];
  constexpr NeighbourTable() : step{} {
    for (int q = 0; q < kChildren; ++q)
      for (int d = 0; d < kNeighbors; ++d) {
        // Cell coordinates inside the parent: x to the right, y upwards.
        const int x = (q & 1) + kOffsets[d][0];
        const int y = ((q & 2) ? 0 : 1) + kOffsets[d][1];
        const int px = floor_half(x), py = floor_half(y);
        const int sx = x - 2 * px, sy = y - 2 * py;
        step[q][d] = {px == 0 && py == 0 ? -1 : direction_of(px, py), (sy == 1 ? 0 : 2) + sx};
      }
  }
};

constexpr NeighbourTable kNeighbourTable;

}  // namespace

// The neighbours of a child made in this build, from its parent's: the node
// of the same size over the adjacent square, or the parent's neighbour
// there when that one is a leaf. The same nodes a descent from the root
// finds, since every split node of a new tree has all four children.
void link_child(NodeObject* parent, int q, NodeObject* child) {
  PyObject* links[kNeighbors];
  for (int d = 0; d < kNeighbors; ++d) {
    const NeighbourStep st = kNeighbourTable.step[q][d];
    PyObject* across = st.parent_direction < 0 ? reinterpret_cast<PyObject*>(parent)
                                               : parent->ngh[st.parent_direction];
    // A neighbour larger than the parent is a leaf, so a split one is of
    // the parent's size and its child in the slot is the child's size.
    PyObject* below = across != nullptr && !as_node(across)->leaf ? as_node(across)->kids[st.slot] : nullptr;
    links[d] = below != nullptr ? below : across;
  }
  set_native_neighbors(child, links);
}

bool BoundEvaluator::load_metric(size_t j) {
  if (loaded_[j]) return true;
  Ref m = call_method(rgjs_[j].get(), "get_dist_matrix", {},
                      {{"scaled", Py_True}, {"inverted", Py_True}});
  if (!m) return false;
  Ref arr = np::as_f64(m.get());
  if (!arr) return false;
  PyArrayObject* a = np::arr(arr);
  if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 0) < 2 || PyArray_DIM(a, 1) < 2) {
    PyErr_Format(PyExc_ValueError,
                 "get_dist_matrix() of RGJ %zd must give a square matrix of at least 2 x 2",
                 static_cast<Py_ssize_t>(j));
    return false;
  }
  const double* v = np::f64_data(arr.get());
  const npy_intp cols = PyArray_DIM(a, 1);
  lambda_[j] = largest_eigenvalue_2x2(v[0], v[1], v[cols], v[cols + 1]);
  loaded_[j] = 1;
  return true;
}

bool BoundEvaluator::evaluate(const std::vector<Pending>& squares, const std::vector<int64_t>& cand) {
  const size_t n_rgjs = rgjs_.size();
  const size_t n_cand = squares.empty() ? 0 : squares.back().out + (squares.back().cand_end - squares.back().cand_begin);
  upper_.assign(n_cand, 0.0);
  lower_.assign(n_cand, 0.0);
  // The bound positions grouped by RGJ (a counting sort), and the square
  // of each position.
  square_of_.resize(n_cand);
  first_.assign(n_rgjs + 1, 0);
  for (size_t k = 0; k < squares.size(); ++k) {
    const Pending& sq = squares[k];
    for (size_t i = sq.cand_begin; i < sq.cand_end; ++i) {
      square_of_[sq.out + (i - sq.cand_begin)] = static_cast<uint32_t>(k);
      ++first_[static_cast<size_t>(cand[i]) + 1];
    }
  }
  for (size_t j = 0; j < n_rgjs; ++j) first_[j + 1] += first_[j];
  for (size_t j = 0; j < n_rgjs; ++j)
    if (first_[j + 1] > first_[j] && !load_metric(j)) return false;
  by_rgj_.resize(n_cand);
  fill_.assign(first_.begin(), first_.end() - 1);
  for (const Pending& sq : squares)
    for (size_t i = sq.cand_begin; i < sq.cand_end; ++i)
      by_rgj_[fill_[static_cast<size_t>(cand[i])]++] = sq.out + (i - sq.cand_begin);

  for (size_t j = 0; j < n_rgjs; ++j) {
    const size_t begin = first_[j], end = first_[j + 1];
    if (begin == end) continue;
    const npy_intp m = static_cast<npy_intp>(end - begin);
    Ref centres = np::empty_f64({m, 2});
    if (!centres) return false;
    double* c = np::f64_data(centres.get());
    for (size_t i = begin; i < end; ++i) {
      const Pending& sq = squares[square_of_[by_rgj_[i]]];
      c[2 * (i - begin)] = sq.cx;
      c[2 * (i - begin) + 1] = sq.cy;
    }
    Ref result = call_method(rgjs_[j].get(), "squared_dist", {centres.get()},
                             {{"scaled", Py_True}, {"inverted", Py_True}});
    if (!result) return false;
    Ref dists = np::as_f64(result.get());
    if (!dists) return false;
    if (np::size(dists.get()) != m) {
      PyErr_Format(PyExc_ValueError,
                   "squared_dist() of RGJ %zd gave %zd values for %zd points",
                   static_cast<Py_ssize_t>(j), static_cast<Py_ssize_t>(np::size(dists.get())),
                   static_cast<Py_ssize_t>(m));
      return false;
    }
    const double* d = np::f64_data(dists.get());
    for (size_t i = begin; i < end; ++i) {
      const size_t pos = by_rgj_[i];
      const Pending& sq = squares[square_of_[pos]];
      const double r = half_diagonal(sq.side);
      if (pos - sq.out < sq.lower_count) {
        RiskBounds b = risk_bounds(d[i - begin], lambda_[j], r);
        upper_[pos] = b.upper;
        lower_[pos] = b.lower;
      } else {
        upper_[pos] = risk_upper_bound(d[i - begin], lambda_[j], r);
      }
    }
  }
  return true;
}

bool fill_node(PyObject* node, const int64_t* idx, const double* risks, size_t count) {
  NodeObject* n = as_node(node);
  const Py_ssize_t len = static_cast<Py_ssize_t>(count);
  if (!set_native_lists(n, idx, len, risks, len)) return false;
  double top = 0.0;
  for (size_t i = 0; i < count; ++i) top = std::max(top, risks[i]);
  n->boundary_max_range = top;
  n->boundary_zone = std::isinf(top) ? 0 : 1;
  return true;
}

void keep_listed(const int64_t* cand, const double* upper, const double* lower, size_t count,
                 double risk_epsilon, double conservative_tol, bool conservative,
                 std::vector<int64_t>& idx, std::vector<double>& risks) {
  double top_lower = -kInf;
  if (!conservative)
    for (size_t i = 0; i < count; ++i)
      if (upper[i] >= risk_epsilon) top_lower = std::max(top_lower, lower[i]);
  for (size_t i = 0; i < count; ++i) {
    if (!(upper[i] >= risk_epsilon)) continue;
    // Dominated with margin by the RGJ of largest lower bound: never the max here.
    if (!conservative && top_lower > upper[i] + conservative_tol) continue;
    idx.push_back(cand[i]);
    risks.push_back(upper[i]);
  }
}

bool Builder::build_unknown_square(PyObject* root) {
  std::vector<int64_t> all(rgjs_.size());
  for (size_t j = 0; j < all.size(); ++j) all[j] = static_cast<int64_t>(j);
  // Nothing bounds the risk without a square: 1 is the honest upper bound.
  std::vector<double> ones(all.size(), 1.0);
  if (!fill_node(root, all.data(), ones.data(), all.size())) return false;
  return PySet_Add(leaves_, root) == 0;
}

bool Builder::build(PyObject* root, bool split) {
  NodeObject* r = as_node(root);
  // The lists of the level being split, one after the other.
  std::vector<int64_t> lists(rgjs_.size());
  for (size_t j = 0; j < lists.size(); ++j) lists[j] = static_cast<int64_t>(j);
  // The root lists every RGJ: no lower bound is read.
  std::vector<Pending> squares{Pending{r->cx, r->cy, r->size, 0, lists.size(), 0, 0}};
  if (!bounds_.evaluate(squares, lists)) return false;
  // The root lists every RGJ, so a point outside every child gets the exact answer.
  if (!fill_node(root, lists.data(), bounds_.upper(squares[0]), lists.size())) return false;

  size_t total = 1;
  std::vector<Level> level{Level{root, 0, lists.size(), r->size, 0}};
  std::vector<Level> deeper;
  std::vector<size_t> parent_of;
  std::vector<int64_t> next_lists;
  std::vector<double> risks;
  while (!level.empty()) {
    squares.clear();
    parent_of.clear();
    size_t n_out = 0;
    for (size_t i = 0; i < level.size(); ++i) {
      const Level& p = level[i];
      // Only where RGJs compete does a smaller square list fewer of them; a
      // node listing one RGJ answers as well as its children would.
      const bool wants = (p.side > min_sector_size_ && p.end - p.begin >= 2) || p.side > max_sector_size_;
      if (!split || !wants || p.depth >= kMaxDepth) {
        if (PySet_Add(leaves_, p.node) < 0) return false;
        continue;
      }
      NodeObject* pn = as_node(p.node);
      // The four children share the parent's list as candidates.
      for (int q = 0; q < kChildren; ++q) {
        double c[2];
        child_center(pn->cx, pn->cy, p.side, q, c);
        squares.push_back(Pending{c[0], c[1], p.side * 0.5, p.begin, p.end, n_out,
                                  conservative_ ? 0 : p.end - p.begin});
        n_out += p.end - p.begin;
        parent_of.push_back(i);
      }
    }
    if (squares.empty()) break;
    if (total + squares.size() > kNodeBudget) {
      for (const Level& p : level)
        if (PySet_Add(leaves_, p.node) < 0) return false;
      min_sector_size_ = std::max(min_sector_size_, level.front().side);
      max_sector_size_ = std::max(max_sector_size_, level.front().side);
      break;
    }
    total += squares.size();
    if (!bounds_.evaluate(squares, lists)) return false;

    deeper.clear();
    next_lists.clear();
    for (size_t k = 0; k < squares.size(); ++k) {
      const Pending& sq = squares[k];
      const Level& parent = level[parent_of[k]];
      Ref child = new_node(sq.cx, sq.cy, sq.side);
      if (!child) return false;
      const size_t begin = next_lists.size();
      risks.clear();
      keep_listed(lists.data() + sq.cand_begin, bounds_.upper(sq), bounds_.lower(sq),
                  sq.cand_end - sq.cand_begin, risk_epsilon_, conservative_tol_, conservative_,
                  next_lists, risks);
      if (!fill_node(child.get(), next_lists.data() + begin, risks.data(), risks.size())) return false;
      NodeObject* pn = as_node(parent.node);
      const int q = static_cast<int>(k % kChildren);
      if (!put_child(pn, q, child.get())) return false;
      pn->leaf = false;
      deeper.push_back(Level{child.get(), begin, next_lists.size(), sq.side, parent.depth + 1});
    }
    for (size_t k = 0; k < squares.size(); ++k)
      link_child(as_node(level[parent_of[k]].node), static_cast<int>(k % kChildren),
                 as_node(deeper[k].node));
    level.swap(deeper);
    lists.swap(next_lists);
  }
  return true;
}

}  // namespace vesk::quadtree
