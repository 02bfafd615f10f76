#define PY_SSIZE_T_CLEAN
#include <Python.h>
extern "C" PyObject* PyInit__internal(void);
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr};
PyMODINIT_FUNC PyInit__internal(void) { return PyModuleDef_Init(&def); }
