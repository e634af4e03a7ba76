// vesk.field.geometry.linestring: LineStringRGJ and MultiLineStringRGJ, their
// instance layout, attributes, collection support and module start-up. The
// segment model and repulsion vectors live in segments.cpp, pickling in
// pickling.cpp.
#define VESK_NUMPY_IMPORT
#include "native/messages.h"
#include "native/module.h"
#include "native/numpy.h"
#include "vesk/field/geometry/linestring/linestring_internal.h"

#include <cstdint>

namespace vesk::linestring {

// The one module state, filled in by exec_module; the geometry modules read the bound types,
// layout offset and namespace from here.
State state;

// Reads the segment count under the object's lock, like read_slot does for the object fields, so
// it is read whole in the free-threaded build.
Py_ssize_t read_lines_n(PyObject* self) {
  Py_ssize_t n;
  Py_BEGIN_CRITICAL_SECTION(self);
  n = fields_of(self)->lines_n;
  Py_END_CRITICAL_SECTION();
  return n;
}

// Stores the segment count under the same lock that read_lines_n takes.
void write_lines_n(PyObject* self, Py_ssize_t value) {
  Py_BEGIN_CRITICAL_SECTION(self);
  fields_of(self)->lines_n = value;
  Py_END_CRITICAL_SECTION();
}

}  // namespace vesk::linestring

namespace {

using vesk::guarded;
using vesk::Ref;
using vesk::linestring::fields_of;
using vesk::linestring::SegmentFields;
using vesk::linestring::state;

// exec_module calls begin_exec on this guard before doing anything else.
vesk::InitGuard guard{"linestring"};

VESK_DEFINE_CREATE(guard)

constexpr std::size_t kObjectFields = 4;

// The base's own deallocation, traversal and clearing. A heap type that does
// not define one gets the interpreter's generic version, which starts over
// from the instance's type and would come back here; those are skipped.
struct BaseSlots {
  // Each entry stays null until find_base_slots picks the nearest base that defines its own
  // version; traverse and clear may stay null.
  destructor dealloc = nullptr;
  traverseproc traverse = nullptr;
  inquiry clear = nullptr;
} base_slots;

// Builds an empty class with type("_generic_slots_probe", (), {}), whose slots are the
// interpreter's generic ones, then walks from MultiRGJGeometry up through tp_base. The first type
// whose slot differs from the generic one wins for each kind. For example, if MultiRGJGeometry
// were a Python subclass of a native type, its generic slots would be passed over and the native
// type's slots taken. Only a missing deallocator is an error, because line_dealloc must hand the
// memory back to a base.
bool find_base_slots() {
  // A class made the way a class statement makes it shows the generic slots.
  Ref namespace_dict(PyDict_New());
  if (!namespace_dict) return false;
  Ref probe(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                  "_generic_slots_probe", namespace_dict.get()));
  if (!probe) return false;
  auto* generic = reinterpret_cast<PyTypeObject*>(probe.get());
  // The walk goes nearest base first, so a slot set once is never replaced by one further up; a
  // null slot leaves the entry unset, so later bases are still looked at.
  for (PyTypeObject* t = state.multi_rgj_type; t != nullptr; t = t->tp_base) {
    if (!base_slots.dealloc && t->tp_dealloc != generic->tp_dealloc) base_slots.dealloc = t->tp_dealloc;
    if (!base_slots.traverse && t->tp_traverse != generic->tp_traverse)
      base_slots.traverse = t->tp_traverse;
    if (!base_slots.clear && t->tp_clear != generic->tp_clear) base_slots.clear = t->tp_clear;
  }
  if (base_slots.dealloc == nullptr) {
    PyErr_SetString(PyExc_TypeError, "vesk.field.geometry.base.MultiRGJGeometry has no deallocator");
    return false;
  }
  return true;
}

