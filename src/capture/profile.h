// The interpreter-level profile functions.
#pragma once

#include <Python.h>
#include <frameobject.h>

namespace orvo {

int profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
int noop_profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace orvo
