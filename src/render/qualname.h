// The dotted qualified name of the code a frame runs.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <optional>
#include <string>

namespace orvo {

// module + "." + qualified name, or nullopt when no name is found: among
// those, globals without "__name__" and parts whose text would take the
// program's code (only a str, None, bool, int or float is shown). No method
// of the program runs. Throws PyErrOccurred for the interpreter's failures
// of its own reads; of the fallback chain's failures only those that are no
// Exception (KeyboardInterrupt, SystemExit).
std::optional<std::string> get_qualname(PyFrameObject* frame);

// The fallback chain for interpreters without co_qualname: caller's locals,
// "self", "cls", then the globals. `code_name` is the code's co_name object,
// used as a lookup key. A dict is read as a dict, a mapping of the
// program's own class not at all. Throws PyErrOccurred for every failure;
// only a missing key moves it on to the next source, and a name the globals
// lack, the last source, is no name (nullopt).
std::optional<std::string> _get_qualname_inner(PyFrameObject* frame, PyObject* code_name);

}  // namespace orvo
