// One trace per test: the start and end markers that processor results carry.
#pragma once

#include <Python.h>

#include "profiler/orvo_profiler.h"

namespace orvo {

// Acts on the "type" of a processor's result, whose record was just
// appended: "start_test" opens a new trace at that record, "end_test" stores
// the records from the test's start to the end. Throws PyErrOccurred.
void check_test_boundary(OrvoProfiler& record, PyObject* result);

}  // namespace orvo
