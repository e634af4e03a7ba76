// repr for the package's native types, formatted by one Python function each
// in vesk._describe, so every type reads alike and the wording lives in one place.
#pragma once

#include "native/ref.h"

namespace vesk {

// vesk._describe.<function>(self); "..." for an object already being shown.
inline PyObject* describe(const char* function, PyObject* self) noexcept {
  int busy = Py_ReprEnter(self);
  if (busy != 0) return busy > 0 ? PyUnicode_FromString("...") : nullptr;
  Ref module(PyImport_ImportModule("vesk._describe"));
  Ref text = module ? Ref(PyObject_CallMethod(module.get(), function, "O", self)) : Ref();
  Py_ReprLeave(self);
  return text.release();
}

}  // namespace vesk
