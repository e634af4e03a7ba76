// repr(rgj): its type, size, extent, repulsion and properties.
#include "native/describe.h"
#include "vesk/field/geometry/base/base_internal.h"

namespace vesk::geometry {

PyObject* rgj_repr(PyObject* self) noexcept { return describe("geometry", self); }

}  // namespace vesk::geometry
