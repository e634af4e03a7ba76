// to_image: the field's risk on a regular grid over a rectangle (by default
// the field's extent), row 0 at the top, in one eval call.
#include "native/numpy.h"
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field.h"
#include "vesk/field/ambrel/field_lock.h"

#include <span>

namespace vesk::ambrel {

namespace {

// Grid nodes row-major over the image: every column of the top row first.
void fill_grid(std::span<const double> xaxis, std::span<const double> yaxis, double* out) {
  // The outer loop over y makes each image row contiguous. With xaxis [0, 1] and yaxis [5, 4], the
  // output is (0,5), (1,5), (0,4), (1,4), which matches the later reshape to (ny, nx).
  for (double y : yaxis) {
    for (double x : xaxis) {
      *out++ = x;
      *out++ = y;
    }
  }
}

// This is a new reference through the sequence protocol, so it works on tuples, lists and numpy
// arrays alike.
Ref item(PyObject* seq, Py_ssize_t i) { return Ref(PySequence_GetItem(seq, i)); }

// np.array(center) + np.array([sx * (half[0] + margin), sy * (half[1] + margin)])
// with the signs spelled out the way the corners are defined.
Ref corner(PyObject* np, PyObject* center, PyObject* half, PyObject* margin, bool left, bool top) {
  Ref hw = item(half, 0);
  if (!hw) return Ref();
  Ref hh = item(half, 1);
  if (!hh) return Ref();
  Ref x, y;
  // A left corner takes x = -half_w - margin, and a right corner x = half_w + margin. With center
  // (10, 20), size (4, 6) and margin 1, top-left is (7, 24) and bottom-right is (13, 16).
  if (left) {
    Ref neg(PyNumber_Negative(hw.get()));
    if (!neg) return Ref();
    x = Ref(PyNumber_Subtract(neg.get(), margin));
  } else {
    x = Ref(PyNumber_Add(hw.get(), margin));
  }
  if (!x) return Ref();
  if (top) {
    y = Ref(PyNumber_Add(hh.get(), margin));
  } else {
    Ref neg(PyNumber_Negative(hh.get()));
    if (!neg) return Ref();
    y = Ref(PyNumber_Subtract(neg.get(), margin));
  }
  if (!y) return Ref();
  Ref offsets(PyList_New(2));
  if (!offsets) return Ref();
  // PyList_SET_ITEM steals the references, so release hands ownership to the list.
  PyList_SET_ITEM(offsets.get(), 0, x.release());
  PyList_SET_ITEM(offsets.get(), 1, y.release());
  // Both operands become numpy arrays, so the + below adds element-wise instead of concatenating
  // lists.
  Ref offset = call_method(np, "array", {offsets.get()});
  if (!offset) return Ref();
  Ref base = call_method(np, "array", {center});
  if (!base) return Ref();
  return Ref(PyNumber_Add(base.get(), offset.get()));
}

Ref abs_diff(PyObject* a, PyObject* b) {
  Ref d(PyNumber_Subtract(a, b));
  if (!d) return Ref();
  return Ref(PyNumber_Absolute(d.get()));
}

// The default strings describe the signature only. to_image_impl builds the actual default
// objects.
const Signature kToImageSig{"to_image",
    {"resolution", "margin", "center_point", "size", "filted_idx", "return_extent", "max_depth"}, 0, -1, false, {"200", "0.0", "None", "None", "None", "True", "2"}};

// a holds the seven parsed arguments in signature order, with null for each omitted one.
PyObject* to_image_impl(PyObject* self, PyObject* const* a) {
  Ref default_resolution = from_ssize(200);
  if (!default_resolution) return nullptr;
  Ref default_margin = from_double(0.0);
  if (!default_margin) return nullptr;
  Ref default_depth = from_ssize(2);
  if (!default_depth) return nullptr;
  PyObject* resolution = or_default(a[0], default_resolution.get());
  PyObject* margin = or_default(a[1], default_margin.get());
  PyObject* filted_idx = or_default(a[4], Py_None);
  PyObject* return_extent = or_default(a[5], Py_True);
  PyObject* max_depth = or_default(a[6], default_depth.get());

  Ref np = global("np");
  if (!np) return nullptr;

  // An explicit center_point other than None overrides the stored one. Otherwise a stored None
  // raises.
  Ref center = a[2] != nullptr && a[2] != Py_None ? Ref::borrow(a[2]) : get_field(self, &RiskFieldObject::center_point);
  if (center.get() == Py_None) {
    PyErr_SetString(PyExc_RuntimeError, msg::kNoCenter);
    return nullptr;
  }
  Ref size;
  // An explicit size goes through np.array so that size / 2 divides element-wise. The stored size
  // is used as it is.
  if (a[3] == nullptr || a[3] == Py_None) {
    size = get_field(self, &RiskFieldObject::size);
    if (size.get() == Py_None) {
      PyErr_SetString(PyExc_RuntimeError, msg::kNoSize);
      return nullptr;
    }
  } else {
    size = call_method(np.get(), "array", {a[3]});
    if (!size) return nullptr;
  }
  Ref two = from_double(2.0);
  if (!two) return nullptr;
  Ref half(PyNumber_TrueDivide(size.get(), two.get()));
  if (!half) return nullptr;
  Ref top_left = corner(np.get(), center.get(), half.get(), margin, true, true);
  if (!top_left) return nullptr;
  Ref bottom_right = corner(np.get(), center.get(), half.get(), margin, false, false);
  if (!bottom_right) return nullptr;
  Ref left = item(top_left.get(), 0);
  if (!left) return nullptr;
  Ref top = item(top_left.get(), 1);
  if (!top) return nullptr;
  Ref right = item(bottom_right.get(), 0);
  if (!right) return nullptr;
  Ref bottom = item(bottom_right.get(), 1);
  if (!bottom) return nullptr;

  // rows keep the rectangle's aspect ratio
  Ref height = abs_diff(top.get(), bottom.get());
  if (!height) return nullptr;
  Ref width = abs_diff(right.get(), left.get());
  if (!width) return nullptr;
  // y_resolution = int(resolution * height / width), truncated toward zero. With resolution 200,
  // width 10 and height 5, that gives 100 rows.
  Ref scaled(PyNumber_Multiply(resolution, height.get()));
  if (!scaled) return nullptr;
  Ref ratio(PyNumber_TrueDivide(scaled.get(), width.get()));
  if (!ratio) return nullptr;
  Ref y_resolution(PyNumber_Long(ratio.get()));
  if (!y_resolution) return nullptr;

  Ref xaxis_obj = call_method(np.get(), "linspace", {left.get(), right.get(), resolution});
  if (!xaxis_obj) return nullptr;
  Ref yaxis_obj = call_method(np.get(), "linspace", {top.get(), bottom.get(), y_resolution.get()});
  if (!yaxis_obj) return nullptr;
  // Both axes are made float64 so fill_grid can read them as raw doubles.
  Ref xaxis = np::as_f64(xaxis_obj.get());
  if (!xaxis) return nullptr;
  Ref yaxis = np::as_f64(yaxis_obj.get());
  if (!yaxis) return nullptr;
  npy_intp nx = np::size(xaxis.get()), ny = np::size(yaxis.get());
  // The grid has one row of (x, y) per pixel, nx * ny in all.
  Ref grid = np::empty_f64({nx * ny, 2});
  if (!grid) return nullptr;
  fill_grid({np::f64_data(xaxis.get()), static_cast<size_t>(nx)},
            {np::f64_data(yaxis.get()), static_cast<size_t>(ny)}, np::f64_data(grid.get()));

  // eval is reached by attribute lookup, so an override applies. filted_idx and max_depth pass
  // through unchanged.
  Ref risks = call_method(self, "eval", {grid.get()}, {{"filted_idx", filted_idx}, {"max_depth", max_depth}});
  if (!risks) return nullptr;
  // The shape (rows, columns) matches fill_grid's row-major order of the risks.
  Ref shape = Ref(PyTuple_Pack(2, y_resolution.get(), resolution));
  if (!shape) return nullptr;
  Ref image = call_method(risks.get(), "reshape", {shape.get()});
  if (!image) return nullptr;

  int want_extent = PyObject_IsTrue(return_extent);
  if (want_extent < 0) return nullptr;
  if (!want_extent) return image.release();
  Ref bounds(PyList_New(4));
  if (!bounds) return nullptr;
  // The extent order is left, right, bottom, top, the order matplotlib's imshow expects. The
  // corners are released because they are not used again.
  PyObject* values[4] = {left.release(), right.release(), bottom.release(), top.release()};
  for (Py_ssize_t i = 0; i < 4; ++i) PyList_SET_ITEM(bounds.get(), i, values[i]);
  Ref minus_one = from_ssize(-1);
  if (!minus_one) return nullptr;
  // np.reshape then tolist turns the four numpy scalars into a flat list of plain Python numbers.
  Ref flat = call_method(np.get(), "reshape", {bounds.get(), minus_one.get()});
  if (!flat) return nullptr;
  Ref extent = call_method(flat.get(), "tolist", {});
  if (!extent) return nullptr;
  // PyTuple_Pack takes its own references, so the Refs still release theirs on return.
  return PyTuple_Pack(2, image.get(), extent.get());
}

PyObject* to_image(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[7];
  if (!parse_args(kToImageSig, args, nargs, kwnames, a)) return nullptr;
  return to_image_impl(self, a);
}


AddMethods methods{{"to_image", fastcall(query<to_image>), kFastKw,
     signature_doc(kToImageSig, doc::kToImage)}};

}  // namespace

}  // namespace vesk::ambrel
