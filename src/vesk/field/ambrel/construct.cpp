// The constructor and the intake of single RGJs (_new_rgj, addRGJ).
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field_lock.h"
#include "vesk/field/ambrel/pyops.h"

namespace vesk::ambrel {

// All ten parameters may be omitted. The default texts document the values field_init substitutes;
// the text 1e309, read as a Python float, is inf.
const Signature kInitSig{"__init__",
                         {"rgjs", "center_point", "size", "properties", "extra_info",
                          "minimum_cell_size", "maximum_cell_size", "risk_epsilon",
                          "conservative_tol", "conservative"},
                         0, -1, false,
                         {"None", "None", "None", "None", "None", "None", "1e309", "0.01", "0.05",
                          "False"}};

namespace {

// Keyword arguments beyond rgj and properties are collected into extra by parse_args and handed to
// the RGJ class.
const Signature kNewRgjSig{"_new_rgj", {"rgj", "properties"}, 1, 2, true, {"None"}};
// addRGJ also collects extra keywords, then forwards them to _new_rgj.
const Signature kAddRgjSig{"addRGJ", {"rgj", "properties", "reload_bbox", "_skip_quad"}, 1, 4, true, {"None", "True", "False"}};

// Stores the isinstance result through result. Returns false with an exception set when the
// RGJGeometry name cannot be found or isinstance fails.
bool is_rgj(PyObject* obj, int* result) {
  Ref base = global("RGJGeometry");
  if (!base) return false;
  *result = PyObject_IsInstance(obj, base.get());
  return *result >= 0;
}

// size given as a scalar becomes [size, size]; anything else keeps its own
// shape, at least one-dimensional; both as float64.
Ref normalised_size(PyObject* size) {
  Ref np = global("np");
  if (!np) return Ref();
  Ref scalar = call_method(np.get(), "isscalar", {size});
  if (!scalar) return Ref();
  int is_scalar = truth(scalar.get());
  if (is_scalar < 0) return Ref();
  PyObject* float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
  if (is_scalar) {
    Ref pair(Py_BuildValue("[OO]", size, size));
    if (!pair) return Ref();
    return call_method(np.get(), "array", {pair.get()}, {{"dtype", float_type}});
  }
  Ref array = call_method(np.get(), "array", {size}, {{"dtype", float_type}});
  if (!array) return Ref();
  return call_method(np.get(), "atleast_1d", {array.get()});
}

// self.addRGJ(rgj=..., [properties=...,] reload_bbox=False, _skip_quad=True)
bool add_deferred(PyObject* self, PyObject* rgj, PyObject* properties) {
  // A null properties leaves the keyword out, so addRGJ applies its own default.
  Ref result = properties
                   ? call_method(self, "addRGJ", {},
                                 {{"rgj", rgj}, {"properties", properties},
                                  {"reload_bbox", Py_False}, {"_skip_quad", Py_True}})
                   : call_method(self, "addRGJ", {},
                                 {{"rgj", rgj}, {"reload_bbox", Py_False}, {"_skip_quad", Py_True}});
  // Only success matters here; the index list that addRGJ returns is dropped.
  return static_cast<bool>(result);
}

// The first `wanted` entries of properties. Refuses a shorter properties
// before any RGJ is added: pairing by position would silently drop the
// RGJs beyond it.
Ref leading_properties(PyObject* properties, Py_ssize_t wanted) {
  // Any iterable is accepted and only its first wanted items are read, so surplus properties are
  // ignored. With 3 RGJs and 2 properties the message reads "properties has 2 entries but rgjs has
  // 3".
  Ref it(PyObject_GetIter(properties));
  if (!it) return Ref();
  Ref taken(PyList_New(0));
  if (!taken) return Ref();
  while (PyList_GET_SIZE(taken.get()) < wanted) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return Ref();
      PyErr_Format(PyExc_ValueError,
                   "properties has %zd entries but rgjs has %zd: every RGJ needs its properties",
                   PyList_GET_SIZE(taken.get()), wanted);
      return Ref();
    }
    if (PyList_Append(taken.get(), item.get()) < 0) return Ref();
  }
  return taken;
}

