// The "path" of a frame record: source file (relative to the working
// directory when inside it) and the current line.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string>

namespace orvo {

// Appends "path:line" to `out`. Throws PyErrOccurred (os errors by kind,
// "Current directory is invalid: ..." when the working directory is gone).
void frame_path_into(std::string& out, PyFrameObject* frame);

}  // namespace orvo
