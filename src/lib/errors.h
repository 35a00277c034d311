// One convention for failure: a thrown PyErrOccurred means "a Python exception
// is pending". Only the entry points the interpreter calls catch it.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/refs.h"

namespace orvo {

// Thrown only while the interpreter's error indicator is set.
struct PyErrOccurred {};

// A broken invariant of ours. The entry points turn it into the panic
// exception, never into a crash.
class InternalFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called when a CPython function reported failure. Throws PyErrOccurred,
// first setting SystemError when the interpreter forgot to set an exception.
[[noreturn]] void throw_pending();

// Sets `type` with `message` and throws PyErrOccurred.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// "'<type qualname>' object cannot be converted to '<target>'".
[[noreturn]] void raise_conversion(PyObject* value, const char* target);

// The module's panic exception type, derived from BaseException.
PyObject* panic_type();
[[noreturn]] void raise_panic(std::string_view message);

// A new reference, or throw the pending exception.
inline Ref require(PyObject* p) {
    if (!p) throw_pending();
    return Ref::steal(p);
}
// A CPython status: -1 means failure.
inline int require_status(int status) {
    if (status == -1) throw_pending();
    return status;
}

// The entry-point net: every C++ exception becomes a Python exception before
// control returns to the interpreter. A thread that the interpreter ends at
// exit (pthread_exit, while it waits for the lock) unwinds through here with
// glibc's forced unwind: that one is let through, and the net is not
// noexcept, or the runtime would end the whole process.
void set_error_from_current_exception();

// What an entry point returns to say that a Python exception is pending:
// null for a function's result, -1 for a status (the profile callback's).
template <class Result>
constexpr Result failure_result() noexcept {
    if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
    } else {
        static_assert(std::is_same_v<Result, int>, "an entry point returns an object or a status");
        return -1;
    }
}

// Runs `body` behind the net: its result, or failure_result with the
// exception set.
template <class F>
auto guard(F&& body) -> decltype(body()) {
    try {
        return std::forward<F>(body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return failure_result<decltype(body())>();
    }
}

}  // namespace orvo
