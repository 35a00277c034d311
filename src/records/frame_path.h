// The "path" of a frame record: source file (relative to the working
// directory when inside it) and the current line.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string>

namespace orvo {

// What a name the system cannot resolve does to the event.
enum class UnresolvedPaths {
    // The event fails: the error by its number (FileNotFoundError for a file
    // that is not there), "Current directory is invalid: ..." for a working
    // directory that getcwd cannot give, the interpreter's encoding error for
    // a name that is no UTF-8.
    Fail,
    // The host's lenient setting: the name is shown as well as it can be (the
    // nearest ancestor that resolves, then the rest of the name; names left
    // unrelativised without a working directory) and the event goes on.
    Name,
};

// Appends "path:line" to `out`: realpath of the frame's file, relative to
// realpath of the working directory when inside it. Throws PyErrOccurred.
void frame_path_into(std::string& out, PyFrameObject* frame, UnresolvedPaths unresolved);

}  // namespace orvo