// A GeometryCollection dict is taken apart: each member is added as an RGJ
// of its own, with the collection's other members (a repulsion, say) where
// the member has none, and the collection's properties.
bool add_input(PyObject* self, PyObject* rgj, PyObject* props) {
  if (!PyDict_Check(rgj)) return add_deferred(self, rgj, props);
  PyObject* type = nullptr;
  // A missing key is not an error: type stays null and owned_type releases the reference when
  // there is one.
  if (PyDict_GetItemStringRef(rgj, "type", &type) < 0) return false;
  Ref owned_type(type);
  const bool collection = type != nullptr && PyUnicode_Check(type) &&
                          PyUnicode_EqualToUTF8(type, "GeometryCollection");
  if (!collection) return add_deferred(self, rgj, props);
  PyObject* geometries = nullptr;
  if (PyDict_GetItemStringRef(rgj, "geometries", &geometries) < 0) return false;
  Ref members(geometries ? PySequence_List(geometries) : nullptr);
  Py_XDECREF(geometries);
  if (!members) {
    // A missing "geometries" or a value that is not a sequence becomes this ValueError; any other
    // failure of the conversion passes up unchanged.
    if (!geometries || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "a GeometryCollection needs a list of \"geometries\"");
    }
    return false;
  }
  // A collection that holds itself must end in RecursionError, not a crash.
  if (Py_EnterRecursiveCall(" while taking a GeometryCollection apart")) return false;
  // The destructor pairs every successful Py_EnterRecursiveCall with its leave, on each of the
  // returns below.
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(members.get()); ++i) {
    PyObject* member = PyList_GET_ITEM(members.get(), i);
    if (!PyDict_Check(member)) {
      PyErr_SetString(PyExc_ValueError, msg::kNotRGJ);
      return false;
    }
    // Each member is copied, so the caller's member dicts are never changed.
    Ref merged(PyDict_Copy(member));
    if (!merged) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // SetDefault only fills keys the member lacks. The outer "type" and "geometries" are skipped,
    // so the member keeps its own type, and a nested collection keeps its own members.
    while (PyDict_Next(rgj, &pos, &key, &value)) {
      if (PyUnicode_Check(key) &&
          (PyUnicode_EqualToUTF8(key, "type") || PyUnicode_EqualToUTF8(key, "geometries")))
        continue;
      if (PyDict_SetDefaultRef(merged.get(), key, value, nullptr) < 0) return false;
    }
    // A member that is itself a collection is taken apart again. Every piece receives the outer
    // properties.
    if (!add_input(self, merged.get(), props)) return false;
  }
  return true;
}

// properties are used only when not None and when the first input is not already an RGJ object.
// Otherwise each input goes to addRGJ without properties, and a given properties is ignored.
// Reading item 0 requires an indexable input.
bool add_inputs(PyObject* self, PyObject* input, PyObject* properties) {
  Py_ssize_t n = PyObject_Size(input);
  if (n < 0) return false;
  bool plain = properties == Py_None;
  if (!plain && n > 0) {
    Ref zero(PyLong_FromLong(0));
    if (!zero) return false;
    Ref first(PyObject_GetItem(input, zero.get()));
    if (!first) return false;
    int first_is_rgj;
    if (!is_rgj(first.get(), &first_is_rgj)) return false;
    plain = first_is_rgj != 0;
  }
  Ref paired;
  if (!plain) {
    paired = leading_properties(properties, n);
    if (!paired) return false;
  }
  Ref it(PyObject_GetIter(input));
  if (!it) return false;
  // With properties the loop ends after the paired count, which equals n; without them it ends
  // when the iterator does.
  for (Py_ssize_t i = 0;; ++i) {
    if (!plain && i >= PyList_GET_SIZE(paired.get())) break;
    Ref rgj(PyIter_Next(it.get()));
    // An exhausted iterator ends the intake with success; an iteration error ends it with failure.
    if (!rgj) return !PyErr_Occurred();
    PyObject* props = plain ? nullptr : PyList_GET_ITEM(paired.get(), i);
    if (!add_input(self, rgj.get(), props)) return false;
  }
  return true;
}

// Without a given centre: the centre is the midpoint of the box and, unless
// given, the size is the square that covers the box.
bool derive_centre(PyObject* self, Py_ssize_t n_input) {
  set_scalar(self, &RiskFieldObject::reload_center, 1);
  if (n_input == 0) return true;
  Ref pair = call_method(self, "__calculate_center_point__", {}, {{"suggest_size", Py_True}});
  if (!pair) return false;
  Ref centre, extent;
  if (!unpack2(pair.get(), centre, extent)) return false;
  set_field(self, &RiskFieldObject::center_point, centre.get());
  // A size given to the constructor is kept; only a missing one is derived from the extent.
  if (get_field(self, &RiskFieldObject::size).get() != Py_None) return true;
  Ref m = larger_entry(extent.get());
  if (!m) return false;
  Ref size = square_size(m.get());
  if (!size) return false;
  set_field(self, &RiskFieldObject::size, size.get());
  return true;
}

