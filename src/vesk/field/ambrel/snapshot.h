// A query's native snapshot of the field: read once with the interpreter
// lock held (the RGJs it consults, the tree's nodes and their lists, the
// points' serving quads), then computed on with the lock released, cut into
// chunks of points over the package's threads. A mutation running meanwhile
// cannot reach what the snapshot holds, so the answer is the field's state
// at the moment it was read. RGJs that are not of the package's own classes
// stay Python objects, asked with the lock held.
#pragma once

#include "native/numpy.h"
#include "vesk/field/ambrel/field.h"
#include "vesk/field/ambrel/snapshot_core.h"

#include <vector>

namespace vesk::ambrel::snapshot {

struct Plan {
  Ref points_array;               // the query's points, float64 (n, 2), C order
  const double* points = nullptr;
  npy_intp n = 0;
  std::vector<RgjGeometry> rgjs;  // by slot
  std::vector<Ref> rgj_objects;   // by slot, for the RGJs asked through Python
  std::vector<Group> groups;      // in the order the per-quad path visits them
  bool through_tree = false;
  PyObject* field = nullptr;      // the field it was read from (borrowed, the query holds it)

  // The rows of a group's points as a new (k, 2) array.
  Ref gather(const Group& g) const;
};

// Plans a query from one state of the field, read under its lock: through
// its tree when it has one and no filter is given (plan.through_tree), else
// the plain path. 1 when planned; 0 when the tree, the grouping or the RGJ
// list is not one the snapshot reads (the caller takes the per-quad path,
// or the plain path has no candidate); -1 with an exception set.
//
// Through the tree, groups are the points a quad serves, in the order the
// grouping gives them, a candidate's key its RGJ index; groups whose quad
// lists nothing are left out. On the plain path, one group of every point
// against the candidates (all RGJs in order, or those the filter names, in
// its order), a candidate's key its position.
int plan_query(PyObject* self, PyObject* points, PyObject* filted_idx, PyObject* max_depth, Plan& plan);

// The plain path alone, whatever the field's tree.
int plan_plain(PyObject* self, PyObject* points, PyObject* filted_idx, Plan& plan);

// Per point the RGJ at its index (from the end when negative): one group
// per RGJ, its key the RGJ's index. 0 when an index is out of range or the
// points are not rows of two (the caller asks the RGJs), -1 with an
// exception set.
int plan_per(PyObject* self, PyObject* points, const std::vector<Py_ssize_t>& idxs, Plan& plan);

// Every group of the plan has native candidates only.
bool all_native(const Plan& plan);

// Groups with a candidate lacking the matrix a query needs (a squared_dist
// choice, or grad_matrix for the gradient) are asked through Python.
void require_dist(Plan& plan, DistChoice choice);
// every_segment: the non-selecting gradient, which needs the rows of every segment.
void require_grad(Plan& plan, bool every_segment);

// Answers every native group of the plan into out, with the interpreter lock
// released. False with MemoryError set.
bool run_native(const Plan& plan, Query query, QueryOutput out);

// The package's thread count for query work (at least 1).
int thread_count();

}  // namespace vesk::ambrel::snapshot
