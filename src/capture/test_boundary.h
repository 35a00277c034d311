// One trace per test: the start and end markers that processor results carry.
#pragma once

#include <Python.h>

#include "profiler/orvo_profiler.h"

namespace orvo {

// Acts on the "type" of a processor's result, whose record was just
// appended: "start_test" opens a new trace at that record, "end_test" stores
// the records from the test's start to the end. A start lets the records
// before it go. Throws PyErrOccurred.
void check_test_boundary(OrvoProfiler& record, PyObject* result);

// Whether `result` may mark a test's start or end: its "type" is one of the
// two, or cannot be read (check_test_boundary then reports why). Throws
// PyErrOccurred only for what is no Exception (KeyboardInterrupt).
bool may_be_test_boundary(PyObject* result);

}  // namespace orvo
