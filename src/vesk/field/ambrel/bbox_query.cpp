// Which RGJs hold a point inside their bounding box. Each RGJ answers for
// itself; the field only chooses the candidates, and stops early.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/query_support.h"
#include "vesk/field/ambrel/rgj_calls.h"

namespace vesk::ambrel {

namespace {

// The method name that find_bbox's full scan passes to PyObject_VectorcallMethod for each RGJ,
// taken from module state.
PyObject* in_bbox_name() { return module_state().in_bbox; }

// Result as rgj_in_bbox gives it. Callers treat nonzero as a hit and a negative value as an error
// already raised.
int rgj_holds(PyObject* rgj, PyObject* point) { return rgj_in_bbox(rgj, point); }

// 1 at the first candidate holding the point, else 0; -1 on error.
int any_holds(PyObject* candidates, PyObject* point, PyObject* rgjs) {
  Ref it(PyObject_GetIter(candidates));
  if (!it) return -1;
  // With rgjs null each candidate is an RGJ itself; otherwise it is an index looked up through
  // rgj_at.
  while (Ref item{PyIter_Next(it.get())}) {
    Ref rgj = rgjs ? rgj_at(rgjs, item.get()) : Ref::borrow(item.get());
    if (!rgj) return -1;
    int holds = rgj_holds(rgj.get(), point);
    // A negative result also stops the scan, so an error goes up to the caller instead of being
    // hidden by a later candidate.
    if (holds != 0) return holds;
  }
  // PyIter_Next returns null both at the end and on error; only the error indicator tells them
  // apart.
  return PyErr_Occurred() ? -1 : 0;
}

// np.array(point), checked as an RGJ checks it (numbers, two of them) and in
// its words, so that the answer does not depend on whether a tree chose the
// candidates.
Ref as_point(PyObject* point) {
  Ref np = global("np");
  if (!np) return Ref();
  Ref array = call_method(np.get(), "array", {point});
  if (!array) return Ref();
  // The float64 copy exists only for the check: anything that cannot become doubles fails here
  // with numpy's own error.
  Ref numbers(PyArray_FROMANY(array.get(), NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO));
  if (!numbers) return Ref();
  // Size is checked, not shape: [[1, 2]] with shape (1, 2) passes, while [1, 2, 3] fails and its
  // shape (3,) is named in the message.
  if (PyArray_SIZE(np::arr(numbers)) != 2) {
    Ref shape = getattr(numbers.get(), "shape");
    if (shape)
      PyErr_Format(PyExc_ValueError, "point must be two numbers (x, y), got shape %R", shape.get());
    return Ref();
  }
  // The unconverted array goes back, so the RGJs receive the point in its own dtype; the float
  // copy served only the check.
  return array;
}

// find_quad and find_quads_chain are given a list of points, and their callers read item 0 of the
// answer. PyList_SET_ITEM takes over the reference made by Py_NewRef.
Ref in_list(PyObject* point) {
  Ref list(PyList_New(1));
  if (list) PyList_SET_ITEM(list.get(), 0, Py_NewRef(point));
  return list;
}

// The defaults listed for filted_idx and max_depth, None and 5, are also the values in_bbox
// substitutes itself.
const Signature kInBboxSig{"in_bbox", {"point", "filted_idx", "max_depth"}, 1, -1, false, {"None", "5"}};

// Three routes, each stopping at the first hit. With no tree and no filter every RGJ is asked.
// With a tree and no filter only the indexes of the quad from find_quad are asked. With a filter,
// exactly the given indexes are asked.
PyObject* in_bbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kInBboxSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* filted_idx = or_default(a[1], Py_None);
  Ref default_depth = small_int(5);
  if (!default_depth) return nullptr;
  Ref point = as_point(a[0]);
  if (!point) return nullptr;
  Ref tree = get_field(self, &RiskFieldObject::quadtree);
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  int holds;
  // filted_idx takes precedence: the tree is used only when no filter is given.
  if (tree.get() == Py_None && filted_idx == Py_None) {
    holds = any_holds(rgjs.get(), point.get(), nullptr);
  } else if (filted_idx == Py_None) {
    Ref wrapped = in_list(point.get());
    if (!wrapped) return nullptr;
    Ref found = call_method(tree.get(), "find_quad", {wrapped.get()},
                            {{"max_depth", or_default(a[2], default_depth.get())}});
    if (!found) return nullptr;
    Ref zero = small_int(0);
    if (!zero) return nullptr;
    Ref quad(PyObject_GetItem(found.get(), zero.get()));
    if (!quad) return nullptr;
    Ref listed = getattr(quad.get(), "rgj_idx");
    if (!listed) return nullptr;
    Py_ssize_t k = PyObject_Length(listed.get());
    if (k < 0) return nullptr;
    // An empty quad answers False without asking any RGJ.
    holds = k == 0 ? 0 : any_holds(listed.get(), point.get(), rgjs.get());
  } else {
    // The whole candidate list is built first: a bad index fails before
    // any RGJ is asked.
    std::vector<Ref> rgj_list;
    if (!candidates(rgjs.get(), filted_idx, rgj_list)) return nullptr;
    holds = 0;
    for (const Ref& rgj : rgj_list) {
      holds = rgj_holds(rgj.get(), point.get());
      if (holds != 0) break;
    }
  }
  if (holds < 0) return nullptr;
  return new_bool(holds != 0);
}

// np.array(hits, dtype=int): an index array even when nothing was hit.
Ref index_array(PyObject* hits) {
  Ref np = global("np");
  if (!np) return Ref();
  // Passing dtype=int makes an empty hit list give an empty integer array, where a bare
  // np.array([]) would give float64.
  return call_method(np.get(), "array", {hits}, {{"dtype", reinterpret_cast<PyObject*>(&PyLong_Type)}});
}

// The indexes of `indexes` (in its order) whose RGJ holds the point.
Ref hits_among(PyObject* indexes, PyObject* point, PyObject* rgjs) {
  Ref hits(PyList_New(0));
  if (!hits) return Ref();
  Ref it(PyObject_GetIter(indexes));
  if (!it) return Ref();
  while (Ref idx{PyIter_Next(it.get())}) {
    Ref rgj = rgj_at(rgjs, idx.get());
    if (!rgj) return Ref();
    int holds = rgj_holds(rgj.get(), point);
    if (holds < 0) return Ref();
    // The index object is appended as it came from indexes, so hits keep the caller's order and
    // values.
    if (holds && PyList_Append(hits.get(), idx.get()) < 0) return Ref();
  }
  if (PyErr_Occurred()) return Ref();
  return hits;
}

// The chain is walked from its last quad back to its first. The set searched records every index
// already asked, so an RGJ listed in several quads is tested once. For example, quads listing {1,
// 2} and then {2, 3} ask about 1, 2 and then only 3.
Ref find_through_chain(PyObject* self, PyObject* tree, PyObject* point, PyObject* rgjs, PyObject* max_depth) {
  Ref wrapped = in_list(point);
  if (!wrapped) return Ref();
  Ref chains = call_method(tree, "find_quads_chain", {wrapped.get()}, {{"max_depth", max_depth}});
  if (!chains) return Ref();
  Ref zero = small_int(0);
  if (!zero) return Ref();
  Ref chain(PyObject_GetItem(chains.get(), zero.get()));
  if (!chain) return Ref();
  Ref searched(PySet_New(nullptr));
  if (!searched) return Ref();
  Ref reversed(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), chain.get()));
  if (!reversed) return Ref();
  Ref it(PyObject_GetIter(reversed.get()));
  if (!it) return Ref();
  while (Ref quad{PyIter_Next(it.get())}) {
    Ref listed = getattr(quad.get(), "rgj_idx");
    if (!listed) return Ref();
    Ref listed_set(PySet_New(listed.get()));
    if (!listed_set) return Ref();
    // Set difference, so the order in which a quad's new indexes are tested, and thus the order of
    // hits, follows set iteration.
    Ref to_search(PyNumber_Subtract(listed_set.get(), searched.get()));
    if (!to_search) return Ref();
    // The skip tests the quad's own list. A quad whose indexes were all searched before goes on
    // with an empty to_search and yields no hits.
    Py_ssize_t k = PyObject_Length(listed.get());
    if (k < 0) return Ref();
    if (k == 0) continue;
    // For sets the in-place or updates searched itself; merged is that same set.
    Ref merged(PyNumber_InPlaceOr(searched.get(), to_search.get()));
    if (!merged) return Ref();
    Ref hits = hits_among(to_search.get(), point, rgjs);
    if (!hits) return Ref();
    Ref found = index_array(hits.get());
    if (!found) return Ref();
    Py_ssize_t n_found = PyObject_Length(found.get());
    if (n_found < 0) return Ref();
    // The first quad with any hit ends the search; quads further along the chain are not asked.
    if (n_found != 0) return found;
  }
  if (PyErr_Occurred()) return Ref();
  // No quad of the chain gave a hit: scan every RGJ.
  Py_ssize_t n = field_length(self);
  if (n < 0) return Ref();
  Ref hits(PyList_New(0));
  if (!hits) return Ref();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref rgj = rgj_at(rgjs, i);
    if (!rgj) return Ref();
    int holds = rgj_holds(rgj.get(), point);
    if (holds < 0) return Ref();
    if (holds) {
      Ref idx = int_object(i);
      if (!idx || PyList_Append(hits.get(), idx.get()) < 0) return Ref();
    }
  }
  return index_array(hits.get());
}