// With a given centre: the size is the square, centred there, that covers
// the box. Computed even when a size was given, so a centre that does not
// fit the box fails either way.
bool derive_size_around_centre(PyObject* self, Py_ssize_t n_input) {
  set_scalar(self, &RiskFieldObject::reload_center, 0);
  if (n_input == 0) return true;
  Ref np = global("np");
  if (!np) return false;
  Ref bbox = get_field(self, &RiskFieldObject::bbox);
  Ref centre = get_field(self, &RiskFieldObject::center_point);
  Ref offsets(PyNumber_Subtract(bbox.get(), centre.get()));
  if (!offsets) return false;
  Ref magnitudes = call_method(np.get(), "abs", {offsets.get()});
  if (!magnitudes) return false;
  Ref minus_one(PyLong_FromLong(-1));
  if (!minus_one) return false;
  Ref flat = call_method(magnitudes.get(), "reshape", {minus_one.get()});
  if (!flat) return false;
  Ref largest = larger_entry(flat.get());
  if (!largest) return false;
  Ref two(PyLong_FromLong(2));
  if (!two) return false;
  Ref d(PyNumber_Multiply(largest.get(), two.get()));
  if (!d) return false;
  Ref pair(Py_BuildValue("[OO]", d.get(), d.get()));
  if (!pair) return false;
  Ref candidate = call_method(np.get(), "array", {pair.get()});
  if (!candidate) return false;
  // The candidate is always computed, but it is stored only when no size was given.
  if (get_field(self, &RiskFieldObject::size).get() == Py_None) {
    set_field(self, &RiskFieldObject::size, candidate.get());
  }
  return true;
}

// Fields are reset before any input is added, because addRGJ appends to rgjs and tests quadtree.
// After that the box is reloaded once, the centre or size is derived, and a tree is built last,
// only when minimum_cell_size was given.
int field_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[10];
  if (!parse_tuple_args(kInitSig, args, kwargs, a)) return -1;
  PyObject* const center_point = or_default(a[1], Py_None);
  PyObject* const size = or_default(a[2], Py_None);
  PyObject* const properties = or_default(a[3], Py_None);
  PyObject* const minimum_cell_size = or_default(a[5], Py_None);
  PyObject* const maximum_cell_size = or_default(a[6], default_maximum_cell_size());

  // rgjs=None means no input: an empty list.
  Ref input = Ref::borrow(or_default(a[0], Py_None));
  if (input.get() == Py_None) {
    input = Ref(PyList_New(0));
    if (!input) return -1;
  }
  Ref fresh(PyList_New(0));
  if (!fresh) return -1;
  // A fresh list on each call, so calling __init__ again starts from no RGJs.
  set_field(self, &RiskFieldObject::rgjs, fresh.get());
  set_scalar(self, &RiskFieldObject::reload_center, 0);
  set_field(self, &RiskFieldObject::center_point, center_point);

  Ref extra_info = Ref::borrow(or_default(a[4], Py_None));
  if (extra_info.get() == Py_None) {
    extra_info = Ref(PyDict_New());
    if (!extra_info) return -1;
  }
  set_field(self, &RiskFieldObject::extra_info, extra_info.get());

  Ref bbox = empty_bbox();
  if (!bbox) return -1;
  set_field(self, &RiskFieldObject::bbox, bbox.get());

  set_field(self, &RiskFieldObject::minimum_cell_size, minimum_cell_size);
  set_field(self, &RiskFieldObject::maximum_cell_size, maximum_cell_size);
  // -1.0 combined with a pending error tells a failed conversion apart from a real value of -1.0.
  double risk_epsilon = a[7] ? PyFloat_AsDouble(a[7]) : 0.01;
  if (risk_epsilon == -1.0 && PyErr_Occurred()) return -1;
  set_scalar(self, &RiskFieldObject::risk_epsilon, risk_epsilon);
  double conservative_tol = a[8] ? PyFloat_AsDouble(a[8]) : 0.05;
  if (conservative_tol == -1.0 && PyErr_Occurred()) return -1;
  set_scalar(self, &RiskFieldObject::conservative_tol, conservative_tol);
  int conservative = a[9] ? truth(a[9]) : 0;
  if (conservative < 0) return -1;
  set_scalar(self, &RiskFieldObject::conservative, conservative);
  // With quadtree None during intake, addRGJ never takes its addField route.
  set_field(self, &RiskFieldObject::quadtree, Py_None);

  // Size is normalised before the intake, so the derive steps see either None or a float64 array.
  if (size != Py_None) {
    Ref normalised = normalised_size(size);
    if (!normalised) return -1;
    set_field(self, &RiskFieldObject::size, normalised.get());
  } else {
    set_field(self, &RiskFieldObject::size, Py_None);
  }

  if (!add_inputs(self, input.get(), properties)) return -1;
  if (!call_method(self, "reload_bbox", {})) return -1;

  // Counts the inputs, not the RGJs added: a GeometryCollection of three members counts as one. At
  // zero, both derive steps return early.
  Py_ssize_t n_input = PyObject_Size(input.get());
  if (n_input < 0) return -1;
  // At this point only a centre given by the caller can be set, so this selects the route.
  bool centred = get_field(self, &RiskFieldObject::center_point).get() != Py_None;
  if (!(centred ? derive_size_around_centre(self, n_input) : derive_centre(self, n_input))) return -1;

  if (get_field(self, &RiskFieldObject::minimum_cell_size).get() != Py_None) {
    if (!call_method(self, "_build_quadtree", {})) return -1;
  }
  return 0;
}