// Maps indices 0 to 3 to the object fields of the segment model. The getset closures below use the
// same order. lines_n is left out because it holds no reference.
void object_slots(PyObject* self, PyObject** out[kObjectFields]) {
  SegmentFields* f = fields_of(self);
  out[0] = &f->points_in_line_pair;
  out[1] = &f->p1;
  out[2] = &f->v;
  out[3] = &f->v_dot_v;
}

// The base allocates (with the same arguments) and fills its own fields.
PyObject* line_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // type is passed through unchanged, so the allocation uses the subclass's basicsize, which
  // includes the segment model. The object fields are set to None before returning, so no getter,
  // traverse or dealloc ever sees a null field. MultiLineStringRGJ inherits this constructor.
  PyObject* self = state.multi_rgj_type->tp_new(type, args, kwargs);
  if (self == nullptr) return nullptr;
  PyObject** slots[kObjectFields];
  object_slots(self, slots);
  for (PyObject** s : slots) *s = Py_NewRef(Py_None);
  fields_of(self)->lines_n = 0;
  return self;
}

// The base's traverse covers its own fields; when there is none, the heap type is visited here,
// since each instance holds a reference to it.
int line_traverse(PyObject* self, visitproc visit, void* arg) {
  if (base_slots.traverse) {
    const int r = base_slots.traverse(self, visit, arg);
    if (r != 0) return r;
  } else {
    Py_VISIT(Py_TYPE(self));
  }
  PyObject** slots[kObjectFields];
  object_slots(self, slots);
  for (PyObject** s : slots) Py_VISIT(*s);
  return 0;
}

// Fields are reset to None rather than null, so attribute reads after a clear still find an
// object.
int line_clear(PyObject* self) {
  if (base_slots.clear) base_slots.clear(self);
  PyObject** slots[kObjectFields];
  object_slots(self, slots);
  for (PyObject** s : slots) vesk::set_slot(*s, Py_None);
  return 0;
}

// The object is untracked first so the collector cannot traverse it while its fields are being
// cleared. The trashcan limits recursion when long chains of these objects are freed together.
void line_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, line_dealloc)
  PyObject** slots[kObjectFields];
  object_slots(self, slots);
  // Py_CLEAR nulls each field before releasing it, so the base's dealloc never sees a stale
  // reference here.
  for (PyObject** s : slots) Py_CLEAR(*s);
  // The base releases its fields, frees the memory and drops the type.
  base_slots.dealloc(self);
  Py_TRASHCAN_END
}

// Attributes of the object fields: any object may be stored; deleting
// stores None.
PyObject* get_object(PyObject* self, void* closure) {
  // The closure carries the field index given in line_getset. read_slot hands back a new
  // reference, and release passes it to the caller.
  PyObject** slots[kObjectFields];
  object_slots(self, slots);
  return vesk::linestring::read_slot(self, slots[reinterpret_cast<std::uintptr_t>(closure)]).release();
}

// A delete arrives as a null value, which write_slot stores as None, so this setter never fails.
int set_object(PyObject* self, PyObject* value, void* closure) {
  PyObject** slots[kObjectFields];
  object_slots(self, slots);
  vesk::linestring::write_slot(self, slots[reinterpret_cast<std::uintptr_t>(closure)], value);
  return 0;
}

PyObject* get_lines_n(PyObject* self, void*) {
  return PyLong_FromSsize_t(vesk::linestring::read_lines_n(self));
}

// Deleting is refused. PyNumber_Index accepts ints and objects with __index__, so a float raises
// TypeError. A value too large for Py_ssize_t raises OverflowError, and that is caught by the -1
// check combined with PyErr_Occurred.
int set_lines_n(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_NotImplementedError, vesk::msg::kDelete);
    return -1;
  }
  Ref index(PyNumber_Index(value));
  if (!index) return -1;
  const Py_ssize_t n = PyLong_AsSsize_t(index.get());
  if (n == -1 && PyErr_Occurred()) return -1;
  vesk::linestring::write_lines_n(self, n);
  return 0;
}

