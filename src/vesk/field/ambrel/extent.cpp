// Where the field lies: its bounding box, centre and size, the extent they
// describe, and the repulsion shared by all its RGJs.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field_lock.h"
#include "vesk/field/ambrel/pyops.h"
#include "native/numpy.h"

#include <cmath>
#include <limits>
#include <vector>

namespace vesk::ambrel {

namespace {

// Starting bounds for the native min/max scan. Low begins at +inf and high at -inf, so the first
// point replaces both.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Signatures used both to parse arguments and to build each docstring's header. The string lists
// give each optional parameter's default only as shown text; the real defaults are applied in C++
// where each method reads its argument slots.
const Signature kCenterSig{"__calculate_center_point__", {"suggest_size"}, 0, 1, false, {"False"}};
const Signature kReloadCenterSig{"reload_center_point", {"toggle", "recal_size"}, 0, 2, false, {"True", "False"}};
// The four coordinates have no default text, and parsing writes them to a[0] to a[3] in the order
// x_min, y_min, x_max, y_max.
const Signature kSetBboxSig{"set_bbox", {"x_min", "y_min", "x_max", "y_max"}, 4, -1, false, {}};
const Signature kGetExtentSig{"get_extent", {"margin"}, 0, 1, false, {"0.0"}};
const Signature kSetAllRepulsionSig{"set_all_repulsion", {"new_repulsion"}, 1, -1, false, {}};

// np.sum(bbox, 0) / 2.0: the midpoint of the box's two corners.
Ref midpoint(PyObject* bbox) {
  // np is looked up as a module global on each call, so whatever object is bound to that name does
  // the sum. Example: bbox [[0,0],[4,2]] sums along axis 0 to [4,2], which halves to the centre
  // [2,1].
  Ref np = global("np");
  if (!np) return Ref();
  Ref axis(PyLong_FromLong(0));
  if (!axis) return Ref();
  Ref total = call_method(np.get(), "sum", {bbox, axis.get()});
  if (!total) return Ref();
  Ref two = from_double(2.0);
  if (!two) return Ref();
  return Ref(PyNumber_TrueDivide(total.get(), two.get()));
}

// Indexing goes through PyObject_GetItem with an int key, so lists, tuples and arrays all work,
// and negative indexes follow the container's own rules.
Ref item_at(PyObject* seq, long index) {
  Ref key(PyLong_FromLong(index));
  if (!key) return Ref();
  return Ref(PyObject_GetItem(seq, key.get()));
}

// bbox[1] - bbox[0]: the box's (width, height).
Ref box_extent(PyObject* bbox) {
  // With bbox [[0,0],[4,2]], high minus low gives (4, 2).
  Ref low = item_at(bbox, 0);
  if (!low) return Ref();
  Ref high = item_at(bbox, 1);
  if (!high) return Ref();
  return Ref(PyNumber_Subtract(high.get(), low.get()));
}

PyObject* calculate_center_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kCenterSig, args, nargs, kwnames, a)) return nullptr;
  // An omitted argument leaves its slot null, so the False default is applied here. A negative
  // truth result means the conversion raised.
  int suggest = a[0] ? truth(a[0]) : 0;
  if (suggest < 0) return nullptr;
  Ref bbox = get_field(self, &RiskFieldObject::bbox);
  Ref centre = midpoint(bbox.get());
  // A failed midpoint returns null and passes the error on. Without suggest_size, only the centre
  // is returned.
  if (!centre || !suggest) return centre.release();
  Ref extent = box_extent(bbox.get());
  if (!extent) return nullptr;
  // Returns (centre, (width, height)), the pair that reload_center_point unpacks.
  return PyTuple_Pack(2, centre.get(), extent.get());
}

