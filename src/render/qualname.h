// The dotted qualified name of the code a frame runs.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <optional>
#include <string>

namespace orvo {

// module + "." + qualified name, or nullopt when no name is found. Throws
// PyErrOccurred for the failures of its own reads; of the fallback chain's
// failures only those that are no Exception (KeyboardInterrupt, SystemExit).
std::optional<std::string> get_qualname(PyFrameObject* frame);

// The fallback chain for interpreters without co_qualname: caller's locals,
// "self", "cls", then the globals. `code_name` is the code's co_name object,
// used as a lookup key. Throws PyErrOccurred for every failure; only a
// KeyError from a lookup moves it on to the next source, and a name the
// globals lack, the last source, is no name (nullopt).
std::optional<std::string> _get_qualname_inner(PyFrameObject* frame, PyObject* code_name);

}  // namespace orvo