// The index is carried in the closure pointer and turned back into an integer by get_object and
// set_object.
#define VESK_OBJECT_FIELD(name, index, doc) \
  {name, guarded<get_object>, guarded<set_object>, PyDoc_STR(doc), reinterpret_cast<void*>(std::uintptr_t{index})}

// The index in each entry must match the order in object_slots.
PyGetSetDef line_getset[] = {
    VESK_OBJECT_FIELD("points_in_line_pair", 0, "Segment i: [i, 0] its start, [i, 1] its end vertex."),
    VESK_OBJECT_FIELD("_p1", 1, "Start point of each segment, float64 (n, 2)."),
    VESK_OBJECT_FIELD("_v", 2, "Direction of each segment (end minus start), float64 (n, 2)."),
    VESK_OBJECT_FIELD("_v_dot_v", 3, "Squared length of each segment, 1.0 where it is 0."),
    {"lines_n", guarded<get_lines_n>, guarded<set_lines_n>, PyDoc_STR("Number of segments."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef VESK_OBJECT_FIELD

// LineStringRGJ supplies its own construction, GC slots and attributes; the layout is extended, so
// dealloc, traverse and clear must cover the added fields.
PyType_Slot line_slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "LineStringRGJ(coordinates, repulsion=None, **kwargs)\n--\n\n"
        "A polyline hazard: the base geometry plus a segment model (start points,\n"
        "directions and squared lengths) rebuilt whenever the coordinates change.\n\n"
        "Parameters\n----------\n"
        "coordinates : (k, 2) array-like\n"
        "    The vertices, finite, at least one; one vertex acts as a point.\n"
        "repulsion : (2, 2) array-like, optional\n"
        "    Symmetric positive definite, in squared field units: the risk falls to\n"
        "    1/e one repulsion length from the line. The identity by default.\n"
        "**kwargs\n"
        "    properties (dict), optional_dim (int, default 2) and GeoJSON members,\n"
        "    passed to RGJGeometry.\n")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<line_new>)},
    {Py_tp_init, reinterpret_cast<void*>(guarded<vesk::linestring::line_init>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guarded<line_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(guarded<line_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(guarded<line_clear>)},
    {Py_tp_getset, line_getset},
    {Py_tp_methods, vesk::linestring::line_methods},
    {0, nullptr},
};

// BASETYPE lets MultiLineStringRGJ derive from LineStringRGJ. HAVE_GC is needed because instances
// hold object references and supply traverse and clear.
constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// basicsize is 0 here; exec_module writes the real size before the type is created.
PyType_Spec line_spec = {"vesk.field.geometry.linestring.LineStringRGJ", 0, 0, kTypeFlags,
                         line_slots};

// Only init and methods are given; new, dealloc, traverse, clear and the attributes come from
// LineStringRGJ.
PyType_Slot multi_slots[] = {
    {Py_tp_doc, const_cast<char*>(
        "MultiLineStringRGJ(coordinates, repulsion=None, properties=None, optional_dim=2, "
        "**kwargs)\n--\n\n"
        "Several polylines acting as one hazard: their segments are joined into one\n"
        "segment model, with no segment between the end of one polyline and the\n"
        "start of the next.\n\n"
        "Parameters\n----------\n"
        "coordinates : sequence of (k, 2) array-like\n"
        "    One array of vertices per polyline.\n"
        "repulsion : (2, 2) array-like, optional\n"
        "    As for LineStringRGJ.\n"
        "properties : dict, optional\n    GeoJSON properties.\n"
        "optional_dim : int, default 2\n    Size of the default repulsion.\n"
        "**kwargs\n    GeoJSON members, ignored.\n")},
    {Py_tp_init, reinterpret_cast<void*>(guarded<vesk::linestring::multi_init>)},
    {Py_tp_methods, vesk::linestring::multi_methods},
    {0, nullptr},
};

// Collection support and the slots behind it are inherited.
PyType_Spec multi_spec = {"vesk.field.geometry.linestring.MultiLineStringRGJ", 0, 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, multi_slots};

// `from vesk.field.geometry.base import <name>`, checked to be a type whose
// instances hold at least the layout this module extends.
PyTypeObject* bind_base_type(PyObject* base_module, const char* name) {
  // A missing name becomes ImportError, the error a from-import raises. Any other failure is
  // passed on unchanged.
  Ref found(PyObject_GetAttrString(base_module, name));
  if (!found) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      Ref text(PyUnicode_FromString(name));
      if (text) PyErr_Format(PyExc_ImportError, vesk::msg::kCannotImportName, text.get());
    }
    return nullptr;
  }
  if (!PyType_Check(found.get())) {
    PyErr_Format(PyExc_TypeError, "vesk.field.geometry.base.%s is not a type but %.200s", name,
                 Py_TYPE(found.get())->tp_name);
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(found.get());
  constexpr auto expected = static_cast<Py_ssize_t>(sizeof(vesk::geometry::RGJGeometryObject));
  // base_of reads each instance as an RGJGeometryObject, so a smaller instance is refused.
  if (type->tp_basicsize < expected) {
    PyErr_Format(PyExc_ValueError,
                 "vesk.field.geometry.base.%s instances are %zd bytes, smaller than the %zd "
                 "bytes of the geometry layout the line strings extend",
                 name, type->tp_basicsize, expected);
    return nullptr;
  }
  // A larger base only warns, and the segment model is placed past its extra room. If the warnings
  // filter turns the warning into an error, the bind fails.
  if (type->tp_basicsize > expected) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "vesk.field.geometry.base.%s instances are %zd bytes, larger than the %zd "
                         "bytes of the geometry layout the line strings extend",
                         name, type->tp_basicsize, expected) < 0)
      return nullptr;
  }
  // The new reference goes to the caller, and exec_module keeps it in state.
  return reinterpret_cast<PyTypeObject*>(found.release());
}

