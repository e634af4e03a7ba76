// GeoJSON export: a FeatureCollection of the RGJs' own features, with the
// format version and the field's caller data; also __geo_interface__.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field.h"


namespace vesk::ambrel {

namespace {

// None is refused with TypeError. A dict goes through PyDict_Update. Any other object needs a keys
// attribute and is merged with override set, so extra_info keys replace "type", "_version_" and
// "features" already in the document. Returns false with an exception set.
bool merge_extra_info(PyObject* doc, PyObject* extra) {
  if (extra == Py_None) {
    PyErr_SetString(PyExc_TypeError, msg::kNoneNotMapping);
    return false;
  }
  if (PyDict_Check(extra)) return PyDict_Update(doc, extra) == 0;
  // -1 means the attribute lookup itself raised; that error is passed on rather than read as a
  // missing keys.
  int has_keys = PyObject_HasAttrStringWithError(extra, "keys");
  if (has_keys < 0) return false;
  if (!has_keys) {
    PyErr_Format(PyExc_TypeError, msg::kNotMapping, Py_TYPE(extra)->tp_name);
    return false;
  }
  return PyDict_Merge(doc, extra, 1) == 0;
}

// [left, bottom, right, top] from an extent [left, right, bottom, top]:
// extent[::2] + extent[1::2], as GeoJSON orders a box.
Ref bbox_from_extent(PyObject* extent) {
  // For extent [l, r, b, t] as a list, evens are [l, b] and odds [r, t], and + concatenates them
  // to [l, b, r, t].
  Ref two = from_ssize(2);
  if (!two) return Ref();
  Ref zero = from_ssize(0);
  if (!zero) return Ref();
  Ref one = from_ssize(1);
  if (!one) return Ref();
  Ref evens_slice(PySlice_New(nullptr, nullptr, two.get()));
  if (!evens_slice) return Ref();
  Ref odds_slice(PySlice_New(one.get(), nullptr, two.get()));
  if (!odds_slice) return Ref();
  Ref evens(PyObject_GetItem(extent, evens_slice.get()));
  if (!evens) return Ref();
  Ref odds(PyObject_GetItem(extent, odds_slice.get()));
  if (!odds) return Ref();
  return Ref(PyNumber_Add(evens.get(), odds.get()));
}

// The order of steps decides precedence: type and version first, then features, then extra_info
// merged over them, then bbox last.
PyObject* to_rgeojson_impl(PyObject* self, PyObject* return_bbox) {
  Ref doc(PyDict_New());
  if (!doc) return nullptr;
  Ref type(PyUnicode_FromString(msg::kFeatureCollection));
  if (!type) return nullptr;
  Ref version(PyUnicode_FromString(msg::kFormatVersion));
  if (!version) return nullptr;
  if (PyDict_SetItemString(doc.get(), "type", type.get()) < 0) return nullptr;
  if (PyDict_SetItemString(doc.get(), "_version_", version.get()) < 0) return nullptr;

  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  Ref it(PyObject_GetIter(rgjs.get()));
  if (!it) return nullptr;
  Ref features(PyList_New(0));
  if (!features) return nullptr;
  // PyIter_Next returns null both at the end and on error, so the check after the loop tells the
  // two apart.
  while (Ref rgj{PyIter_Next(it.get())}) {
    Ref feature = call_method(rgj.get(), "toRGeoJSON", {});
    if (!feature || PyList_Append(features.get(), feature.get()) < 0) return nullptr;
  }
  // A failure inside an RGJ's own iteration surfaces here rather than as a short feature list.
  if (PyErr_Occurred()) return nullptr;
  if (PyDict_SetItemString(doc.get(), "features", features.get()) < 0) return nullptr;

  Ref extra = get_field(self, &RiskFieldObject::extra_info);
  if (!merge_extra_info(doc.get(), extra.get())) return nullptr;

  // Any object is accepted as return_bbox; only its truth value counts.
  int want_bbox = PyObject_IsTrue(return_bbox);
  if (want_bbox < 0) return nullptr;
  if (want_bbox) {
    // get_extent is looked up by attribute, so a subclass override supplies the box.
    Ref extent = call_method(self, "get_extent", {});
    if (!extent) return nullptr;
    Ref box = bbox_from_extent(extent.get());
    if (!box) return nullptr;
    // overrides a "bbox" of extra_info
    if (PyDict_SetItemString(doc.get(), "bbox", box.get()) < 0) return nullptr;
  }
  return doc.release();
}

const Signature kToRGeoJSONSig{"toRGeoJSON", {"return_bbox"}, 0, -1, false, {"False"}};

PyObject* to_rgeojson(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kToRGeoJSONSig, args, nargs, kwnames, a)) return nullptr;
  // An omitted return_bbox becomes False.
  return to_rgeojson_impl(self, or_default(a[0], Py_False));
}

// Calls toRGeoJSON by attribute with no arguments, so the interface never carries a bbox and
// follows any subclass override.
PyObject* geo_interface(PyObject* self, void*) { return call_method(self, "toRGeoJSON", {}).release(); }


// Only the exception boundary wraps this method, with no field lock; each field read takes the
// object's critical section on its own.
AddMethods methods{{"toRGeoJSON", fastcall(guarded<to_rgeojson>), kFastKw,
     signature_doc(kToRGeoJSONSig, doc::kToRGeoJSON)}};
AddGetSets getsets{{"__geo_interface__", guarded<geo_interface>, nullptr, msg::kGeoInterfaceDoc, nullptr}};

}  // namespace

}  // namespace vesk::ambrel
