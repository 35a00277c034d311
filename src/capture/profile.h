// The interpreter-level profile functions.
#pragma once

#include <Python.h>
#include <frameobject.h>

namespace orvo {

// Installed with an OrvoProfiler object as `obj` and nothing else: its fast
// path reads the object unchecked (see fast_skip in profile.cpp).
int profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
int noop_profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace orvo
