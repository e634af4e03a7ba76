// Module start-up: the imports the field binds, numpy's C API, and the
// RiskField type assembled from what each concern file registered.
#define VESK_NUMPY_IMPORT
#include "native/numpy.h"
#include "vesk/field/ambrel/docs.h"
#include "vesk/field/ambrel/field.h"
#include "vesk/field/ambrel/tree_walk.h"

namespace vesk::ambrel {

namespace {

// Shared by the create slot defined just below and by exec_module, which stops at
// guard.begin_exec() before any of the globals that follow are set.
InitGuard guard{"ambrel"};
// Borrowed from the module in exec_module and handed out by module_globals(); it stays valid
// because exec_module keeps an extra reference to the module.
PyObject* globals_dict = nullptr;
// Set once by create_type. risk_field_type() returns null until then, so nothing may call it
// before exec_module has run.
PyTypeObject* field_type = nullptr;
// numpy.inf read once at import and held as a strong reference; default_maximum_cell_size returns
// this object.
PyObject* inf_at_import = nullptr;
// A reference kept apart from the module's "np" entry, so rebinding np in the namespace later does
// not change what numpy_imported() returns.
PyObject* numpy_at_import = nullptr;

VESK_DEFINE_CREATE(guard)

PyObject* field_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  RiskFieldObject* f = as_field(self);
  // Every object slot starts as a new reference to None rather than null. traverse, clear and
  // dealloc list the same eight slots, so a new object member has to be added to all four lists.
  for (PyObject** slot : {&f->rgjs, &f->center_point, &f->size, &f->bbox, &f->extra_info,
                          &f->quadtree, &f->minimum_cell_size, &f->maximum_cell_size}) {
    *slot = Py_NewRef(Py_None);
  }
  // The scalar members start at zero and false until __init__ or __setstate__ sets them.
  f->risk_epsilon = 0.0;
  f->conservative_tol = 0.0;
  f->conservative = 0;
  f->reload_center = 0;
  f->rgj_idx = 0;
  return self;
}

int field_traverse(PyObject* self, visitproc visit, void* arg) {
  RiskFieldObject* f = as_field(self);
  // Instances of a heap type hold a reference to that type, so traverse has to visit it for the
  // collector to see the cycle.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->rgjs);
  Py_VISIT(f->center_point);
  Py_VISIT(f->size);
  Py_VISIT(f->bbox);
  Py_VISIT(f->extra_info);
  Py_VISIT(f->quadtree);
  Py_VISIT(f->minimum_cell_size);
  Py_VISIT(f->maximum_cell_size);
  return 0;
}

int field_clear(PyObject* self) {
  RiskFieldObject* f = as_field(self);
  for (PyObject** slot : {&f->rgjs, &f->center_point, &f->size, &f->bbox, &f->extra_info,
                          &f->quadtree, &f->minimum_cell_size, &f->maximum_cell_size}) {
    // Clearing leaves None in each slot, as field_new does, so code that reads a cleared field
    // still finds objects.
    set_slot(*slot, Py_None);
  }
  return 0;
}

// Long chains (through extra_info, say) are freed through the trashcan,
// not by recursion as deep as the chain.
void field_dealloc(PyObject* self) noexcept {
  // The type is read before tp_free and released only after it, because the instance's reference
  // is what keeps the type alive.
  PyTypeObject* type = Py_TYPE(self);
  // Untracking first keeps the collector from visiting an object whose slots are being torn down.
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, field_dealloc)
  RiskFieldObject* f = as_field(self);
  for (PyObject** slot : {&f->rgjs, &f->center_point, &f->size, &f->bbox, &f->extra_info,
                          &f->quadtree, &f->minimum_cell_size, &f->maximum_cell_size}) {
    Py_CLEAR(*slot);
  }
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// `import a.b.c` binds the top package; `from a.b import c` binds c. The
// field needs these names in its namespace, in this order.
int bind_imports(PyObject* module) {
  PyObject* g = PyModule_GetDict(module);
  Ref warnings(PyImport_ImportModule("warnings"));
  if (!warnings || PyDict_SetItemString(g, "warnings", warnings.get()) < 0) return -1;
  Ref iterable = import_from("collections.abc", "Iterable");
  if (!iterable || PyDict_SetItemString(g, "Iterable", iterable.get()) < 0) return -1;
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy || PyDict_SetItemString(g, "np", numpy.get()) < 0) return -1;
  // A second, strong reference; the dict entry alone could be replaced.
  numpy_at_import = Py_NewRef(numpy.get());
  Ref fn = import_from("vesk", "fn");
  if (!fn || PyDict_SetItemString(g, "fn", fn.get()) < 0) return -1;
  for (const char* name : {"RGJGeometry", "_RGJ_TYPES"}) {
    Ref value = import_from("vesk.field.geometry", name);
    if (!value || PyDict_SetItemString(g, name, value.get()) < 0) return -1;
  }
  for (const char* name : {"QuadTree", "QuadNode"}) {
    Ref value = import_from("vesk.field.quadtree", name);
    if (!value || PyDict_SetItemString(g, name, value.get()) < 0) return -1;
  }
  // Loads numpy's C API; fill_state and create_type run only after this succeeds.
  if (np::import() < 0) return -1;
  inf_at_import = PyObject_GetAttrString(numpy.get(), "inf");
  return inf_at_import ? 0 : -1;
}

ModuleState state_{};

