// repr(tree): its root square, leaves and the limits it was built with.
#include "native/describe.h"
#include "vesk/field/quadtree/types.h"

namespace vesk::quadtree {

PyObject* tree_repr(PyObject* self) noexcept { return describe("tree", self); }

}  // namespace vesk::quadtree
