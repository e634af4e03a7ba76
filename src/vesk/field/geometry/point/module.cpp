// vesk.field.geometry.point: PointRGJ and MultiPointRGJ, their instance
// layout, attributes and module start-up. Coordinates and repulsion
// vectors live in points.cpp, pickling in pickling.cpp.
#define VESK_NUMPY_IMPORT
#include "vesk/field/geometry/point/point_internal.h"

namespace vesk::point {

// Declared extern in point_internal.h, so points.cpp shares this one object; exec_module hands it
// to create_classes.
geometry::ext::Extension ext;

}  // namespace vesk::point

namespace {

using vesk::guarded;
using vesk::Ref;
using vesk::point::ext;
namespace ext_ns = vesk::geometry::ext;

// Shared by the create slot made on the next line and by the begin_exec check in exec_module.
vesk::InitGuard guard{"point"};

// Defines vesk_module_create, the function the Py_mod_create slot below points at.
VESK_DEFINE_CREATE(guard)

#define VESK_OWN_FIELD(name, index, doc)                                    \
  {name, guarded<ext_ns::ext_get<ext>>, guarded<ext_ns::ext_set<ext>>, PyDoc_STR(doc), \
   reinterpret_cast<void*>(std::uintptr_t{index})}

PyGetSetDef point_getset[] = {
    VESK_OWN_FIELD("_p1", 0, "The vertices, float64 (k, 2): segments of no length start there."),
    VESK_OWN_FIELD("_v", 1, "Zeros, float64 (k, 2): the segments have no direction."),
    VESK_OWN_FIELD("_v_dot_v", 2, "Ones, float64 (k,): a length of 0 reads as 1.0."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef VESK_OWN_FIELD

// Traverse and clear are listed because the spec sets Py_TPFLAGS_HAVE_GC. The getset indices 0 to
// 2 stay below kOwnFields, which is 3.
PyType_Slot point_slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "PointRGJ(coordinates, repulsion=None, properties=None, optional_dim=2, **kwargs)\n--\n\n"
        "A point hazard (a mast, a tower): coordinates are one position (x, y).\n"
        "Its repulsion vector runs from the point to the query point.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<ext_ns::ext_new<ext>>)},
    {Py_tp_init, reinterpret_cast<void*>(guarded<vesk::point::point_init>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guarded<ext_ns::ext_dealloc<ext>>)},
    {Py_tp_traverse, reinterpret_cast<void*>(guarded<ext_ns::ext_traverse<ext>>)},
    {Py_tp_clear, reinterpret_cast<void*>(guarded<ext_ns::ext_clear<ext>>)},
    {Py_tp_getset, point_getset},
    {Py_tp_methods, vesk::point::point_methods},
    {0, nullptr},
};

// Both sizes stay 0 in the spec itself; kOwnFields reaches create_classes alongside it.
PyType_Spec point_spec = {"vesk.field.geometry.point.PointRGJ", 0, 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                          point_slots};

// Docstring only: convert in points.cpp tells a MultiPointRGJ apart with PyObject_TypeCheck
// against ext.multi.
PyType_Slot multi_slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "MultiPointRGJ(coordinates, repulsion=None, properties=None, optional_dim=2, "
        "**kwargs)\n--\n\n"
        "Several points acting as one hazard: coordinates are rows (x, y); the\n"
        "repulsion vector runs from the nearest of them under the metric.")},
    {0, nullptr},
};

// Collection support and the slots behind it are inherited.
PyType_Spec multi_spec = {"vesk.field.geometry.point.MultiPointRGJ", 0, 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, multi_slots};

int exec_module(PyObject* module) {
  // Checked first, so a refused start-up imports nothing and builds no class.
  if (!guard.begin_exec()) return -1;
  // numpy's C API must be ready before create_classes runs and before any PyArray_* call in
  // points.cpp.
  if (vesk::np::import() < 0) return -1;
  // Each spec comes with two names, and the pickling methods and the _unpickle reconstructor go
  // along with them. The call's result becomes the slot's 0 or -1.
  return ext_ns::create_classes(ext, module, vesk::point::kOwnFields, &point_spec,
                                {"PointRGJ", "Point"}, &multi_spec, {"MultiPointRGJ", "MultiPoint"},
                                vesk::point::pickle_methods, vesk::point::module_functions);
}

// Create runs before exec. Py_MOD_GIL_USED keeps the GIL on for this module in free-threaded
// builds.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(guarded<vesk_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// m_size 0 means there is no per-module state. The function table is empty because
// module_functions goes to create_classes in exec_module instead.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "point",
                          "Point risk geometries: one point, or several acting as one.", 0,
                          nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

// Only returns the definition; Python then runs the create and exec slots.
PyMODINIT_FUNC PyInit_point() { return PyModuleDef_Init(&module_def); }
