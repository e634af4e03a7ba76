// Declarations shared by the source files of the base module.
#pragma once

#include "native/args.h"
#include "native/ref.h"
#include "vesk/field/geometry/base/rgj_layout.h"

namespace vesk::geometry {

// The two classes, created once per process by the module's exec slot.
extern PyTypeObject* rgj_type;
extern PyTypeObject* multi_rgj_type;

// Methods and initialiser of RGJGeometry (risk.cpp).
extern PyMethodDef rgj_methods[];
int rgj_init(PyObject* self, PyObject* args, PyObject* kwargs);
// The constructor's parameters, for its parser and the class docstring.
extern const Signature kInitSig;
// repr(rgj), in describe.cpp.
PyObject* rgj_repr(PyObject* self) noexcept;

// Called once the types exist: interned names, the method descriptors the
// fast paths compare against.
int prepare_methods(PyObject* module);

inline RGJGeometryObject* as_rgj(PyObject* o) { return reinterpret_cast<RGJGeometryObject*>(o); }

}  // namespace vesk::geometry
