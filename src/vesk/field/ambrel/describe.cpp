// repr(field): its hazards by type, where it lies, and its tree.
#include "native/describe.h"
#include "vesk/field/ambrel/pyops.h"

namespace vesk::ambrel {

namespace {

PyObject* field_repr(PyObject* self) noexcept { return describe("field", self); }

AddSlots slots{
    {Py_tp_repr, reinterpret_cast<void*>(guarded<field_repr>)},
};

}  // namespace

}  // namespace vesk::ambrel