// `from vesk.field import kernels`, as a submodule when the package does not
// have it yet.
Ref import_kernels() {
  // The package attribute is tried first. If it is absent, the submodule is imported. If that
  // fails with ImportError, the error is replaced by the usual "cannot import name" message; any
  // other error is kept.
  Ref package(PyImport_ImportModule("vesk.field"));
  if (!package) return package;
  Ref kernels(PyObject_GetAttrString(package.get(), "kernels"));
  if (kernels) return kernels;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return kernels;
  PyErr_Clear();
  kernels = Ref(PyImport_ImportModule("vesk.field.kernels"));
  if (kernels) return kernels;
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return kernels;
  PyErr_Clear();
  Ref text(PyUnicode_FromString("kernels"));
  if (text) PyErr_Format(PyExc_ImportError, vesk::msg::kCannotImportName, text.get());
  return Ref();
}

// __reduce__ and __setstate__ are set on the class after it exists.
bool install_pickling(PyTypeObject* type) {
  // Each definition is wrapped as a method descriptor of type and set as a class attribute; the
  // table ends at a null name. Any failure is reported as RuntimeError naming the type.
  for (PyMethodDef* def = vesk::linestring::pickle_methods; def->ml_name; ++def) {
    Ref descr(PyDescr_NewMethod(type, def));
    if (!descr || PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), def->ml_name,
                                         descr.get()) < 0) {
      PyErr_Format(PyExc_RuntimeError, vesk::msg::kPicklingInit, type->tp_name);
      return false;
    }
  }
  return true;
}

