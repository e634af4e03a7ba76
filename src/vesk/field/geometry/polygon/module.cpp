// vesk.field.geometry.polygon: PolygonRGJ and MultiPolygonRGJ, their
// instance layout, attributes and module start-up. Rings and repulsion
// vectors live in polygons.cpp, pickling in pickling.cpp.
#define VESK_NUMPY_IMPORT
#include "vesk/field/geometry/polygon/polygon_internal.h"

namespace vesk::polygon {

// pickling.cpp instantiates its methods with this object as a template argument, as fn<ext,
// kPickle>, and the header declares it for the other source files.
geometry::ext::Extension ext;

}  // namespace vesk::polygon

namespace {

using vesk::guarded;
using vesk::Ref;
using vesk::polygon::ext;
namespace ext_ns = vesk::geometry::ext;

// Backs the create slot on the next line and the begin_exec check in exec_module.
vesk::InitGuard guard{"polygon"};

// Defines vesk_module_create for the Py_mod_create slot.
VESK_DEFINE_CREATE(guard)

#define VESK_OWN_FIELD(name, index, doc)                             \
  {name, guarded<ext_ns::ext_get<ext>>, guarded<ext_ns::ext_set<ext>>, PyDoc_STR(doc), \
   reinterpret_cast<void*>(std::uintptr_t{vesk::polygon::index})}

PyGetSetDef polygon_getset[] = {
    VESK_OWN_FIELD("_p1", kP1, "Start of every edge of every ring, float64 (n, 2)."),
    VESK_OWN_FIELD("_v", kV, "Direction of every edge (end minus start), float64 (n, 2)."),
    VESK_OWN_FIELD("_v_dot_v", kVdotV, "Squared length of every edge, 1.0 where it is 0."),
    VESK_OWN_FIELD("_vertices", kVertices, "Every ring's vertices, closed, float64 (k, 2)."),
    VESK_OWN_FIELD("_ring_offsets", kRingOffsets,
                   "Ring r is _vertices[_ring_offsets[r]:_ring_offsets[r + 1]], int64 (R + 1,)."),
    VESK_OWN_FIELD("_polygon_offsets", kPolygonOffsets,
                   "Polygon p is rings _polygon_offsets[p] to _polygon_offsets[p + 1], its outer "
                   "ring first, int64 (P + 1,)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef VESK_OWN_FIELD

// The getset table above names its fields through the OwnField enum, so the indices 0 to 5 follow
// kP1 to kPolygonOffsets and stay below kOwnFields, which is 6. HAVE_GC is why traverse and clear
// are set.
PyType_Slot polygon_slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "PolygonRGJ(coordinates, repulsion=None, properties=None, optional_dim=2, **kwargs)\n--\n\n"
        "An area hazard (a restricted zone, a lake): coordinates are rings, the\n"
        "outer one first, then its holes; rings are closed when they are not.\n"
        "Inside the area (even-odd over the rings) the risk is 1 and the\n"
        "repulsion vector zero; outside, it runs from the nearest point of the\n"
        "boundary under the metric.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<ext_ns::ext_new<ext>>)},
    {Py_tp_init, reinterpret_cast<void*>(guarded<vesk::polygon::polygon_init>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guarded<ext_ns::ext_dealloc<ext>>)},
    {Py_tp_traverse, reinterpret_cast<void*>(guarded<ext_ns::ext_traverse<ext>>)},
    {Py_tp_clear, reinterpret_cast<void*>(guarded<ext_ns::ext_clear<ext>>)},
    {Py_tp_getset, polygon_getset},
    {Py_tp_methods, vesk::polygon::polygon_methods},
    {0, nullptr},
};

// Sizes stay 0 here; the own-field count travels to create_classes separately.
PyType_Spec polygon_spec = {"vesk.field.geometry.polygon.PolygonRGJ", 0, 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                            polygon_slots};

// Docstring only; the multi type adds no methods or fields of its own.
PyType_Slot multi_slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "MultiPolygonRGJ(coordinates, repulsion=None, properties=None, optional_dim=2, "
        "**kwargs)\n--\n\n"
        "Several polygons acting as one hazard: coordinates are polygons, each\n"
        "a list of rings. A point is inside when it is inside any of them.")},
    {0, nullptr},
};

// Collection support and the slots behind it are inherited.
PyType_Spec multi_spec = {"vesk.field.geometry.polygon.MultiPolygonRGJ", 0, 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, multi_slots};

int exec_module(PyObject* module) {
  // Checked first, so a refused start-up neither imports numpy nor builds a class.
  if (!guard.begin_exec()) return -1;
  // The module's PyArray_* calls need the C API imported before any class can be used.
  if (vesk::np::import() < 0) return -1;
  // Passes six own fields and two names per class. From pickling.cpp it also passes __reduce__,
  // __setstate__ and the _unpickle reconstructor, whose 13-field state includes those six fields.
  return ext_ns::create_classes(ext, module, vesk::polygon::kOwnFields, &polygon_spec,
                                {"PolygonRGJ", "Polygon"}, &multi_spec, {"MultiPolygonRGJ", "MultiPolygon"},
                                vesk::polygon::pickle_methods, vesk::polygon::module_functions);
}

// Create runs before exec; the module asks to keep the GIL in free-threaded builds.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(guarded<vesk_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// m_size 0 and no function table here: _unpickle is handed over in exec_module instead.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "polygon",
                          "Polygon risk geometries: one area with holes, or several acting as one.",
                          0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

// Returns only the definition; Python runs the slots afterwards.
PyMODINIT_FUNC PyInit_polygon() { return PyModuleDef_Init(&module_def); }
