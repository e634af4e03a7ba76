// Small interpreter operations the field's methods share: truth values,
// calls with a keyword dict, builtins, tuple unpacking and numpy constants.
#pragma once

#include "vesk/field/ambrel/field.h"

#include <vector>

namespace vesk::ambrel {

// The truth value of obj: 1, 0, or -1 with an exception set.
inline int truth(PyObject* obj) { return PyObject_IsTrue(obj); }

// The interpreter's builtin of that name (max, zip...).
inline Ref builtin(const char* name) {
  PyObject* found = nullptr;
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins == nullptr || PyDict_GetItemStringRef(builtins, name, &found) < 0) return Ref();
  if (found == nullptr) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return Ref(found);
}

// a, b = pair, with the interpreter's messages for the wrong count.
inline bool unpack2(PyObject* pair, Ref& first, Ref& second) {
  Ref it(PyObject_GetIter(pair));
  if (!it) return false;
  first = Ref(PyIter_Next(it.get()));
  if (!first) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, msg::kNeedMoreToUnpack, Py_ssize_t{0}, "s");
    return false;
  }
  second = Ref(PyIter_Next(it.get()));
  if (!second) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, msg::kNeedMoreToUnpack, Py_ssize_t{1}, "");
    return false;
  }
  Ref extra(PyIter_Next(it.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, msg::kTooManyToUnpack, Py_ssize_t{2});
    return false;
  }
  return !PyErr_Occurred();
}

// np.array([[None, None], [None, None]]): the box of a field without RGJs.
inline Ref empty_bbox() {
  Ref np = global("np");
  if (!np) return Ref();
  Ref rows(Py_BuildValue("[[OO][OO]]", Py_None, Py_None, Py_None, Py_None));
  if (!rows) return Ref();
  return call_method(np.get(), "array", {rows.get()});
}

// np.array([m, m], dtype=float): a square size.
inline Ref square_size(PyObject* m) {
  Ref np = global("np");
  if (!np) return Ref();
  Ref pair(Py_BuildValue("[OO]", m, m));
  if (!pair) return Ref();
  return call_method(np.get(), "array", {pair.get()},
                     {{"dtype", reinterpret_cast<PyObject*>(&PyFloat_Type)}});
}

// The larger entry of an (width, height) pair, by the builtin max.
inline Ref larger_entry(PyObject* pair) {
  Ref max = builtin("max");
  if (!max) return Ref();
  return call(max.get(), {pair});
}

}  // namespace vesk::ambrel
