// Initialiser and risk methods of RGJGeometry.
#include "native/numpy.h"
#include "vesk/field/geometry/base/base_internal.h"

namespace vesk::geometry {

int rgj_init(PyObject*, PyObject*, PyObject*) { return 0; }

PyMethodDef rgj_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

int prepare_methods(PyObject*) { return 0; }

}  // namespace vesk::geometry
