// How a module of orvo's shows its functions to Python.
#pragma once

#include <Python.h>

namespace orvo {

// Adds the function of `def`, bound to `module`, as the module's attribute of
// its name, and that name to the module's `__all__` (made when missing).
void add_function(PyObject* module, PyMethodDef* def);

}  // namespace orvo
