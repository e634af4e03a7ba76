// RGJGeometry and MultiRGJGeometry: the instance layout, attributes, garbage
// collection and module start-up. The risk methods live in risk.cpp.
#define VESK_NUMPY_IMPORT
#include "native/module.h"
#include "native/numpy.h"
#include "vesk/field/geometry/base/base_internal.h"
#include "vesk/field/geometry/base/docs.h"

#include <cstddef>

namespace vesk::geometry {

PyTypeObject* rgj_type = nullptr;
PyTypeObject* multi_rgj_type = nullptr;

}  // namespace vesk::geometry

namespace {

using vesk::guarded;
using vesk::Ref;
using vesk::geometry::as_rgj;
using vesk::geometry::RGJGeometryObject;

vesk::InitGuard guard{"base"};

VESK_DEFINE_CREATE(guard)

void field_slots(RGJGeometryObject* o, PyObject** out[7]) {
  out[0] = &o->coordinates;
  out[1] = &o->repulsion;
  out[2] = &o->inv_repulsion;
  out[3] = &o->eye_repulsion;
  out[4] = &o->grad_matrix;
  out[5] = &o->properties;
  out[6] = &o->bbox;
}

// Any arguments are accepted: subclasses and the field call the class with
// their own keywords, which __init__ sorts out.
PyObject* rgj_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  PyObject** slots[7];
  field_slots(as_rgj(self), slots);
  for (PyObject** s : slots) *s = Py_NewRef(Py_None);
  return self;
}

int rgj_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  PyObject** slots[7];
  field_slots(as_rgj(self), slots);
  for (PyObject** s : slots) Py_VISIT(*s);
  return 0;
}

int rgj_clear(PyObject* self) {
  PyObject** slots[7];
  field_slots(as_rgj(self), slots);
  for (PyObject** s : slots) vesk::set_slot(*s, Py_None);
  return 0;
}

// Long chains (through properties, say) are freed through the trashcan, not
// by recursion as deep as the chain.
void rgj_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, rgj_dealloc)
  PyObject** slots[7];
  field_slots(as_rgj(self), slots);
  for (PyObject** s : slots) Py_CLEAR(*s);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// Attribute access: any object may be stored; deleting stores None.
PyObject* get_field(PyObject* self, void* closure) {
  auto offset = reinterpret_cast<std::ptrdiff_t>(closure);
  PyObject* result;
  Py_BEGIN_CRITICAL_SECTION(self);
  result = Py_NewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset));
  Py_END_CRITICAL_SECTION();
  return result;
}

int set_field(PyObject* self, PyObject* value, void* closure) {
  auto offset = reinterpret_cast<std::ptrdiff_t>(closure);
  PyObject* old;
  Py_BEGIN_CRITICAL_SECTION(self);
  PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
  old = *slot;
  *slot = Py_NewRef(value ? value : Py_None);
  Py_END_CRITICAL_SECTION();
  // Released outside the lock: a finaliser may touch this object.
  Py_XDECREF(old);
  return 0;
}

#define VESK_FIELD(name) \
  {#name, guarded<get_field>, guarded<set_field>, nullptr, reinterpret_cast<void*>(offsetof(RGJGeometryObject, name))}

PyGetSetDef rgj_getset[] = {
    VESK_FIELD(coordinates),  VESK_FIELD(repulsion),  VESK_FIELD(inv_repulsion),
    VESK_FIELD(eye_repulsion), VESK_FIELD(grad_matrix), VESK_FIELD(properties),
    VESK_FIELD(bbox),         {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef VESK_FIELD

PyType_Slot rgj_slots[] = {
    {Py_tp_doc, const_cast<char*>(vesk::signature_doc(vesk::geometry::kInitSig,
                                                      vesk::geometry::doc::kRGJGeometry, nullptr,
                                                      "RGJGeometry"))},
    {Py_tp_new, reinterpret_cast<void*>(guarded<rgj_new>)},
    {Py_tp_init, reinterpret_cast<void*>(guarded<vesk::geometry::rgj_init>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guarded<rgj_dealloc>)},
    {Py_tp_traverse, reinterpret_cast<void*>(guarded<rgj_traverse>)},
    {Py_tp_clear, reinterpret_cast<void*>(guarded<rgj_clear>)},
    {Py_tp_getset, rgj_getset},
    {Py_tp_methods, vesk::geometry::rgj_methods},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<vesk::geometry::rgj_repr>)},
    {0, nullptr},
};

constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

PyType_Spec rgj_spec = {
    "vesk.field.geometry.base.RGJGeometry",
    static_cast<int>(sizeof(RGJGeometryObject)),
    0,
    kTypeFlags,
    rgj_slots,
};

PyType_Slot multi_slots[] = {
    {Py_tp_doc, const_cast<char*>("A geometry made of several parts.")},
    {0, nullptr},
};

PyType_Spec multi_spec = {
    "vesk.field.geometry.base.MultiRGJGeometry",
    static_cast<int>(sizeof(RGJGeometryObject)),
    0,
    // Collection support and the slots behind it are inherited.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    multi_slots,
};

int exec_module(PyObject* module) {
  if (!guard.begin_exec()) return -1;
  if (vesk::np::import() < 0) return -1;

  Ref rgj(PyType_FromModuleAndSpec(module, &rgj_spec, nullptr));
  if (!rgj) return -1;
  Ref multi(PyType_FromModuleAndSpec(module, &multi_spec, rgj.get()));
  if (!multi) return -1;
  // Neither base stands for a GeoJSON type of its own.
  if (PyObject_SetAttrString(rgj.get(), "RGJType", Py_None) < 0) return -1;
  if (PyObject_SetAttrString(multi.get(), "RGJType", Py_None) < 0) return -1;
  if (PyModule_AddObjectRef(module, "RGJGeometry", rgj.get()) < 0) return -1;
  if (PyModule_AddObjectRef(module, "MultiRGJGeometry", multi.get()) < 0) return -1;
  // The module lives as long as the process (it cannot be initialised twice),
  // so the types it keeps here never go away.
  vesk::geometry::rgj_type = reinterpret_cast<PyTypeObject*>(rgj.release());
  vesk::geometry::multi_rgj_type = reinterpret_cast<PyTypeObject*>(multi.release());
  return vesk::geometry::prepare_methods(module);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(guarded<vesk_module_create>)},
    {Py_mod_exec, reinterpret_cast<void*>(guarded<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "base", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_base() { return PyModuleDef_Init(&module_def); }
