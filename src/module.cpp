// The module `_orvo`: initialisation and the exported functions.
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <string>

#include "capture/profile.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/faults.h"
#include "lib/module_face.h"
#include "lib/names.h"
#include "lib/text.h"
#include "profiler/orvo_profiler.h"

#ifdef ORVO_TESTING
#include "host_functions.h"
#include "testing/hooks.h"
#endif

#ifndef ORVO_MODULE_NAME
#define ORVO_MODULE_NAME _orvo
#endif
#define ORVO_STR2(x) #x
#define ORVO_STR(x) ORVO_STR2(x)
#define ORVO_CAT2(a, b) a##b
#define ORVO_CAT(a, b) ORVO_CAT2(a, b)

namespace orvo {

namespace {

std::atomic<bool> initialised{false};

// Binds the one parameter `profiler` the way the documented messages say;
// CPython's own binder words them differently.
PyObject* bind_profiler(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const std::string prefix = "register_profiler()";
    if (nargs >= 2) {
        raise(PyExc_TypeError, prefix + " takes 1 positional arguments but " + std::to_string(nargs) + " were given");
    }
    PyObject* profiler = nargs == 1 ? args[0] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        int is_profiler = PyUnicode_Check(key) ? PyUnicode_CompareWithASCIIString(key, "profiler") == 0 : 0;
        if (!is_profiler) {
            raise(PyExc_TypeError, prefix + " got an unexpected keyword argument '" + text_of(key) + "'");
        }
        if (profiler) raise(PyExc_TypeError, prefix + " got multiple values for argument 'profiler'");
        profiler = args[nargs + i];
    }
    if (!profiler) {
        raise(PyExc_TypeError, prefix + " missing 1 required positional argument: 'profiler'");
    }
    return profiler;
}

// An attribute's value as it was, to put back after a failed step. An
// attribute that was missing is deleted again.
class PreviousAttribute {
public:
    PreviousAttribute(PyObject* object, PyObject* name)
        : object_(object), name_(name), value_(Ref::steal(PyObject_GetAttr(object, name))) {
        if (!value_) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
            PyErr_Clear();
        }
    }
    // Keeps the pending error, if any, over one the restore may raise.
    void restore() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        int status = value_ ? PyObject_SetAttr(object_, name_, value_.get()) : PyObject_DelAttr(object_, name_);
        if (status != 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

private:
    Borrowed<PyObject> object_;  // the caller keeps both alive meanwhile
    Borrowed<PyObject> name_;
    Ref value_;
};

PyObject* register_profiler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        Ref profiler = Ref::borrow(bind_profiler(args, nargs, kwnames));
        if (!PyCallable_Check(profiler.get())) raise(PyExc_TypeError, "profiler object is not callable");
        Ref object = new_orvo_profiler(build_profiler_record(profiler.get()));
        // The host sees the new object before the first event can reach it;
        // should the install fail, it sees the one it had before.
        PreviousAttribute previous(profiler.get(), names().native_profiler);
        require_status(PyObject_SetAttr(profiler.get(), names().native_profiler, object.get()));
        try {
            ORVO_FAULT_POINT("register_profiler.install");
            PyEval_SetProfile(profile, object.get());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            previous.restore();
            throw;
        }
        Py_RETURN_NONE;
    });
}

PyObject* register_noop_profiler(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        ORVO_FAULT_POINT("register_noop_profiler");
        PyEval_SetProfile(noop_profile, nullptr);
        Py_RETURN_NONE;
    });
}

PyMethodDef module_functions[] = {
    {"register_profiler", fastcall(register_profiler), METH_FASTCALL | METH_KEYWORDS,
     "register_profiler(profiler)\n--\n\n"},
    {"register_noop_profiler", register_noop_profiler, METH_NOARGS, "register_noop_profiler()\n--\n\n"},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, ORVO_STR(ORVO_MODULE_NAME), "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_module() {
    return guard([&]() -> PyObject* {
        Ref module = require(PyModule_Create2(&module_def, 1013));
        ORVO_FAULT_POINT("init_module");
        if (initialised.exchange(true)) {
            raise(PyExc_ImportError, "orvo's native module may only be initialised once per interpreter process");
        }
        for (PyMethodDef& def : module_functions) add_function(module.get(), &def);
#ifdef ORVO_TESTING
        // The test build is one module: its own registrations are what the
        // host functions act on.
        for (PyMethodDef& def : host_functions()) add_function(module.get(), &def);
        testing::add_hooks(module.get());
#endif
        return module.release();
    });
}

}  // namespace

}  // namespace orvo

ORVO_MODINIT_FUNC ORVO_CAT(PyInit_, ORVO_MODULE_NAME)(void) {
    return orvo::init_module();
}