PyObject* reload_center_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kReloadCenterSig, args, nargs, kwnames, a)) return nullptr;
  // toggle defaults to True and recal_size to False, matching the signature's default text.
  int toggle = a[0] ? truth(a[0]) : 1;
  if (toggle < 0) return nullptr;
  int recal_size = a[1] ? truth(a[1]) : 0;
  if (recal_size < 0) return nullptr;
  // The toggle is stored before any recomputation, so it takes effect even for an empty field,
  // whose centre and size stay as they were.
  set_scalar(self, &RiskFieldObject::reload_center, toggle);
  if (toggle) {
    Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
    Py_ssize_t n = PyObject_Size(rgjs.get());
    if (n < 0) return nullptr;
    if (n > 0 && recal_size) {
      // Called by name on self, so a subclass override of __calculate_center_point__ is used.
      Ref pair = call_method(self, "__calculate_center_point__", {Py_True});
      if (!pair) return nullptr;
      Ref centre, extent;
      if (!unpack2(pair.get(), centre, extent)) return nullptr;
      set_field(self, &RiskFieldObject::center_point, centre.get());
      // The (width, height) pair is reduced to one value and expanded into the stored size; the
      // docstring describes this as the box's larger side for both.
      Ref m = larger_entry(extent.get());
      if (!m) return nullptr;
      Ref size = square_size(m.get());
      if (!size) return nullptr;
      set_field(self, &RiskFieldObject::size, size.get());
    } else if (n > 0) {
      Ref centre = call_method(self, "__calculate_center_point__", {Py_False});
      if (!centre) return nullptr;
      set_field(self, &RiskFieldObject::center_point, centre.get());
    }
  }
  // Returns the stored centre, which is the previous one when toggle is false or the field has no
  // RGJs.
  return get_field(self, &RiskFieldObject::center_point).release();
}

// A box that is a plain float64 array with at least one point: its points
// are read where they lie, in the order reshape(-1, 2) gives them.
const double* plain_points(PyObject* box, npy_intp* count) {
  // Only an exact ndarray qualifies, not a subclass. It must hold aligned, native-order,
  // C-contiguous doubles with a non-zero even element count, so a (2, 2) box yields 2 points and a
  // (3,) array is refused.
  if (!PyArray_CheckExact(box)) return nullptr;
  PyArrayObject* a = np::arr(box);
  const npy_intp size = PyArray_SIZE(a);
  if (PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) ||
      !PyArray_ISNOTSWAPPED(a) || size == 0 || size % 2 != 0)
    return nullptr;
  *count = size / 2;
  return static_cast<const double*>(PyArray_DATA(a));
}

// min and max over the plain boxes, NaN spreading as numpy's reductions
// spread it.
Ref joined_plain_boxes(const std::vector<Ref>& boxes) {
  double low[2] = {kInf, kInf}, high[2] = {-kInf, -kInf};
  for (const Ref& box : boxes) {
    npy_intp count = 0;
    const double* p = plain_points(box.get(), &count);
    for (npy_intp i = 0; i < count; ++i)
      for (int k = 0; k < 2; ++k) {
        // The layout is interleaved: p[2i] is the x and p[2i+1] the y of point i.
        const double v = p[2 * i + k];
        // a NaN point, once met, stays the answer
        low[k] = std::isnan(low[k]) || v >= low[k] ? low[k] : v;
        high[k] = std::isnan(high[k]) || v <= high[k] ? high[k] : v;
      }
  }
  // Row 0 holds the minima and row 1 the maxima, the same [[x_min, y_min], [x_max, y_max]] layout
  // that set_bbox builds.
  Ref out = np::empty_f64({2, 2});
  if (!out) return Ref();
  double* o = np::f64_data(out.get());
  o[0] = low[0], o[1] = low[1], o[2] = high[0], o[3] = high[1];
  return out;
}

