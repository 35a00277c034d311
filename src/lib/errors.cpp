// The failure convention: pending exceptions, the panic type, the entry nets.
#include "lib/errors.h"

#include "lib/text.h"

namespace orvo {

void throw_pending() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    throw PyErrOccurred{};
}

void raise(PyObject* type, std::string_view message) {
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(type, text.get());
    throw PyErrOccurred{};
}

void raise_conversion(PyObject* value, const char* target) {
    std::string message = "'";
    message += type_qualname(value);
    message += "' object cannot be converted to '";
    message += target;
    message += "'";
    raise(PyExc_TypeError, message);
}

PyObject* panic_type() {
    // Built under the interpreter lock on first need and kept for the
    // process. Making a class may run a collection and so let another thread
    // in: the first one stored wins, so that there is one panic type.
    static PyObject* type = nullptr;
    if (!type) {
        Ref made = require(PyErr_NewExceptionWithDoc(
            "orvo._orvo.PanicException",
            "An internal fault of orvo's native core: a broken invariant, reported instead of a crash.",
            PyExc_BaseException, nullptr));
        if (!type) type = made.release();
    }
    return type;
}

void raise_panic(std::string_view message) {
    raise(panic_type(), message);
}

namespace {

// Sets the panic exception, or whatever error stopped us from making it.
void set_panic(std::string_view message) {
    try {
        raise_panic(message);
    } catch (const PyErrOccurred&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

}  // namespace

// Not noexcept either: making the panic type may run host code, and so meet
// the forced unwind of a thread that the interpreter ends.
void set_error_from_current_exception() {
    try {
        throw;
    } catch (const PyErrOccurred&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_panic(e.what());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_panic("unknown internal fault");
    }
}

}  // namespace orvo