// The RGJ for rgj: an RGJ object as it is, a GeoJSON-like dict through the
// class registered for its "type".
Ref new_rgj(PyObject* rgj, PyObject* properties, PyObject* extra) {
  int already;
  if (!is_rgj(rgj, &already)) return Ref();
  if (already) return Ref::borrow(rgj);

  Ref type_key(PyUnicode_FromString("type"));
  if (!type_key) return Ref();
  // A non-dict, or a dict without "type", is rejected with msg::kNotRGJ.
  int has_type = PyDict_Check(rgj) ? PySequence_Contains(rgj, type_key.get()) : 0;
  if (has_type < 0) return Ref();
  if (!has_type) {
    PyErr_SetString(PyExc_ValueError, msg::kNotRGJ);
    return Ref();
  }
  Ref type_name(PyObject_GetItem(rgj, type_key.get()));
  if (!type_name) return Ref();
  Ref registry = global("_RGJ_TYPES");
  if (!registry) return Ref();
  Ref cls = call_method(registry.get(), "get", {type_name.get()});
  if (!cls) return Ref();
  // An unregistered type is reported as msg::kNoRGJClass followed by str(type).
  if (cls.get() == Py_None) {
    Ref text(PyObject_Str(type_name.get()));
    if (text) PyErr_Format(PyExc_ValueError, "%s%U", msg::kNoRGJClass, text.get());
    return Ref();
  }

  Ref kwargs(PyDict_New());
  if (!kwargs) return Ref();
  if (PyDict_SetItemString(kwargs.get(), "properties", properties) < 0) return Ref();
  // Raises the TypeErrors that a Python keyword call would raise. A dict key "properties", or an
  // extra keyword that repeats a dict key, fails with msg::kMultipleValues.
  auto add = [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "function() keywords must be strings");
      return false;
    }
    int present = PyDict_Contains(kwargs.get(), key);
    if (present < 0) return false;
    if (present) {
      PyErr_Format(PyExc_TypeError, msg::kMultipleValues, "function", key);
      return false;
    }
    return PyDict_SetItem(kwargs.get(), key, value) == 0;
  };
  // Items are read once, up front, so the comparisons below cannot disturb an iteration over the
  // dict.
  Ref items(PyDict_Items(rgj));
  if (!items) return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    int is_type = PyObject_RichCompareBool(key, type_key.get(), Py_EQ);
    if (is_type < 0) return Ref();
    if (is_type) continue;
    if (!add(key, PyTuple_GET_ITEM(item, 1))) return Ref();
  }
  if (extra) {
    Ref extra_items(PyDict_Items(extra));
    if (!extra_items) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(extra_items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(extra_items.get(), i);
      if (!add(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1))) return Ref();
    }
  }
  Ref no_args(PyTuple_New(0));
  if (!no_args) return Ref();
  // The class receives keywords only.
  return Ref(PyObject_Call(cls.get(), no_args.get(), kwargs.get()));
}

PyObject* field_new_rgj(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  Ref extra;
  if (!parse_args(kNewRgjSig, args, nargs, kwnames, a, &extra)) return nullptr;
  // The unnamed first parameter means the field itself plays no part in building the RGJ.
  return new_rgj(a[0], or_default(a[1], Py_None), extra.get()).release();
}

}  // namespace

// A truthy reload_bbox reloads the box. The centre is recomputed only when reload_center is set,
// which derive_centre does.
bool refresh_after_add(PyObject* self, PyObject* reload_bbox) {
  int reload = truth(reload_bbox);
  if (reload < 0) return false;
  if (reload && !call_method(self, "reload_bbox", {})) return false;
  if (get_scalar(self, &RiskFieldObject::reload_center)) {
    Ref centre = call_method(self, "__calculate_center_point__", {});
    if (!centre) return false;
    set_field(self, &RiskFieldObject::center_point, centre.get());
  }
  return true;
}

