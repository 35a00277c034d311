// The reads of the native value writer, which run none of the program's code:
// a dict's item by a str key, what a class holds itself, its names; and what
// a failed call of the host's code means to a walk.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include "lib/errors.h"
#include "lib/names.h"
#include "lib/refs.h"

namespace orvo::writer {

// The writers of the rarer kinds and the sorting of classes: kept out of the
// common paths, whose small helpers (std::string::push_back among them) the
// compiler then still inlines.
#define ORVO_RARE [[gnu::cold, gnu::noinline]]

// dict[key] for a str key, borrowed; null when missing. A str key's hash and
// comparison run none of the program's code; an error is cleared as missing.
inline PyObject* item(PyObject* dict, PyObject* key) noexcept {
    if (!key) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (!found && PyErr_Occurred()) PyErr_Clear();
    return found;
}

inline bool is_heap(PyTypeObject* t) noexcept {
    return (t->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0;
}

// What a class holds itself under `name` (the host's _own), borrowed.
inline PyObject* own(PyTypeObject* cls, PyObject* name) {
    if (cls->tp_dict) return item(cls->tp_dict, name);
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 the builtin classes keep their dict apart; the class holds it, so what is found stays alive.
    Ref dict = Ref::steal(PyType_GetDict(cls));
    if (dict) return item(dict.get(), name);
    PyErr_Clear();
#endif
    return nullptr;
}

// type.__module__ of a heap class when it is a str (the host's _module_of), borrowed.
inline PyObject* module_of(PyTypeObject* cls) {
    PyObject* module = own(cls, names().__module__);
    return module && PyUnicode_CheckExact(module) ? module : nullptr;
}

inline PyObject* heap_name(PyTypeObject* cls) {
    return known_cast<PyHeapTypeObject>(as_object(cls))->ht_name;
}
inline PyObject* heap_qualname(PyTypeObject* cls) {
    return known_cast<PyHeapTypeObject>(as_object(cls))->ht_qualname;
}

// A static type's module and name, as type's own __module__ and __qualname__
// give them: what comes before the last dot of its tp_name ("builtins" when
// none), and what follows it.
inline std::pair<std::string_view, std::string_view> static_type_name(PyTypeObject* t) noexcept {
    std::string_view full(t->tp_name);
    const auto dot = full.rfind('.');
    if (dot == std::string_view::npos) return {"builtins", full};
    return {full.substr(0, dot), full.substr(dot + 1)};
}

// The slot names a class declares (the host's _slot_members) into `layout`;

inline PyObject* module_dict(PyObject* module) {
    return module && PyModule_CheckExact(module) ? PyModule_GetDict(module) : nullptr;
}

// A Python call of the host's failed. What is not an Exception (Ctrl-C, an
// exit, a test runner's outcome, raised by a signal handler of the program
// while the host's code ran) is the program's and goes on; anything else is
// left to the host serializer, which meets it itself.
inline bool failed() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
    PyErr_Clear();
    return false;
}

inline bool utf8_of(PyObject* text, std::string_view& utf8) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {  // the common str: its characters are its UTF-8, in place
        utf8 = {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
        return true;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return failed();  // lone surrogates: the host escapes them
    utf8 = {data, static_cast<std::size_t>(size)};
    return true;
}

}  // namespace orvo::writer
