// The interpreter-level profile functions.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include "capture/event.h"
#include "profiler/orvo_profiler.h"

namespace orvo {

// The stages of one event of `frame` (a frame object), whichever engine told
// of it, under the record's exclusive borrow. `raw_arg` is null at the return
// of a frame that an exception unwinds. Throws PyErrOccurred.
void dispatch_event(OrvoProfiler& record, PyObject* frame, Event event, PyObject* raw_arg);

// Installed with an OrvoProfiler object as `obj` and nothing else: its fast
// path reads the object unchecked (see fast_skip in profile.cpp).
int profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
int noop_profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace orvo
