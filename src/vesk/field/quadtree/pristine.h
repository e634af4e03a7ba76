// The native tree edits (graft, prune) stand in for walks through the node
// and tree attributes; they may run only while those attributes are what the
// module made them. These helpers remember the class attributes at start-up
// and tell whether any was replaced since.
#pragma once

#include "vesk/field/quadtree/types.h"

#include <span>

namespace vesk::quadtree {

struct ClassAttribute {
  PyTypeObject** type;
  const char* name;
  PyObject* value;  // as the module made it; filled by remember_class_attributes
};

// For the module's exec slot, after both types exist; also keeps copies of
// QuadNode's child and neighbour maps.
bool remember_class_attributes(std::span<ClassAttribute> attributes);

// 1 when every attribute is still the one remembered and the two maps hold
// what they held, 0 otherwise, -1 on error.
int class_attributes_unchanged(std::span<const ClassAttribute> attributes);

}  // namespace vesk::quadtree
