// The module `_orvo_host`: the core's functions for the host package beside
// the recording face of `_orvo` (see host_functions.h).
#include <Python.h>

#include "host_functions.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/module_face.h"

namespace orvo {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_orvo_host", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_module() {
    return guard([&]() -> PyObject* {
        Ref module = require(PyModule_Create2(&module_def, PYTHON_API_VERSION));
        for (PyMethodDef& def : host_functions()) add_function(module.get(), &def);
        return module.release();
    });
}

}  // namespace

}  // namespace orvo

ORVO_MODINIT_FUNC PyInit__orvo_host(void) {
    return orvo::init_module();
}
