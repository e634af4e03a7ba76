// Placeholder module: gives the package its import chain until the module is built.
#define VESK_NUMPY_IMPORT
#include "native/module.h"
#include "native/numpy.h"

#include <string>

namespace {

vesk::InitGuard guard{"quadtree"};

VESK_DEFINE_CREATE(guard)

// Names the field imports; the tree itself is not built yet.
int add_placeholder_type(PyObject* module, const char* name) {
  PyType_Slot slots[] = {{0, nullptr}};
  std::string qualified = std::string("vesk.field.quadtree.") + name;
  PyType_Spec spec = {qualified.c_str(), sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
  if (type == nullptr) return -1;
  return PyModule_Add(module, name, type);
}

int exec_module(PyObject* module) {
  if (!guard.begin_exec()) return -1;
  if (add_placeholder_type(module, "QuadTree") < 0) return -1;
  if (add_placeholder_type(module, "QuadNode") < 0) return -1;
  return vesk::np::import();
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(vesk_module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "quadtree", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_quadtree() { return PyModuleDef_Init(&module_def); }
