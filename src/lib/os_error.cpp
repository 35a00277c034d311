// Operating-system errors raised as Python exceptions chosen by error number.
#include "lib/os_error.h"

#include <Python.h>

#include <cerrno>
#include <cstring>

#include "lib/errors.h"

namespace orvo {

namespace {

// strerror_r comes in a GNU and an XSI flavour; take whichever the libc has.
[[maybe_unused]] const char* description(int result, const char* buffer) {
    // The XSI form returns a status and writes the text into the buffer, which counts only when
    // the status is 0.
    return result == 0 ? buffer : nullptr;
}
// The GNU form returns the text itself, which may lie outside the caller's buffer, so the buffer
// is ignored.
[[maybe_unused]] const char* description(const char* result, const char*) {
    return result;
}

PyObject* exception_type(int err) {
    switch (err) {
        case ENOENT: return PyExc_FileNotFoundError;
        case EACCES:
        case EPERM: return PyExc_PermissionError;
        case ECONNREFUSED: return PyExc_ConnectionRefusedError;
        case ECONNRESET: return PyExc_ConnectionResetError;
        case ECONNABORTED: return PyExc_ConnectionAbortedError;
        case EPIPE: return PyExc_BrokenPipeError;
        case EEXIST: return PyExc_FileExistsError;
        case EAGAIN: return PyExc_BlockingIOError;
        case ETIMEDOUT: return PyExc_TimeoutError;
        case EINTR: return PyExc_InterruptedError;
        default: return PyExc_OSError;
    }
}

}  // namespace

std::string os_error_text(int err) {
    char buffer[256];
    buffer[0] = '\0';
    // The return type of strerror_r picks the overload at compile time. With glibc, 2 gives "No
    // such file or directory (os error 2)" in the C locale.
    const char* text = description(strerror_r(err, buffer, sizeof buffer), buffer);
    std::string message = text ? text : "Unknown error";
    message += " (os error ";
    message += std::to_string(err);
    message += ")";
    return message;
}

void raise_os_error(int err) {
    // An OSError made from one string leaves its errno attribute None, so Python code finds the
    // number only in the text.
    raise(exception_type(err), os_error_text(err));
}

}  // namespace orvo
