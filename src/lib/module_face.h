// How a module of orvo's shows its functions to Python.
#pragma once

#include <Python.h>

namespace orvo {

// Adds the function of `def`, bound to `module`, as the module's attribute of
// its name, and that name to the module's `__all__` (made when missing).
void add_function(PyObject* module, PyMethodDef* def);

// A METH_FASTCALL function (with or without METH_KEYWORDS) as the
// PyCFunction that PyMethodDef holds: the interpreter calls it by its flags.
template <class F>
PyCFunction fastcall(F function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace orvo
