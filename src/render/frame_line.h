// A frame's line in the call tree that `orvo show` draws, written natively for
// the frames whose records hold only plain values: the host's label rules
// (orvo.render.labels) write every other line, and the same text for these.
#pragma once

#include <Python.h>

namespace orvo {

// frame_line(node, more, arrow, arguments, /): the line of `node`, a call-tree
// node of kind "frame", as orvo.render.labels.label(node, style, arguments)
// gives it for a style whose cut mark is `more` and whose return arrow is
// `arrow`. None where the host's rules must write it: a value of a type JSON
// does not read, text that is not ASCII where it may be cut, an int past 64
// bits, a class body, a frame that has not returned or that left by an
// exception or a suspension.
PyObject* frame_line(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace orvo
