// Switching the field's quadtree on, rebuilding it and switching it off. The
// field never interprets the cell-size limits; the tree does.
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field.h"
#include "vesk/field/ambrel/field_lock.h"

namespace vesk::ambrel {

namespace {

// Exact floats are read directly, anything else through float conversion.
bool to_double(PyObject* value, double* out) {
  // An exact float is read directly. Subclasses and other numbers go through PyFloat_AsDouble,
  // which may call the object's own conversion.
  if (PyFloat_CheckExact(value)) {
    *out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  *out = PyFloat_AsDouble(value);
  // -1.0 is also a valid result, so only a pending exception marks failure. Passing -1.0 returns
  // true with *out == -1.0.
  return !(*out == -1.0 && PyErr_Occurred());
}

// Rebuilds the tree from the settings stored on the field and constructs QuadTree(self, ...) with
// build_tree=True. On any failure it returns before the quadtree field is touched, so the previous
// tree stays.
PyObject* build_quadtree(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("_build_quadtree", nargs, kwnames)) return nullptr;
  Ref quadtree_class = global("QuadTree");
  if (!quadtree_class) return nullptr;
  Ref minimum = get_field(self, &RiskFieldObject::minimum_cell_size);
  Ref maximum = get_field(self, &RiskFieldObject::maximum_cell_size);
  // Risk_epsilon and conservative_tol are stored as C doubles and must become Python objects again
  // for the keyword call.
  Ref risk_epsilon = from_double(get_scalar(self, &RiskFieldObject::risk_epsilon));
  if (!risk_epsilon) return nullptr;
  Ref conservative_tol = from_double(get_scalar(self, &RiskFieldObject::conservative_tol));
  if (!conservative_tol) return nullptr;
  // The flag is stored as an int, and any nonzero value is passed as True.
  PyObject* conservative = get_scalar(self, &RiskFieldObject::conservative) ? Py_True : Py_False;
  Ref tree = call(quadtree_class.get(), {self},
                  {{"minimum_length_limit", minimum.get()},
                   {"maximum_length_limit", maximum.get()},
                   {"risk_epsilon", risk_epsilon.get()},
                   {"conservative_tol", conservative_tol.get()},
                   {"conservative", conservative},
                   {"build_tree", Py_True}});
  if (!tree) return nullptr;
  // The field is assigned only after construction succeeded.
  set_field(self, &RiskFieldObject::quadtree, tree.get());
  return new_none();
}

// The default strings only feed the generated signature text. enable_quadtree applies the real
// defaults itself.
const Signature kEnableSig{"enable_quadtree",
    {"minimum_cell_size", "maximum_cell_size", "risk_epsilon", "conservative_tol", "conservative"}, 0, -1, false, {"...", "1e309", "0.01", "0.05", "False"}};

// Stores all five settings first, then builds through the method reached on the instance. A
// failing build leaves the new settings stored with no new tree.
PyObject* enable_quadtree(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!parse_args(kEnableSig, args, nargs, kwnames, a)) return nullptr;
  // An omitted minimum_cell_size is stored as Ellipsis and left for the tree to read.
  set_field(self, &RiskFieldObject::minimum_cell_size, or_default(a[0], Py_Ellipsis));
  set_field(self, &RiskFieldObject::maximum_cell_size, or_default(a[1], default_maximum_cell_size()));
  double risk_epsilon = 0.01;
  // Omitted values keep 0.01 and 0.05, matching the signature text. A bad value returns after the
  // cell sizes are already stored.
  if (a[2] != nullptr && !to_double(a[2], &risk_epsilon)) return nullptr;
  set_scalar(self, &RiskFieldObject::risk_epsilon, risk_epsilon);
  double conservative_tol = 0.05;
  if (a[3] != nullptr && !to_double(a[3], &conservative_tol)) return nullptr;
  set_scalar(self, &RiskFieldObject::conservative_tol, conservative_tol);
  int conservative = 0;
  if (a[4] != nullptr) {
    // Uses the truth value of any object; -1 means an exception is set.
    conservative = PyObject_IsTrue(a[4]);
    if (conservative < 0) return nullptr;
  }
  set_scalar(self, &RiskFieldObject::conservative, conservative);
  // Looked up by name, so an override of _build_quadtree runs instead of build_quadtree.
  Ref built = call_method(self, "_build_quadtree", {});
  if (!built) return nullptr;
  return new_none();
}

// Clears only minimum_cell_size and the tree. The maximum and the scalar settings keep their last
// values for a later enable.
PyObject* disable_quadtree(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("disable_quadtree", nargs, kwnames)) return nullptr;
  set_field(self, &RiskFieldObject::minimum_cell_size, Py_None);
  set_field(self, &RiskFieldObject::quadtree, Py_None);
  return new_none();
}

AddMethods methods{
    {"_build_quadtree", fastcall(mutation<build_quadtree>), kFastKw,
     signature_doc(Signature{"_build_quadtree", {}}, doc::kBuildQuadtree)},
    {"enable_quadtree", fastcall(mutation<enable_quadtree>), kFastKw,
     signature_doc(kEnableSig, doc::kEnableQuadtree)},
    {"disable_quadtree", fastcall(mutation<disable_quadtree>), kFastKw,
     signature_doc(Signature{"disable_quadtree", {}}, doc::kDisableQuadtree)},
};

}  // namespace

// Used where the tree must follow the field while an error may already be pending. The caller's
// exception state is the same on return, whether the rebuild worked or not.
void rebuild_or_drop_tree(PyObject* self) {
  // Takes any pending exception aside, so that the rebuild runs with none set.
  PyObject* error = PyErr_GetRaisedException();
  if (!call_method(self, "_build_quadtree", {})) {
    // A failed rebuild is not reported. It drops the tree instead.
    PyErr_Clear();
    set_field(self, &RiskFieldObject::quadtree, Py_None);
  }
  // Puts the saved exception back. When none was pending, this leaves none set.
  PyErr_SetRaisedException(error);
}

}  // namespace vesk::ambrel
