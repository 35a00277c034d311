// The "path" of a frame record: source file (relative to the working
// directory when inside it) and the current line.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string>

namespace orvo {

// Appends "path:line" to `out`. A file the system cannot resolve is named by
// its nearest ancestor that resolves and the rest of its name; with the
// working directory gone, names stay as they are. Throws PyErrOccurred only
// where the interpreter fails (the frame's code, name or line).
void frame_path_into(std::string& out, PyFrameObject* frame);

}  // namespace orvo
