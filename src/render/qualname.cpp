// Qualified names: co_qualname where the interpreter has it, otherwise a chain
// of guesses at the function object behind the code.
#include "render/qualname.h"

#include <string_view>

#include "host/host.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/names.h"
#include "lib/text.h"

namespace orvo {

namespace {

// A subscript lookup in which only KeyError means "not there" (empty Ref).
// A dict, a subclass's too, is read as a dict: a subclass's __getitem__ or
// __missing__ is the program's code. A mapping of any other class the
// program defined is not asked at all: nothing is there.
Ref lookup(PyObject* mapping, PyObject* key) {
    if (PyDict_Check(mapping)) {
        PyObject* found = PyDict_GetItemWithError(mapping, key);
        if (!found && PyErr_Occurred()) throw_pending();
        return Ref::borrow(found);
    }
    if (PyType_HasFeature(Py_TYPE(mapping), Py_TPFLAGS_HEAPTYPE)) return Ref();
    PyObject* found = PyObject_GetItem(mapping, key);
    if (found) return Ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_pending();
    PyErr_Clear();
    return Ref();
}

// Whether the text of `part` comes without running the program's code: a str
// (its own characters, whatever its class) or a plain None, bool, int or float.
bool plain_text(PyObject* part) noexcept {
    return PyUnicode_Check(part) || part == Py_None || PyBool_Check(part) || PyLong_CheckExact(part) ||
           PyFloat_CheckExact(part);
}

// "module.name"; no name where either part's text would take the program's code.
std::optional<std::string> joined(PyObject* module, PyObject* name) {
    if (!plain_text(module) || !plain_text(name)) return std::nullopt;
    std::string text = text_of(module);
    text += '.';
    text += text_of(name);
    return text;
}

// Whether a C-level descriptor answers `name` on `type`, or a plain value, or
// nothing: then reading it runs none of the program's code.
bool plain_on_type(PyTypeObject* type, PyObject* name) {
    PyObject* found = _PyType_Lookup(type, name);  // borrowed; sets no error
    if (!found) return true;
    PyTypeObject* kind = Py_TYPE(found);
    return !kind->tp_descr_get || kind == &PyGetSetDescr_Type || kind == &PyMemberDescr_Type;
}

// Whether `__module__` and `__qualname__` can be read from `object` with no
// code of the program running: its type keeps the standard attribute lookup
// (functions, classmethod and staticmethod wrappers do, and classes whose
// metaclass leaves it alone), and answers those names from data or C-level
// descriptors. A bound method reads them from its function. Anything else (a
// lazy object whose __getattr__ would evaluate it, for one) has no name.
bool has_plain_names(PyObject* object) {
    const Names& n = names();
    if (PyMethod_Check(object)) object = PyMethod_GET_FUNCTION(object);
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro != PyObject_GenericGetAttr && type->tp_getattro != PyType_Type.tp_getattro) return false;
    // A built-in type shows its own lookup as a C slot wrapper.
    if (_PyType_Lookup(type, n.__getattr__)) return false;
    PyObject* getattribute = _PyType_Lookup(type, n.__getattribute__);
    if (getattribute && Py_TYPE(getattribute) != &PyWrapperDescr_Type) return false;
    return plain_on_type(type, n.__module__) && plain_on_type(type, n.__qualname__);
}

// `__module__` "." `__qualname__`, the module read first; nullopt for an
// object whose reads could run the program's code.
std::optional<std::string> dotted_name(PyObject* object) {
    const Names& n = names();
    if (!has_plain_names(object)) return std::nullopt;
    Ref module = require(PyObject_GetAttr(object, n.__module__));
    Ref qualname = require(PyObject_GetAttr(object, n.__qualname__));
    return joined(module.get(), qualname.get());
}

// globals["__name__"]; empty where the globals have none (code run by exec
// with a namespace of its own, for one).
Ref module_name(PyFrameObject* frame) {
    Ref globals = compat::frame_globals(frame);
    return lookup(globals.get(), names().__name__);
}

// The frame's "module.name"; no name without a module name.
std::optional<std::string> in_module(PyFrameObject* frame, PyObject* name) {
    Ref module = module_name(frame);
    if (!module) return std::nullopt;
    return joined(module.get(), name);
}

Ref static_attribute(PyObject* getattr_static, PyObject* object, PyObject* name) {
    return require(PyObject_CallFunctionObjArgs(getattr_static, object, name, nullptr));
}

// What getattr_static(instance, name) gives, read by C calls alone where its answer is plain: the
// instance is no class and its own dict lacks the name, and no metaclass on its type's MRO shadows
// `__dict__` (getattr_static would skip that class's dict). Then the answer is the first entry of the
// MRO's dicts, as _PyType_Lookup finds it. Empty where that does not hold: getattr_static decides, in
// Python (most of a recorded method's event before 3.11 where it runs).
Ref plain_static_attribute(PyObject* instance, PyObject* name) {
    if (PyType_Check(instance)) return Ref();
    PyTypeObject* type = Py_TYPE(instance);
    PyObject* found = _PyType_Lookup(type, name);  // borrowed; sets no error
    if (!found) return Ref();
    if (PyObject** own = _PyObject_GetDictPtr(instance); own && *own) {
        if (!PyDict_CheckExact(*own)) return Ref();
        if (PyDict_GetItemWithError(*own, name)) return Ref();
        if (PyErr_Occurred()) throw_pending();
    }
    const Names& n = names();
    PyObject* type_dict = _PyType_Lookup(&PyType_Type, n.__dict__);
    PyObject* mro = type->tp_mro;
    if (!type_dict || !mro || !PyTuple_Check(mro)) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(mro, i);
        if (_PyType_Lookup(Py_TYPE(entry), n.__dict__) != type_dict) return Ref();
    }
    return Ref::borrow(found);
}

}  // namespace