// The box of all RGJ boxes; each RGJ's bbox may be any array of points.
// Joined natively when every box is a plain float64 array and np is numpy:
// a large field's merge would otherwise spend its time in one numpy call
// per RGJ.
Ref bbox_of_rgjs(PyObject* rgjs) {
  Ref np = global("np");
  if (!np) return Ref();
  // Every box is collected before a path is chosen, because the native merge is taken only when
  // all of them are plain.
  std::vector<Ref> boxes;
  Ref it(PyObject_GetIter(rgjs));
  if (!it) return Ref();
  bool plain = true;
  // PyIter_Next returns null both at the end of iteration and on error; the check after the loop
  // tells the two apart.
  while (Ref rgj{PyIter_Next(it.get())}) {
    Ref box = getattr(rgj.get(), "bbox");
    if (!box) return Ref();
    npy_intp count;
    plain = plain && plain_points(box.get(), &count) != nullptr;
    boxes.push_back(std::move(box));
  }
  if (PyErr_Occurred()) return Ref();
  // The native path requires the global np to be numpy itself, so a rebound np keeps its own
  // concatenate, min and max. An empty sequence would give inf bounds here, which is why
  // reload_bbox calls this only when the field has RGJs.
  if (plain && np.get() == numpy_imported()) return joined_plain_boxes(boxes);
  Ref corners(PyList_New(0));
  if (!corners) return Ref();
  // Each box is reshaped to rows of two before stacking, so a flat (4,) box becomes two points.
  Ref shape(Py_BuildValue("(ii)", -1, 2));
  if (!shape) return Ref();
  for (const Ref& box : boxes) {
    Ref rows = call_method(np.get(), "reshape", {box.get(), shape.get()});
    if (!rows || PyList_Append(corners.get(), rows.get()) < 0) return Ref();
  }
  Ref axis(PyLong_FromLong(0));
  if (!axis) return Ref();
  Ref joined = call_method(np.get(), "concatenate", {corners.get()}, {{"axis", axis.get()}});
  if (!joined) return Ref();
  Ref low = call_method(joined.get(), "min", {}, {{"axis", axis.get()}});
  if (!low) return Ref();
  Ref high = call_method(joined.get(), "max", {}, {{"axis", axis.get()}});
  if (!high) return Ref();
  Ref pair(PyTuple_Pack(2, low.get(), high.get()));
  if (!pair) return Ref();
  // Packs the per-column minima and maxima into a 2 by 2 array.
  return call_method(np.get(), "array", {pair.get()});
}

PyObject* reload_bbox(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("reload_bbox", nargs, kwnames)) return nullptr;
  // The field's own length decides between merging the RGJ boxes and using empty_bbox.
  Py_ssize_t n = PyObject_Size(self);
  if (n < 0) return nullptr;
  Ref bbox;
  if (n > 0) {
    bbox = bbox_of_rgjs(get_field(self, &RiskFieldObject::rgjs).get());
  } else {
    bbox = empty_bbox();
  }
  if (!bbox) return nullptr;
  set_field(self, &RiskFieldObject::bbox, bbox.get());
  // Returns the value read back from the field rather than the local reference.
  return get_field(self, &RiskFieldObject::bbox).release();
}

PyObject* set_bbox(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!parse_args(kSetBboxSig, args, nargs, kwnames, a)) return nullptr;
  Ref np = global("np");
  if (!np) return nullptr;
  // Builds [[x_min, y_min], [x_max, y_max]]. For example, set_bbox(0, 0, 4, 2) then stores centre
  // [2, 1] and size [4, 2].
  Ref rows(Py_BuildValue("[[OO][OO]]", a[0], a[1], a[2], a[3]));
  if (!rows) return nullptr;
  Ref bbox = call_method(np.get(), "array", {rows.get()});
  if (!bbox) return nullptr;
  set_field(self, &RiskFieldObject::bbox, bbox.get());
  // The box is read back from the field before the centre and size are derived, so both come from
  // the stored value.
  bbox = get_field(self, &RiskFieldObject::bbox);
  Ref centre = midpoint(bbox.get());
  if (!centre) return nullptr;
  set_field(self, &RiskFieldObject::center_point, centre.get());
  bbox = get_field(self, &RiskFieldObject::bbox);
  Ref size = box_extent(bbox.get());
  if (!size) return nullptr;
  set_field(self, &RiskFieldObject::size, size.get());
  return new_none();
}

// np.array(center_point) + np.array([dx, dy])
Ref shifted_centre(PyObject* np, PyObject* centre, PyObject* dx, PyObject* dy) {
  Ref base = call_method(np, "array", {centre});
  if (!base) return Ref();
  Ref offsets(Py_BuildValue("[OO]", dx, dy));
  if (!offsets) return Ref();
  Ref offset = call_method(np, "array", {offsets.get()});
  if (!offset) return Ref();
  return Ref(PyNumber_Add(base.get(), offset.get()));
}