// The order matters. The base types and their slots must be known before the layout offset can be
// computed, and the types must exist before pickling, the reconstructors and prepare_segments are
// set up.
int exec_module(PyObject* module) {
  if (!guard.begin_exec()) return -1;
  if (vesk::np::import() < 0) return -1;

  Ref base_module(PyImport_ImportModule("vesk.field.geometry.base"));
  if (!base_module) return -1;
  state.multi_rgj_type = bind_base_type(base_module.get(), "MultiRGJGeometry");
  if (state.multi_rgj_type == nullptr) return -1;
  state.rgj_type = bind_base_type(base_module.get(), "RGJGeometry");
  if (state.rgj_type == nullptr) return -1;

  if (!find_base_slots()) return -1;

  // The segment model goes after whatever the base's instances hold.
  constexpr Py_ssize_t align = alignof(SegmentFields);
  // Rounds the base size up to the alignment of SegmentFields; for example, with 8-byte alignment
  // a base size of 52 gives (52 + 7) / 8 * 8 = 56, and 56 stays 56.
  const Py_ssize_t offset = (state.multi_rgj_type->tp_basicsize + align - 1) / align * align;
  state.fields_offset = offset;
  line_spec.basicsize = static_cast<int>(offset + static_cast<Py_ssize_t>(sizeof(SegmentFields)));
  // MultiLineStringRGJ adds no fields, so it shares the line layout and offset.
  multi_spec.basicsize = line_spec.basicsize;

  Ref line(PyType_FromModuleAndSpec(module, &line_spec,
                                    reinterpret_cast<PyObject*>(state.multi_rgj_type)));
  if (!line) return -1;
  Ref multi(PyType_FromModuleAndSpec(module, &multi_spec, line.get()));
  if (!multi) return -1;
  // PyModule_AddObjectRef takes its own reference; line and multi still own theirs until they are
  // released below.
  if (PyModule_AddObjectRef(module, "LineStringRGJ", line.get()) < 0) return -1;
  if (PyModule_AddObjectRef(module, "MultiLineStringRGJ", multi.get()) < 0) return -1;

  // numpy and kernels are placed in the module's namespace, which state.globals refers to.
  Ref np(PyImport_ImportModule("numpy"));
  if (!np || PyModule_AddObjectRef(module, "np", np.get()) < 0) return -1;
  Ref kernels = import_kernels();
  if (!kernels || PyModule_AddObjectRef(module, "kernels", kernels.get()) < 0) return -1;

  Ref line_name(PyUnicode_FromString("LineString"));
  if (!line_name) return -1;
  Ref multi_name(PyUnicode_FromString("MultiLineString"));
  if (!multi_name) return -1;
  // RGJType on each class holds the GeoJSON type name.
  if (PyObject_SetAttrString(line.get(), "RGJType", line_name.get()) < 0) return -1;
  if (PyObject_SetAttrString(multi.get(), "RGJType", multi_name.get()) < 0) return -1;

  // These are borrowed from line and multi until those references are released at the end, after
  // which state keeps them.
  state.line_type = reinterpret_cast<PyTypeObject*>(line.get());
  state.multi_type = reinterpret_cast<PyTypeObject*>(multi.get());
  if (!install_pickling(state.line_type) || !install_pickling(state.multi_type)) return -1;
  if (PyModule_AddFunctions(module, vesk::linestring::reconstructor_defs) < 0) return -1;

  // state.globals holds its own reference to the module's dict.
  state.globals = Py_NewRef(PyModule_GetDict(module));
  if (vesk::linestring::prepare_segments() < 0) return -1;
  // The module cannot be initialised twice, so the types it keeps live as
  // long as the process.
  line.release();
  multi.release();
  return 0;
}

// Py_MOD_GIL_USED tells a free-threaded interpreter to enable the GIL when this module is
// imported.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(guarded<vesk_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// The per-module state size is 0, because all state lives in the process-wide state object.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "linestring",
                          "Line-string risk geometries: one polyline, or several acting as one.",
                          0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition for multi-phase initialisation; the create and exec slots do the work
// when the module is imported.
PyMODINIT_FUNC PyInit_linestring() { return PyModuleDef_Init(&module_def); }
