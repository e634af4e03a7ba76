// Placeholder module: gives the package its import chain until the module is built.
#define VESK_NUMPY_IMPORT
#include "native/module.h"
#include "native/numpy.h"

namespace {

vesk::InitGuard guard{"linestring"};

VESK_DEFINE_CREATE(guard)

int exec_module(PyObject*) {
  if (!guard.begin_exec()) return -1;
  return vesk::np::import();
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(vesk_module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "linestring", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_linestring() { return PyModuleDef_Init(&module_def); }
