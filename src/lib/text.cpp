// Text conversions between Python objects and UTF-8.
#include "lib/text.h"

#include <new>

#include "lib/errors.h"
#include "lib/names.h"

namespace orvo {

// Every failure ends in the fallback text with the Python error cleared, so an error already
// pending when this is called can be lost too.
std::string type_qualname(PyObject* value) {
    static const char* const fallback = "<failed to extract type name>";
    // The interned name: a fresh str per lookup would fill the interpreter's
    // type-attribute cache, which keeps a reference to every name it sees.
    PyObject* attr = nullptr;
    try {
        attr = names().__qualname__;
    } catch (const PyErrOccurred&) {
        PyErr_Clear();
        return fallback;
    }
    PyObject* name = PyObject_GetAttr(as_object(Py_TYPE(value)), attr);
    if (!name) {
        PyErr_Clear();
        return fallback;
    }
    Ref owned = Ref::steal(name);
    // A metaclass can make the attribute something other than a str; no error is pending then, so
    // there is nothing to clear.
    if (!PyUnicode_Check(name)) return fallback;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    if (!data) {
        PyErr_Clear();
        return fallback;
    }
    try {
        return std::string(data, static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return fallback;
    }
}

std::string_view utf8_of_str(PyObject* value) {
    if (!PyUnicode_Check(value)) raise_conversion(value, "PyString");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) throw_pending();
    // No copy is made: the bytes are the UTF-8 form that the str object caches in itself.
    return {data, static_cast<size_t>(size)};
}

std::string text_of(PyObject* value) {
    Ref text = PyUnicode_Check(value) ? Ref::borrow(value) : require(PyObject_Str(value));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data) return std::string(data, static_cast<size_t>(size));
    // Only a lone surrogate is repaired below; any other failure, such as lack of memory, goes to
    // the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_pending();
    PyErr_Clear();
    // U+D800 is written as the bytes ED A0 80, which the strict decoder rejects one by one, so it
    // comes out as three U+FFFD.
    Ref raw = require(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
    Ref fixed = require(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "replace"));
    data = PyUnicode_AsUTF8AndSize(fixed.get(), &size);
    if (!data) throw_pending();
    return std::string(data, static_cast<size_t>(size));
}

Ref new_str(std::string_view text) {
    // The length is passed explicitly, so a NUL inside the text is kept.
    return require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace orvo