std::optional<std::string> get_qualname(PyFrameObject* frame) {
    const Names& n = names();
    Ref code = compat::frame_code(frame);
    if constexpr (compat::has_co_qualname) {
        if (PyObject* qualname = PyObject_GetAttr(code.get(), n.co_qualname)) {
            Ref owned = Ref::steal(qualname);
            return in_module(frame, qualname);
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
    }
    // Before 3.11 the read above can only fail with AttributeError, so it is skipped.
    PyObject* code_name = compat::code_name(code.get());
    if (utf8_of_str(code_name) == std::string_view("<module>")) return in_module(frame, code_name);
    try {
        return _get_qualname_inner(frame, code_name);
    } catch (const PyErrOccurred&) {
        // A guess that fails is no name, never an error. KeyboardInterrupt and
        // SystemExit are no failed guess: swallowed here, a Ctrl-C that lands
        // in getattr_static's Python code would be lost.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return std::nullopt;
    }
}

std::optional<std::string> _get_qualname_inner(PyFrameObject* frame, PyObject* code_name) {
    const Names& n = names();

    // The caller usually holds the function under its own name (module code,
    // or a local alias).
    Ref back = compat::frame_back(frame);
    if (!back) return std::nullopt;
    auto* caller = known_cast<PyFrameObject>(back.get());
    Ref caller_locals = require(compat::frame_locals(caller, compat::frame_code(caller).get()));
    if (Ref found = lookup(caller_locals.get(), code_name)) return dotted_name(found.get());

    // f_locals is a dict before 3.13 and a write-through proxy from then on;
    // both answer subscripts the same way.
    Ref locals = require(compat::frame_locals(frame, compat::frame_code(frame).get()));
    Ref getattr_static = host::getattr_static();

    // Once "self" is found the chain ends here, whatever the outcome.
    if (Ref self = lookup(locals.get(), n.self)) {
        Ref attribute = plain_static_attribute(self.get(), code_name);
        if (!attribute) attribute = static_attribute(getattr_static.get(), self.get(), code_name);
        Ref property = host::property_type();
        if (require_status(PyObject_IsInstance(attribute.get(), property.get())) == 1) {
            attribute = require(PyObject_GetAttr(attribute.get(), n.fget));
        }
        return dotted_name(attribute.get());
    }

    if (Ref cls = lookup(locals.get(), n.cls); cls && PyType_Check(cls.get())) {
        return dotted_name(static_attribute(getattr_static.get(), cls.get(), code_name).get());
    }

    Ref globals = compat::frame_globals(frame);
    if (Ref qualname = lookup(globals.get(), n.__qualname__)) return in_module(frame, qualname.get());
    // A name the globals lack (a comprehension's, a lambda's) is the common
    // miss: told without a KeyError thrown up to get_qualname.
    if (Ref function = lookup(globals.get(), code_name)) return dotted_name(function.get());
    return std::nullopt;
}

}  // namespace orvo