// Every name is kept with a strong reference: interned strings are not
// immortal on every interpreter version.
int fill_state() {
  struct {
    PyObject** slot;
    const char* text;
  } names[] = {{&state_.rgj_idx, "rgj_idx"},
               {&state_.eval, "eval"},
               {&state_.squared_dist, "squared_dist"},
               {&state_.in_bbox, "in_bbox"},
               {&state_.find_quads_chain, "find_quads_chain"},
               {&state_.group_points, "_RiskField__group_points_by_quads_with_rgjs"}};
  for (auto& n : names) {
    *n.slot = PyUnicode_InternFromString(n.text);
    if (*n.slot == nullptr) return -1;
  }
  // Tuples of keyword names built once and kept in the module state so calls need not rebuild them
  // each time.
  state_.kw_scaled_inverted = Py_BuildValue("(ss)", "scaled", "inverted");
  if (state_.kw_scaled_inverted == nullptr) return -1;
  state_.kw_min_dist_select = Py_BuildValue("(s)", "min_dist_select");
  if (state_.kw_min_dist_select == nullptr) return -1;
  state_.rgj_api = geometry::import_rgj_capi();
  if (state_.rgj_api == nullptr) return -1;
  // A null return from either capsule import ends exec with the import's error.
  state_.quadtree_api = vesk_quadtree_import_api();
  if (state_.quadtree_api == nullptr) return -1;
  return tree::intern_names() ? 0 : -1;
}

int create_type(PyObject* module) {
  // The all-null terminators go after every registration. The AddMethods and AddModuleFunctions
  // objects in the other files are namespace-scope objects, built before the module is
  // initialised.
  method_registry().push_back({nullptr, nullptr, 0, nullptr});
  getset_registry().push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  std::vector<PyType_Slot> slots = {
      {Py_tp_new, reinterpret_cast<void*>(guarded<field_new>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(guarded<field_dealloc>)},
      {Py_tp_traverse, reinterpret_cast<void*>(guarded<field_traverse>)},
      {Py_tp_clear, reinterpret_cast<void*>(guarded<field_clear>)},
      {Py_tp_doc, const_cast<char*>(signature_doc(kInitSig, doc::kRiskField, nullptr, "RiskField"))},
      {Py_tp_methods, method_registry().data()},
      {Py_tp_getset, getset_registry().data()},
  };
  // Slots registered by other files follow the defaults listed above.
  slots.insert(slots.end(), slot_registry().begin(), slot_registry().end());
  slots.push_back({0, nullptr});
  // BASETYPE allows subclassing, which is why field_reduce looks for an instance __dict__. HAVE_GC
  // matches the traverse and clear slots.
  PyType_Spec spec = {"vesk.field.ambrel.RiskField", sizeof(RiskFieldObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots.data()};
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
  if (type == nullptr) return -1;
  field_type = reinterpret_cast<PyTypeObject*>(type);
  // AddObjectRef takes its own reference; field_type keeps the one from creation.
  return PyModule_AddObjectRef(module, "RiskField", type);
}

int add_module_functions(PyObject* module) {
  module_function_registry().push_back({nullptr, nullptr, 0, nullptr});
  return PyModule_AddFunctions(module, module_function_registry().data());
}

int exec_module(PyObject* module) {
  if (!guard.begin_exec()) return -1;
  globals_dict = PyModule_GetDict(module);
  Py_INCREF(module);  // the namespace outlives any attempt to drop the module
  if (bind_imports(module) < 0) return -1;
  if (fill_state() < 0) return -1;
  if (create_type(module) < 0) return -1;
  return add_module_functions(module);
}

// Py_MOD_GIL_USED declares that this module expects the GIL even on free-threaded builds.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(guarded<vesk_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "ambrel", "Risk fields over RGJ geometries.", 0,
                          nullptr, module_slots, nullptr, nullptr, nullptr};

}  // namespace

PyObject* module_globals() { return globals_dict; }
const ModuleState& module_state() { return state_; }
PyTypeObject* risk_field_type() { return field_type; }
PyObject* numpy_imported() { return numpy_at_import; }

PyObject* default_maximum_cell_size() { return inf_at_import; }

// Function-local statics are constructed on first use. Registrars in other files can therefore
// append to these vectors whatever order static initialisation runs in.
std::vector<PyMethodDef>& method_registry() {
  static std::vector<PyMethodDef> defs;
  return defs;
}
std::vector<PyGetSetDef>& getset_registry() {
  static std::vector<PyGetSetDef> defs;
  return defs;
}
std::vector<PyType_Slot>& slot_registry() {
  static std::vector<PyType_Slot> defs;
  return defs;
}
std::vector<PyMethodDef>& module_function_registry() {
  static std::vector<PyMethodDef> defs;
  return defs;
}

// atleast_2d turns a single point into one row and astype(float) gives float64; for example [3, 4]
// becomes [[3., 4.]].
Ref to_point_array(PyObject* points) {
  Ref np = global("np");
  if (!np) return Ref();
  Ref two_d = call_method(np.get(), "atleast_2d", {points});
  if (!two_d) return Ref();
  Ref float_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
  return call_method(two_d.get(), "astype", {float_type.get()});
}

}  // namespace vesk::ambrel

// Multi-phase initialisation: the create and exec slots above do the work when the module is
// imported.
PyMODINIT_FUNC PyInit_ambrel() { return PyModuleDef_Init(&vesk::ambrel::module_def); }
