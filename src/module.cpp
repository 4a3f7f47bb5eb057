#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot nerit_slots[] = {{0, nullptr}};
static PyModuleDef nerit_module = {PyModuleDef_HEAD_INIT, "nerit_core", "", 0, nullptr, nerit_slots};
PyMODINIT_FUNC PyInit_nerit_core(void) { return PyModuleDef_Init(&nerit_module); }