namespace {

// The RGJ is built through self._new_rgj, looked up on the instance, with properties and the extra
// keywords. With a tree, and unless _skip_quad, it is wrapped in a one-RGJ field and merged by
// addField, whose result is returned. Otherwise it is appended, and [index] of the new RGJ is
// returned.
PyObject* field_add_rgj(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* a[4];
  Ref extra;
  if (!parse_args(kAddRgjSig, args, nargs, kwnames, a, &extra)) return nullptr;
  PyObject* const reload_bbox = or_default(a[2], Py_True);
  PyObject* const skip_quad = or_default(a[3], Py_False);

  Ref kwargs(PyDict_New());
  if (!kwargs) return nullptr;
  if (PyDict_SetItemString(kwargs.get(), "properties", or_default(a[1], Py_None)) < 0) return nullptr;
  if (PyDict_Update(kwargs.get(), extra.get()) < 0) return nullptr;
  Ref positional(PyTuple_Pack(1, a[0]));
  if (!positional) return nullptr;
  Ref make = getattr(self, "_new_rgj");
  if (!make) return nullptr;
  Ref rgj(PyObject_Call(make.get(), positional.get(), kwargs.get()));
  if (!rgj) return nullptr;

  int skip = truth(skip_quad);
  if (skip < 0) return nullptr;
  if (!skip && get_field(self, &RiskFieldObject::quadtree).get() != Py_None) {
    Ref single(Py_BuildValue("[O]", rgj.get()));
    if (!single) return nullptr;
    Ref one_field = call(reinterpret_cast<PyObject*>(risk_field_type()), {}, {{"rgjs", single.get()}});
    if (!one_field) return nullptr;
    return call_method(self, "addField", {},
                       {{"new_field", one_field.get()}, {"reload_bbox", reload_bbox}})
        .release();
  }

  Ref rgjs = get_field(self, &RiskFieldObject::rgjs);
  // Raises the AttributeError that calling append on None would raise.
  if (rgjs.get() == Py_None) {
    PyErr_Format(PyExc_AttributeError, msg::kNoneNoAttribute, "append");
    return nullptr;
  }
  // Kept so that a failed refresh can put the box and the centre back.
  Ref old_bbox = get_field(self, &RiskFieldObject::bbox);
  Ref old_centre = get_field(self, &RiskFieldObject::center_point);
  if (PyList_Append(rgjs.get(), rgj.get()) < 0) return nullptr;
  if (!refresh_after_add(self, reload_bbox)) {
    // A failed addition adds nothing: the RGJ leaves again, box and centre
    // are put back; the pending error is kept.
    PyObject* error = PyErr_GetRaisedException();
    Py_ssize_t n = PyList_GET_SIZE(rgjs.get());
    // The last item is removed only while it is still this RGJ. A failure of that removal is
    // cleared so that the refresh error stays the one raised.
    if (n > 0 && PyList_GET_ITEM(rgjs.get(), n - 1) == rgj.get() &&
        PyList_SetSlice(rgjs.get(), n - 1, n, nullptr) < 0)
      PyErr_Clear();
    set_field(self, &RiskFieldObject::bbox, old_bbox.get());
    set_field(self, &RiskFieldObject::center_point, old_centre.get());
    PyErr_SetRaisedException(error);
    return nullptr;
  }

  // Read again, since the refresh may have replaced the list. A field that held 4 RGJs answers
  // [4].
  rgjs = get_field(self, &RiskFieldObject::rgjs);
  Py_ssize_t n = PyObject_Size(rgjs.get());
  if (n < 0) return nullptr;
  return Py_BuildValue("[n]", n - 1);
}

// field_init serves as the type's __init__.
AddSlots slots{{Py_tp_init, reinterpret_cast<void*>(guarded<field_init>)}};

// addRGJ reaches _new_rgj by attribute lookup, so a subclass that replaces _new_rgj changes how
// addRGJ builds RGJs.
AddMethods methods{
    {"_new_rgj", fastcall(guarded<field_new_rgj>), kFastKw,
     signature_doc(kNewRgjSig, doc::kNewRgj)},
    {"addRGJ", fastcall(mutation<field_add_rgj>), kFastKw,
     signature_doc(kAddRgjSig, doc::kAddRgj)},
};

}  // namespace

}  // namespace vesk::ambrel
