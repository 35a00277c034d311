// How a module of orvo's shows its functions to Python.
#include "lib/module_face.h"

#include "lib/errors.h"
#include "lib/names.h"

namespace orvo {

void add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = require(PyModule_GetNameObject(module));
    Ref function = require(PyCFunction_NewEx(def, module, module_name.get()));
    Ref name = require(PyObject_GetAttr(function.get(), names().__name__));
    Ref all = Ref::steal(PyObject_GetAttr(module, names().__all__));
    if (!all) {
        // Only a missing attribute means that the list has yet to be made; another failure goes on
        // to the caller with its own exception.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        all = require(PyList_New(0));
        require_status(PyObject_SetAttr(module, names().__all__, all.get()));
    }
    // The list is changed in place, so one already on the module needs no second store. An
    // `__all__` that is no list, such as a tuple, fails here with SystemError.
    require_status(PyList_Append(all.get(), name.get()));
    require_status(PyObject_SetAttr(module, name.get(), function.get()));
}

}  // namespace orvo
