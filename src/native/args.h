// Argument parsing for METH_FASTCALL | METH_KEYWORDS methods, with the
// interpreter's standard wording for wrong counts and unknown keywords.
#pragma once

#include "native/boundary.h"
#include "native/messages.h"
#include "native/ref.h"

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace vesk {

// Describes one signature: parameter names in order, how many of the leading
// ones are required, and how many may be given by position (-1: all).
struct Signature {
  const char* fname;
  std::initializer_list<const char*> names;
  Py_ssize_t required = 0;
  Py_ssize_t max_positional = -1;
  // Unknown keywords go into a new dict instead of raising (for **kwargs).
  bool collect_extra = false;
  // How help() shows the default of each optional parameter, in order after
  // the required ones ("None", "2", "True"); a missing entry shows as "...".
  std::initializer_list<const char*> defaults = {};
};

// The docstring of a method with the signature header inspect and help()
// read: "name($self, /, points, filted_idx=None, max_depth=2)\n--\n\n" +
// body. `self` is "$self" for methods, "$module" for module functions, or
// nullptr for a class's own docstring, which `name` (the class's) then
// heads with its constructor's parameters. The text lives as long as the
// module; call it while the method table is built.
inline const char* signature_doc(const Signature& sig, const char* body,
                                 const char* self = "$self", const char* name = nullptr) {
  static std::deque<std::string> docs;  // stable addresses, one per method
  const Py_ssize_t nparams = static_cast<Py_ssize_t>(sig.names.size());
  const Py_ssize_t max_pos = sig.max_positional < 0 ? nparams : sig.max_positional;
  std::string text = name ? name : sig.fname;
  text += '(';
  const char* sep = "";
  if (self) {
    text += self;
    text += ", /";
    sep = ", ";
  }
  Py_ssize_t i = 0;
  auto dflt = sig.defaults.begin();
  for (const char* param : sig.names) {
    text += sep;
    sep = ", ";
    if (i == max_pos) text += "*, ";
    text += param;
    if (i >= sig.required) {
      text += '=';
      text += dflt != sig.defaults.end() ? *dflt++ : "...";
    }
    ++i;
  }
  if (sig.collect_extra) text += std::string(sep) + "**kwargs";
  text += ")\n--\n\n";
  text += body;
  docs.push_back(std::move(text));
  return docs.back().c_str();
}

inline void raise_arg_count(const char* fname, Py_ssize_t min, Py_ssize_t max, Py_ssize_t given) {
  const char* how;
  Py_ssize_t expected;
  if (given < min) {
    expected = min;
    how = "at least";
  } else {
    expected = max;
    how = "at most";
  }
  if (min == max) how = "exactly";
  PyErr_Format(PyExc_TypeError, msg::kArgCount, fname, how, expected, expected == 1 ? "" : "s",
               given);
}

// Fills out[i] with a borrowed reference for every given parameter and
// nullptr for the others. Returns false with an exception set. With
// collect_extra, *extra receives a new dict (possibly empty) of the keywords
// that name no parameter, in call order.
inline bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** out, Ref* extra = nullptr) {
  const Py_ssize_t nparams = static_cast<Py_ssize_t>(sig.names.size());
  const Py_ssize_t max_pos = sig.max_positional < 0 ? nparams : sig.max_positional;
  for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = nullptr;
  if (nargs > max_pos) {
    raise_arg_count(sig.fname, sig.required < max_pos ? sig.required : max_pos, max_pos, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  if (sig.collect_extra) {
    *extra = Ref(PyDict_New());
    if (!*extra) return false;
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.fname);
      return false;
    }
    Py_ssize_t slot = -1;
    Py_ssize_t i = 0;
    for (const char* name : sig.names) {
      if (PyUnicode_EqualToUTF8(key, name)) {
        slot = i;
        break;
      }
      ++i;
    }
    if (slot < 0) {
      if (sig.collect_extra) {
        if (PyDict_SetItem(extra->get(), key, value) < 0) return false;
        continue;
      }
      PyErr_Format(PyExc_TypeError, msg::kUnexpectedKeyword, sig.fname, key);
      return false;
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, msg::kMultipleValues, sig.fname, key);
      return false;
    }
    out[slot] = value;
  }
  for (Py_ssize_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      raise_arg_count(sig.fname, sig.required, max_pos, nargs);
      return false;
    }
  }
  return true;
}

// The same for slots that receive an args tuple and a kwargs dict (tp_init),
// so constructors share the wording of every other method.
inline bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs,
                             PyObject** out, Ref* extra = nullptr) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> stack;
  stack.reserve(static_cast<size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (nkw != 0) {
    kwnames = Ref(PyTuple_New(nkw));
    if (!kwnames) return false;
    // The caller's kwargs dict keeps the values alive while the stack borrows them.
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value) && i < nkw) {
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
      stack.push_back(value);
    }
  }
  return parse_args(sig, stack.data(), nargs, kwnames.get(), out, extra);
}

// For methods that take no argument at all.
inline bool parse_no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0) {
    raise_arg_count(fname, 0, 0, nargs);
    return false;
  }
  if (kwnames && PyTuple_GET_SIZE(kwnames) != 0) {
    PyErr_Format(PyExc_TypeError, msg::kUnexpectedKeyword, fname, PyTuple_GET_ITEM(kwnames, 0));
    return false;
  }
  return true;
}

// The value of an optional parameter, or the default when it was not given.
inline PyObject* or_default(PyObject* given, PyObject* fallback) {
  return given ? given : fallback;
}

}  // namespace vesk