// Example: with centre [2, 1], size [4, 2] and margin 1, half is [2, 1]. The top-left corner is
// [2-3, 1+2] = [-1, 3] and the bottom-right [2+3, 1-2] = [5, -1], giving [-1, 5, -1, 3].
PyObject* get_extent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kGetExtentSig, args, nargs, kwnames, a)) return nullptr;
  Ref margin = a[0] ? Ref::borrow(a[0]) : from_double(0.0);
  if (!margin) return nullptr;
  Ref np = global("np");
  if (!np) return nullptr;
  Ref size = get_field(self, &RiskFieldObject::size);
  Ref two = from_double(2.0);
  if (!two) return nullptr;
  Ref half(PyNumber_TrueDivide(size.get(), two.get()));
  if (!half) return nullptr;
  Ref half_w = item_at(half.get(), 0);
  if (!half_w) return nullptr;
  Ref half_h = item_at(half.get(), 1);
  if (!half_h) return nullptr;
  Ref reach_w(PyNumber_Add(half_w.get(), margin.get()));
  if (!reach_w) return nullptr;
  Ref reach_h(PyNumber_Add(half_h.get(), margin.get()));
  if (!reach_h) return nullptr;
  Ref neg_half_w(PyNumber_Negative(half_w.get()));
  if (!neg_half_w) return nullptr;
  Ref left_dx(PyNumber_Subtract(neg_half_w.get(), margin.get()));
  if (!left_dx) return nullptr;
  Ref neg_half_h(PyNumber_Negative(half_h.get()));
  if (!neg_half_h) return nullptr;
  Ref bottom_dy(PyNumber_Subtract(neg_half_h.get(), margin.get()));
  if (!bottom_dy) return nullptr;

  Ref centre = get_field(self, &RiskFieldObject::center_point);
  Ref top_left = shifted_centre(np.get(), centre.get(), left_dx.get(), reach_h.get());
  if (!top_left) return nullptr;
  centre = get_field(self, &RiskFieldObject::center_point);
  Ref bottom_right = shifted_centre(np.get(), centre.get(), reach_w.get(), bottom_dy.get());
  if (!bottom_right) return nullptr;

  Ref left = item_at(top_left.get(), 0);
  // Each item is read only if the previous read succeeded, so the single check below covers all
  // four.
  Ref right = left ? item_at(bottom_right.get(), 0) : Ref();
  Ref bottom = right ? item_at(bottom_right.get(), 1) : Ref();
  Ref top = bottom ? item_at(top_left.get(), 1) : Ref();
  if (!top) return nullptr;
  return Py_BuildValue("[OOOO]", left.get(), right.get(), bottom.get(), top.get());
}

PyObject* set_all_repulsion(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kSetAllRepulsionSig, args, nargs, kwnames, a)) return nullptr;
  Ref np = global("np");
  if (!np) return nullptr;
  // A single converted array object is passed to every RGJ's set_repulsion.
  Ref repulsion = call_method(np.get(), "array", {a[0]});
  if (!repulsion) return nullptr;
  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  Ref it(PyObject_GetIter(rgjs.get()));
  if (!it) return nullptr;
  while (Ref rgj{PyIter_Next(it.get())}) {
    // A failure stops the loop, leaving the earlier RGJs with the new repulsion and the rest
    // unchanged.
    if (!call_method(rgj.get(), "set_repulsion", {repulsion.get()})) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // An existing quadtree is rebuilt from its stored parameters; when quadtree is None, nothing is
  // built.
  if (get_field(self, &RiskFieldObject::quadtree).get() != Py_None) {
    if (!call_method(self, "_build_quadtree", {})) return nullptr;
  }
  return new_none();
}

// set_all_repulsion is wrapped in mutation<> while every other entry uses guarded<>. Each
// docstring is the shared text placed behind a header made from the same Signature that parses the
// arguments.
AddMethods methods{
    {"__calculate_center_point__", fastcall(guarded<calculate_center_point>), kFastKw,
     signature_doc(kCenterSig, doc::kCalculateCenter)},
    {"reload_center_point", fastcall(guarded<reload_center_point>), kFastKw,
     signature_doc(kReloadCenterSig, doc::kReloadCenter)},
    {"reload_bbox", fastcall(guarded<reload_bbox>), kFastKw,
     signature_doc(Signature{"reload_bbox", {}}, doc::kReloadBbox)},
    {"set_bbox", fastcall(guarded<set_bbox>), kFastKw,
     signature_doc(kSetBboxSig, doc::kSetBbox)},
    {"get_extent", fastcall(guarded<get_extent>), kFastKw,
     signature_doc(kGetExtentSig, doc::kGetExtent)},
    {"set_all_repulsion", fastcall(mutation<set_all_repulsion>), kFastKw,
     signature_doc(kSetAllRepulsionSig, doc::kSetAllRepulsion)},
};

}  // namespace

}  // namespace vesk::ambrel
