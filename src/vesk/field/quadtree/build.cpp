// Building a tree level by level: every RGJ is asked for its squared
// distance once per level, with the centres of all the new squares of that
// level where it is still a candidate.
#include "vesk/field/quadtree/build.h"

#include "native/numpy.h"
#include "vesk/field/quadtree/bounds.h"

#include <algorithm>
#include <cmath>

namespace vesk::quadtree {

// A square whose list is being decided: its candidates are its parent's list.
struct Pending {
  double cx;
  double cy;
  double side;
  const std::vector<int64_t>* candidates;
  std::vector<double> upper;
  std::vector<double> lower;
};

namespace {

struct Level {
  Ref node;
  std::vector<int64_t> idx;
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

}  // namespace

bool Builder::load_metrics() {
  lambda_.assign(rgjs_.size(), kInf);
  for (size_t j = 0; j < rgjs_.size(); ++j) {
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
  }
  return true;
}

bool Builder::evaluate(std::vector<Pending>& squares) {
  const size_t n_rgjs = rgjs_.size();
  // For every RGJ, the (square, position in the candidate list) pairs it is asked about.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> asked(n_rgjs);
  for (size_t k = 0; k < squares.size(); ++k) {
    const std::vector<int64_t>& cand = *squares[k].candidates;
    squares[k].upper.assign(cand.size(), 0.0);
    squares[k].lower.assign(cand.size(), 0.0);
    for (size_t pos = 0; pos < cand.size(); ++pos)
      asked[static_cast<size_t>(cand[pos])].emplace_back(static_cast<uint32_t>(k),
                                                         static_cast<uint32_t>(pos));
  }
  for (size_t j = 0; j < n_rgjs; ++j) {
    const auto& pairs = asked[j];
    if (pairs.empty()) continue;
    const npy_intp m = static_cast<npy_intp>(pairs.size());
    Ref centres = np::empty_f64({m, 2});
    if (!centres) return false;
    double* c = np::f64_data(centres.get());
    for (npy_intp i = 0; i < m; ++i) {
      c[2 * i] = squares[pairs[i].first].cx;
      c[2 * i + 1] = squares[pairs[i].first].cy;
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
    for (npy_intp i = 0; i < m; ++i) {
      Pending& sq = squares[pairs[i].first];
      RiskBounds b = risk_bounds(d[i], lambda_[j], half_diagonal(sq.side));
      sq.upper[pairs[i].second] = b.upper;
      sq.lower[pairs[i].second] = b.lower;
    }
  }
  return true;
}

bool Builder::fill_node(PyObject* node, const std::vector<int64_t>& idx,
                        const std::vector<double>& risks) {
  NodeObject* n = as_node(node);
  if (!set_native_lists(n, idx.data(), static_cast<Py_ssize_t>(idx.size()), risks.data(),
                        static_cast<Py_ssize_t>(risks.size())))
    return false;
  double top = 0.0;
  for (double r : risks) top = std::max(top, r);
  n->boundary_max_range = top;
  n->boundary_zone = std::isinf(top) ? 0 : 1;
  return true;
}

void Builder::keep(const Pending& sq, std::vector<int64_t>& idx, std::vector<double>& risks) const {
  const std::vector<int64_t>& cand = *sq.candidates;
  std::vector<size_t> kept;
  for (size_t pos = 0; pos < cand.size(); ++pos)
    if (sq.upper[pos] >= risk_epsilon_) kept.push_back(pos);
  double top_lower = -kInf;
  if (!conservative_)
    for (size_t pos : kept) top_lower = std::max(top_lower, sq.lower[pos]);
  for (size_t pos : kept) {
    // Dominated with margin by the RGJ of largest lower bound: never the max here.
    if (!conservative_ && top_lower > sq.upper[pos] + conservative_tol_) continue;
    idx.push_back(cand[pos]);
    risks.push_back(sq.upper[pos]);
  }
}

bool Builder::build_unknown_square(PyObject* root) {
  std::vector<int64_t> all(rgjs_.size());
  for (size_t j = 0; j < all.size(); ++j) all[j] = static_cast<int64_t>(j);
  // Nothing bounds the risk without a square: 1 is the honest upper bound.
  std::vector<double> ones(all.size(), 1.0);
  if (!fill_node(root, all, ones)) return false;
  return PySet_Add(leaves_, root) == 0;
}

bool Builder::build(PyObject* root, bool split) {
  NodeObject* r = as_node(root);
  std::vector<int64_t> all(rgjs_.size());
  for (size_t j = 0; j < all.size(); ++j) all[j] = static_cast<int64_t>(j);
  if (!load_metrics()) return false;

  std::vector<Pending> first(1);
  first[0] = Pending{r->cx, r->cy, r->size, &all, {}, {}};
  if (!evaluate(first)) return false;
  // The root lists every RGJ, so a point outside every child gets the exact answer.
  if (!fill_node(root, all, first[0].upper)) return false;

  size_t total = 1;
  std::vector<Level> level;
  level.push_back(Level{Ref::borrow(root), all, r->size, 0});
  while (!level.empty()) {
    std::vector<Pending> next;
    std::vector<size_t> parent_of;
    for (size_t i = 0; i < level.size(); ++i) {
      const Level& p = level[i];
      const bool wants = (p.side > min_sector_size_ && !p.idx.empty()) || p.side > max_sector_size_;
      if (!split || !wants || p.depth >= kMaxDepth) {
        if (PySet_Add(leaves_, p.node.get()) < 0) return false;
        continue;
      }
      NodeObject* pn = as_node(p.node.get());
      for (int q = 0; q < kChildren; ++q) {
        double c[2];
        child_center(pn->cx, pn->cy, p.side, q, c);
        next.push_back(Pending{c[0], c[1], p.side * 0.5, &p.idx, {}, {}});
        parent_of.push_back(i);
      }
    }
    if (next.empty()) break;
    if (total + next.size() > kNodeBudget) {
      for (const Level& p : level)
        if (PySet_Add(leaves_, p.node.get()) < 0) return false;
      min_sector_size_ = std::max(min_sector_size_, level.front().side);
      max_sector_size_ = std::max(max_sector_size_, level.front().side);
      break;
    }
    total += next.size();
    if (!evaluate(next)) return false;

    std::vector<Level> deeper;
    deeper.reserve(next.size());
    for (size_t k = 0; k < next.size(); ++k) {
      const Pending& sq = next[k];
      const Level& parent = level[parent_of[k]];
      Ref child = new_node(sq.cx, sq.cy, sq.side);
      if (!child) return false;
      std::vector<int64_t> idx;
      std::vector<double> risks;
      keep(sq, idx, risks);
      if (!fill_node(child.get(), idx, risks)) return false;
      NodeObject* pn = as_node(parent.node.get());
      const int q = static_cast<int>(k % kChildren);
      if (!put_child(pn, q, child.get())) return false;
      pn->leaf = false;
      deeper.push_back(Level{std::move(child), std::move(idx), sq.side, parent.depth + 1});
    }
    for (size_t k = 0; k < next.size(); ++k)
      link_child(as_node(level[parent_of[k]].node.get()), static_cast<int>(k % kChildren),
                 as_node(deeper[k].node.get()));
    level = std::move(deeper);
  }
  return true;
}

}  // namespace vesk::quadtree
