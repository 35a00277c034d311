// Test-only functions of orvo._orvo_testing, registered from any source file.
#pragma once

#include <Python.h>

namespace orvo::testing {

// A file adds its hooks with a static `HookRegistration r{{"name", fn, METH_O, nullptr}};`.
struct HookRegistration {
    explicit HookRegistration(PyMethodDef def);
};

void add_hooks(PyObject* module);

}  // namespace orvo::testing
