// The dotted qualified name of the code a frame runs.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <optional>
#include <string>

namespace orvo {

// module + "." + qualified name, or nullopt when no name is found. Throws
// PyErrOccurred for the failures of its own reads (not of the fallback chain).
std::optional<std::string> get_qualname(PyFrameObject* frame);

}  // namespace orvo
