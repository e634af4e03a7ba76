// Repulsion vectors and contact points: the rows every consulted RGJ gives,
// joined RGJ-major (quad-major through the quadtree), optionally tagged with
// the index of the RGJ behind each row. One implementation serves both; they
// differ only in the RGJ method they ask and the flat method they route to.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field_lock.h"
#include "vesk/field/ambrel/query_support.h"
#include "vesk/field/ambrel/rgj_calls.h"
#include "vesk/field/ambrel/snapshot.h"

#include <limits>

namespace vesk::ambrel {

namespace {

// Bundles everything that differs between the two row queries; kRepulsion and kContact are the two
// instances, and every function below takes one of them instead of branching on which query it
// serves.
struct RowQuery {
  SelectingMethod rgj_method;  // asked of each RGJ
  const char* flat_method;   // the field's own loop, reached on the instance
  const char* public_name;   // the batch entry point
  FastKwFn flat_impl;        // the class's own flat method
  snapshot::Query native;    // the fused pass's query
};

// Declared ahead because kRepulsion and kContact need query<repulsion_vectors_flat> and
// query<contact_points_flat> before these functions are defined further down.
PyObject* repulsion_vectors_flat(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* contact_points_flat(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// flat_impl is the value call_flat and native_rows compare the instance's flat method against; a
// subclass that overrides _repulsion_vectors_flat therefore turns off both the direct native call
// and the fused pass.
const RowQuery kRepulsion{kRepulsionVector, "_repulsion_vectors_flat", "repulsion_vectors",
                          query<repulsion_vectors_flat>, snapshot::Query::rows};
const RowQuery kContact{kContactPoint, "_contact_points_flat", "contact_points", query<contact_points_flat>,
                        snapshot::Query::contacts};

// rgj.<method>(points, min_dist_select=...).reshape(-1, 2)
Ref rgj_rows(const RowQuery& q, PyObject* rgj, PyObject* points, PyObject* min_dist_select) {
  Ref rows = rgj_selecting(rgj, q.rgj_method, points, min_dist_select);
  if (!rows) return Ref();
  Ref minus_one = small_int(-1);
  if (!minus_one) return Ref();
  Ref two = small_int(2);
  if (!two) return Ref();
  // Reshaping to two columns makes every block a stack of rows whatever shape the RGJ returned (2m
  // flat values become (m, 2)), so PyObject_Length counts rows and the blocks can be joined along
  // axis 0.
  return call_method(rows.get(), "reshape", {minus_one.get(), two.get()});
}

// Joins blocks along axis 0; rows_through_tree checks for an empty list itself before calling
// this.
Ref concatenate(PyObject* list) {
  Ref np = global("np");
  if (!np) return Ref();
  Ref zero = small_int(0);
  if (!zero) return Ref();
  return call_method(np.get(), "concatenate", {list}, {{"axis", zero.get()}});
}

// Passing the Python int type as dtype gives numpy's default integer array; an empty list gives an
// empty integer array, which the empty-tree case relies on.
Ref int_array(PyObject* list) {
  Ref np = global("np");
  if (!np) return Ref();
  return call_method(np.get(), "array", {list}, {{"dtype", reinterpret_cast<PyObject*>(&PyLong_Type)}});
}

// The filter used when filted_idx is None: [0, 1, ..., n-1] over the field's length, e.g. n = 3
// gives [0, 1, 2].
Ref all_indexes(PyObject* self) {
  Py_ssize_t n = field_length(self);
  if (n < 0) return Ref();
  Ref list(PyList_New(n));
  if (!list) return Ref();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyLong_FromSsize_t(i);
    if (v == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), i, v);
  }
  return list;
}

// The plain loop over the filter's RGJs (all of them without a filter).
Ref flat_rows(const RowQuery& q, PyObject* self, PyObject* points, PyObject* filted_idx,
              PyObject* min_dist_select, bool return_reference) {
  // Either the caller's iterable, borrowed, or the new list of all indexes.
  Ref filter;
  if (filted_idx == Py_None) {
    filter = all_indexes(self);
  } else {
    filter = Ref::borrow(filted_idx);
  }
  if (!filter) return Ref();
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  Ref blocks(PyList_New(0));
  if (!blocks) return Ref();
  // With references the filter is walked in its own order and each row is tagged with the filter's
  // own index object: an RGJ at index 5 giving 3 rows adds 5, 5, 5.
  if (return_reference) {
    Ref refs(PyList_New(0));
    if (!refs) return Ref();
    Ref it(PyObject_GetIter(filter.get()));
    if (!it) return Ref();
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells them apart.
    while (Ref idx{PyIter_Next(it.get())}) {
      Ref rgj = rgj_at(rgjs.get(), idx.get());
      if (!rgj) return Ref();
      Ref block = rgj_rows(q, rgj.get(), points, min_dist_select);
      if (!block) return Ref();
      Py_ssize_t k = PyObject_Length(block.get());
      if (k < 0) return Ref();
      for (Py_ssize_t r = 0; r < k; ++r) {
        if (PyList_Append(refs.get(), idx.get()) < 0) return Ref();
      }
      if (PyList_Append(blocks.get(), block.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    Ref joined = concatenate(blocks.get());
    if (!joined) return Ref();
    Ref ref_array = int_array(refs.get());
    if (!ref_array) return Ref();
    return Ref(PyTuple_Pack(2, joined.get(), ref_array.get()));
  }
  // Without references only the RGJ objects are needed, so candidates resolves the whole filter
  // first and fails before any rows are computed.
  std::vector<Ref> rgj_list;
  if (!candidates(rgjs.get(), filter.get(), rgj_list)) return Ref();
  for (const Ref& rgj : rgj_list) {
    Ref block = rgj_rows(q, rgj.get(), points, min_dist_select);
    if (!block || PyList_Append(blocks.get(), block.get()) < 0) return Ref();
  }
  return concatenate(blocks.get());
}

// points is required; the other three are optional, and these default strings appear in the
// signature header signature_doc builds.
const Signature kFlatRepulsionSig{"_repulsion_vectors_flat", {"points", "filted_idx", "min_dist_select", "return_reference"}, 1, -1, false, {"None", "True", "False"}};
const Signature kFlatContactSig{"_contact_points_flat", {"points", "filted_idx", "min_dist_select", "return_reference"}, 1, -1, false, {"None", "True", "False"}};

PyObject* flat_method(const RowQuery& q, const Signature& sig, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  // An omitted optional argument is left null here, hence the a[3] test and or_default on the
  // others.
  PyObject* a[4];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  int return_reference = a[3] ? PyObject_IsTrue(a[3]) : 0;
  if (return_reference < 0) return nullptr;
  // These defaults must agree with the signature's text: filted_idx None, min_dist_select True,
  // return_reference false.
  return flat_rows(q, self, a[0], or_default(a[1], Py_None), or_default(a[2], Py_True), return_reference)
      .release();
}

PyObject* repulsion_vectors_flat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return flat_method(kRepulsion, kFlatRepulsionSig, self, args, nargs, kwnames);
}

PyObject* contact_points_flat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return flat_method(kContact, kFlatContactSig, self, args, nargs, kwnames);
}

// The field's flat method as reached on the instance: natively when it is
// the class's own.
Ref call_flat(const RowQuery& q, PyObject* self, PyObject* points, PyObject* filted_idx,
              PyObject* min_dist_select, PyObject* return_reference) {
  // The method is looked up on the instance so an override is honoured; when it resolves to the
  // class's own implementation the Python call is skipped and flat_rows runs directly with the
  // flag converted to a bool, otherwise the override gets the arguments as keywords.
  Ref method = getattr(self, q.flat_method);
  if (!method) return Ref();
  if (is_own_method(method.get(), self, q.flat_impl)) {
    int want = PyObject_IsTrue(return_reference);
    if (want < 0) return Ref();
    return flat_rows(q, self, points, filted_idx, min_dist_select, want);
  }
  return call(method.get(), {points},
              {{"filted_idx", filted_idx}, {"min_dist_select", min_dist_select}, {"return_reference", return_reference}});
}

// An empty field pushes every point infinitely far; with references, each
// row is tagged -1 (no RGJ).
Ref empty_field_rows(PyObject* points, bool return_reference) {
  // Scaling the points by infinity sends each nonzero coordinate to infinity with its sign, e.g.
  // (2, -1) becomes (inf, -inf).
  Ref inf = from_double(std::numeric_limits<double>::infinity());
  if (!inf) return Ref();
  Ref rows(PyNumber_Multiply(points, inf.get()));
  if (!rows || !return_reference) return rows;
  Py_ssize_t n = PyObject_Length(points);
  if (n < 0) return Ref();
  // n int64 tags, all -1, one per query point.
  Ref refs = np::empty_i64(n);
  if (!refs) return Ref();
  npy_int64* data = static_cast<npy_int64*>(PyArray_DATA(np::arr(refs)));
  for (Py_ssize_t i = 0; i < n; ++i) data[i] = -1;
  return Ref(PyTuple_Pack(2, rows.get(), refs.get()));
}

// Grouping.run assigns the points to quads down to max_depth; for each quad with RGJs its points
// are taken out and sent to the flat method with the quad's rgj_idx as filter, so results come out
// quad-major and a quad with no RGJs contributes no rows.
Ref rows_through_tree(const RowQuery& q, PyObject* self, PyObject* points, PyObject* min_dist_select,
                      PyObject* return_reference_obj, bool return_reference, PyObject* max_depth) {
  Ref all_rows(PyList_New(0)), all_refs(PyList_New(0));
  if (!all_rows || !all_refs) return Ref();
  Grouping groups;
  if (!groups.run(self, points, max_depth)) return Ref();
  // The interned rgj_idx name from module state avoids making the string again for every quad.
  PyObject* rgj_idx_name = module_state().rgj_idx;
  while (groups.next()) {
    Ref rgj_indices(PyObject_GetAttr(groups.quad(), rgj_idx_name));
    if (!rgj_indices) return Ref();
    Py_ssize_t k = PyObject_Length(rgj_indices.get());
    if (k < 0) return Ref();
    if (k == 0) continue;
    Ref group = groups.take(points);
    if (!group) return Ref();
    Ref res = call_flat(q, self, group.get(), rgj_indices.get(), min_dist_select, return_reference_obj);
    if (!res) return Ref();
    // With references the flat result is a (rows, refs) tuple; its two items are collected in
    // separate lists so each can be joined on its own.
    if (return_reference) {
      Ref zero = small_int(0);
      if (!zero) return Ref();
      Ref one = small_int(1);
      if (!one) return Ref();
      Ref rows(PyObject_GetItem(res.get(), zero.get()));
      if (!rows || PyList_Append(all_rows.get(), rows.get()) < 0) return Ref();
      Ref refs(PyObject_GetItem(res.get(), one.get()));
      if (!refs || PyList_Append(all_refs.get(), refs.get()) < 0) return Ref();
    } else if (PyList_Append(all_rows.get(), res.get()) < 0) {
      return Ref();
    }
  }
  // A failure inside groups.next also ends the loop, so the error indicator is checked before the
  // result is assembled.
  if (PyErr_Occurred()) return Ref();
  // When no quad had RGJs, a (0, 2) float array (and an empty int array of tags) is returned
  // instead of concatenating an empty list.
  if (PyList_GET_SIZE(all_rows.get()) == 0) {
    Ref none = np::zeros_f64({0, 2});
    if (!none || !return_reference) return none;
    Ref empty_list(PyList_New(0));
    if (!empty_list) return Ref();
    Ref no_refs = int_array(empty_list.get());
    if (!no_refs) return Ref();
    return Ref(PyTuple_Pack(2, none.get(), no_refs.get()));
  }
  Ref joined = concatenate(all_rows.get());
  if (!joined || !return_reference) return joined;
  Ref joined_refs = concatenate(all_refs.get());
  if (!joined_refs) return Ref();
  return Ref(PyTuple_Pack(2, joined.get(), joined_refs.get()));
}

// The selecting rows over a snapshot of the field, in the order the
// per-RGJ paths join them: 1 done (result set), 0 for those paths (an RGJ
// of another class, an overridden flat method, or references that must be
// the filter's own values), -1 on error.
int native_rows(const RowQuery& q, PyObject* self, PyObject* points, PyObject* filted_idx,
                bool return_reference, PyObject* max_depth, Ref& result) {
  // Same test as call_flat: a flat method overridden on the instance must be called, so the fused
  // pass declines.
  Ref method = getattr(self, q.flat_method);
  if (!method) return -1;
  if (!is_own_method(method.get(), self, q.flat_impl)) return 0;
  snapshot::Plan plan;
  // A plan result of 0 (use the per-RGJ paths) or -1 (error) is passed straight back to the
  // caller.
  const int planned = snapshot::plan_query(self, points, filted_idx, max_depth, plan);
  if (planned <= 0) return planned;
  if (return_reference && filted_idx != Py_None) return 0;
  npy_intp total = 0;
  // Each group reserves rows.size() × slots.size() consecutive output rows from first_row; groups
  // of 4 points × 2 slots and 3 × 1 get first_row 0 and 8, total 11. Any group the fused pass
  // cannot serve sends everything back before anything is allocated.
  for (snapshot::Group& g : plan.groups) {
    if (!g.native || (return_reference && g.wrapped)) return 0;
    g.first_row = total;
    total += static_cast<npy_intp>(g.rows.size() * g.slots.size());
  }
  Ref rows = np::empty_f64({total, 2});
  if (!rows) return -1;
  snapshot::QueryOutput out;
  // run_native writes the rows straight into the array's buffer.
  out.grad = np::f64_data(rows.get());
  if (!snapshot::run_native(plan, q.native, out)) return -1;
  if (!return_reference) {
    result = std::move(rows);
    return 1;
  }
  Ref refs = np::empty_i64(total);
  if (!refs) return -1;
  auto* ref = static_cast<npy_int64*>(PyArray_DATA(np::arr(refs)));
  // Tags follow the same layout as the rows: for each key of a group, one copy per point, so keys
  // 7 and 9 over 4 points give 7, 7, 7, 7, 9, 9, 9, 9.
  for (const snapshot::Group& g : plan.groups)
    for (std::int64_t key : g.keys) ref = std::fill_n(ref, g.rows.size(), key);
  result = Ref(PyTuple_Pack(2, rows.get(), refs.get()));
  return result ? 1 : -1;
}

// Paths are tried in order: an empty field gives infinite rows, min_dist_select True tries the
// fused pass, then the quadtree when one exists and no filter is given, otherwise the flat method
// as found on the instance.
PyObject* batch_method(const RowQuery& q, const Signature& sig, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* filted_idx = or_default(a[1], Py_None);
  PyObject* min_dist_select = or_default(a[2], Py_True);
  PyObject* return_reference_obj = or_default(a[3], Py_False);
  int return_reference = PyObject_IsTrue(return_reference_obj);
  if (return_reference < 0) return nullptr;
  // The int 3 here matches the "3" default shown in the signature.
  Ref default_depth = small_int(3);
  if (!default_depth) return nullptr;
  // Points are converted once, and every path below receives the converted array.
  Ref points = to_point_array(a[0]);
  if (!points) return nullptr;
  Py_ssize_t length = field_length(self);
  if (length < 0) return nullptr;
  // A field of length 0 returns before the tree or any RGJ is read.
  if (length == 0) return empty_field_rows(points.get(), return_reference).release();
  // An identity test: only the True object tries the fused pass, so other truthy values such as 1
  // go through the per-RGJ paths.
  if (min_dist_select == Py_True) {
    Ref rows;
    const int done = native_rows(q, self, points.get(), filted_idx, return_reference,
                                 or_default(a[4], default_depth.get()), rows);
    if (done < 0) return nullptr;
    if (done) return rows.release();
  }
  Ref tree = get_field(self, &RiskFieldObject::quadtree);
  // The quadtree is used only without a filter; a filter always goes to the flat method.
  if (tree.get() != Py_None && filted_idx == Py_None) {
    return rows_through_tree(q, self, points.get(), min_dist_select, return_reference_obj, return_reference,
                             or_default(a[4], default_depth.get()))
        .release();
  }
  return call_flat(q, self, points.get(), filted_idx, min_dist_select, return_reference_obj).release();
}

// The batch entry points add max_depth, the grouping depth for the tree and the fused pass,
// defaulting to 3.
const Signature kRepulsionSig{"repulsion_vectors", {"points", "filted_idx", "min_dist_select", "return_reference", "max_depth"}, 1, -1, false, {"None", "True", "False", "3"}};
const Signature kContactSig{"contact_points", {"points", "filted_idx", "min_dist_select", "return_reference", "max_depth"}, 1, -1, false, {"None", "True", "False", "3"}};

PyObject* repulsion_vectors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return batch_method(kRepulsion, kRepulsionSig, self, args, nargs, kwnames);
}

PyObject* contact_points(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return batch_method(kContact, kContactSig, self, args, nargs, kwnames);
}

// Registers the four methods with the class, each with a docstring made of its signature header
// followed by the body from docs.h.
AddMethods methods{
    {"_repulsion_vectors_flat", fastcall(query<repulsion_vectors_flat>), kFastKw,
     signature_doc(kFlatRepulsionSig, doc::kRepulsionVectorsFlat)},
    {"repulsion_vectors", fastcall(query<repulsion_vectors>), kFastKw,
     signature_doc(kRepulsionSig, doc::kRepulsionVectors)},
    {"_contact_points_flat", fastcall(query<contact_points_flat>), kFastKw,
     signature_doc(kFlatContactSig, doc::kContactPointsFlat)},
    {"contact_points", fastcall(query<contact_points>), kFastKw,
     signature_doc(kContactSig, doc::kContactPoints)},
};

}  // namespace

}  // namespace vesk::ambrel