// Defaults None and 3; find_bbox substitutes the same values.
const Signature kFindBboxSig{"find_bbox", {"point", "filted_idx", "max_depth"}, 1, -1, false, {"None", "3"}};

PyObject* find_bbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kFindBboxSig, args, nargs, kwnames, a)) return nullptr;
  PyObject* filted_idx = or_default(a[1], Py_None);
  Ref default_depth = small_int(3);
  if (!default_depth) return nullptr;
  Ref point = as_point(a[0]);
  if (!point) return nullptr;
  Ref tree = get_field(self, &RiskFieldObject::quadtree);
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  // As in in_bbox, a given filter wins over the tree.
  if (tree.get() != Py_None && filted_idx == Py_None) {
    return find_through_chain(self, tree.get(), point.get(), rgjs.get(), or_default(a[2], default_depth.get()))
        .release();
  }
  if (filted_idx != Py_None) {
    Ref hits = hits_among(filted_idx, point.get(), rgjs.get());
    if (!hits) return nullptr;
    return index_array(hits.get()).release();
  }
  Ref answers(PyList_New(0));
  if (!answers) return nullptr;
  Ref it(PyObject_GetIter(rgjs.get()));
  if (!it) return nullptr;
  while (Ref rgj{PyIter_Next(it.get())}) {
    PyObject* call_args[2] = {rgj.get(), point.get()};
    // Each answer is kept as returned, truthy or not. np.nonzero then picks the positions: answers
    // [False, True, 1] give array([1, 2]).
    Ref answer(PyObject_VectorcallMethod(in_bbox_name(), call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!answer || PyList_Append(answers.get(), answer.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref np = global("np");
  if (!np) return nullptr;
  Ref nonzero = call_method(np.get(), "nonzero", {answers.get()});
  if (!nonzero) return nullptr;
  // Item 0 of np.nonzero's tuple holds the indexes along the single axis; with no RGJs it is an
  // empty integer array.
  return PySequence_GetItem(nonzero.get(), 0);
}

// Each method's docstring is built from the same Signature that parses its arguments.
AddMethods methods{
    {"in_bbox", fastcall(guarded<in_bbox>), kFastKw,
     signature_doc(kInBboxSig, doc::kInBbox)},
    {"find_bbox", fastcall(guarded<find_bbox>), kFastKw,
     signature_doc(kFindBboxSig, doc::kFindBbox)},
};

}  // namespace

}  // namespace vesk::ambrel
