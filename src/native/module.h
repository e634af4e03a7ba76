// Module start-up shared by every extension module: one initialisation per
// process and interpreter, and lookups in the module's namespace.
#pragma once

#include "native/boundary.h"
#include "native/messages.h"
#include "native/ref.h"

namespace vesk {

// Guards the exec slot of a module: a module may be executed once, in one
// interpreter. Keep one instance per module, at namespace scope.
struct InitGuard {
  const char* module_name;
  int64_t interpreter_id = -1;
  bool executed = false;

  // Py_mod_create-time check; returns false with ImportError set.
  bool check_interpreter() {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return false;
    if (interpreter_id == -1) {
      interpreter_id = current;
    } else if (interpreter_id != current) {
      PyErr_SetString(PyExc_ImportError, msg::kInterpreterChange);
      return false;
    }
    return true;
  }

  // Py_mod_exec-time check; returns false with RuntimeError set.
  bool begin_exec() {
    if (executed) {
      PyErr_Format(PyExc_RuntimeError, msg::kReinitialised, module_name);
      return false;
    }
    executed = true;
    return true;
  }
};

// A Py_mod_create slot that checks the interpreter and then creates the
// module as the default machinery would.
#define VESK_DEFINE_CREATE(guard)                                                     \
  static PyObject* vesk_module_create(PyObject* spec, PyModuleDef* def) {             \
    if (!(guard).check_interpreter()) return nullptr;                                 \
    vesk::Ref name(PyObject_GetAttrString(spec, "name"));                             \
    if (!name) return nullptr;                                                        \
    PyObject* m = PyModule_NewObject(name.get());                                     \
    if (m == nullptr) return nullptr;                                                 \
    if (def->m_doc && PyModule_SetDocString(m, def->m_doc) < 0) {                     \
      Py_DECREF(m);                                                                   \
      return nullptr;                                                                 \
    }                                                                                 \
    return m;                                                                         \
  }

// name looked up in a namespace dict, then in the builtins; NameError when
// neither has it. Names the package defines as dynamic go through here at
// each use.
inline Ref lookup_global(PyObject* globals, const char* name) {
  PyObject* found = nullptr;
  if (PyDict_GetItemStringRef(globals, name, &found) < 0) return Ref();
  if (found) return Ref(found);
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins && PyDict_GetItemStringRef(builtins, name, &found) < 0) return Ref();
  if (found) return Ref(found);
  Ref text(PyUnicode_FromString(name));
  if (text) PyErr_Format(PyExc_NameError, msg::kNameNotDefined, text.get());
  return Ref();
}

// `from module import name`: an attribute of the module, or else its
// submodule of that name; the interpreter's error when neither exists.
inline Ref import_from(const char* module, const char* name) {
  Ref mod(PyImport_ImportModule(module));
  if (!mod) return Ref();
  Ref value(PyObject_GetAttrString(mod.get(), name));
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  Ref full(PyUnicode_FromFormat("%s.%s", module, name));
  if (!full) return Ref();
  value = Ref(PyImport_Import(full.get()));
  if (value || !PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return value;
  PyErr_Clear();
  Ref text(PyUnicode_FromString(name));
  if (text) PyErr_Format(PyExc_ImportError, msg::kCannotImportName, text.get());
  return Ref();
}

// The object a pickle reconstructor fills: cls.__new__(type) without the
// initialiser, for type cls or a subclass of it. The result is checked too:
// a replaced __new__ may return anything, and the state is written into
// cls's instance layout.
inline Ref new_for_reconstruct(PyTypeObject* cls, PyObject* type) {
  // In the interpreter's words for cls.__new__(type).
  if (!PyType_Check(type)) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", cls->tp_name,
                 Py_TYPE(type)->tp_name);
    return Ref();
  }
  if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), cls)) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", cls->tp_name,
                 reinterpret_cast<PyTypeObject*>(type)->tp_name,
                 reinterpret_cast<PyTypeObject*>(type)->tp_name, cls->tp_name);
    return Ref();
  }
  Ref obj = call_method(reinterpret_cast<PyObject*>(cls), "__new__", {type});
  if (obj && !PyObject_TypeCheck(obj.get(), cls)) {
    PyErr_Format(PyExc_TypeError, "%.200s.__new__ returned %.200s, not a %.200s", cls->tp_name,
                 Py_TYPE(obj.get())->tp_name, cls->tp_name);
    return Ref();
  }
  return obj;
}

// warnings.warn(text) with the default category, through the module's own
// `warnings` global. Returns false when the warning was turned into an error.
inline bool warn(PyObject* globals, const char* text) {
  Ref warnings = lookup_global(globals, "warnings");
  if (!warnings) return false;
  Ref message(PyUnicode_FromString(text));
  if (!message) return false;
  return static_cast<bool>(call_method(warnings.get(), "warn", {message.get()}));
}

inline bool warn_object(PyObject* globals, PyObject* message) {
  Ref warnings = lookup_global(globals, "warnings");
  if (!warnings) return false;
  return static_cast<bool>(call_method(warnings.get(), "warn", {message}));
}

}  // namespace vesk
