// The frame-processor stage: a host processor builds the record of a library entry point.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstddef>

#include "capture/event.h"
#include "profiler/orvo_profiler.h"

namespace orvo {

// Processor `position` of the record, or an error when the host gave too few.
PyObject* frame_processor_at(const OrvoProfiler& record, std::size_t position);

// Calls the processor, appends its result, applies the test boundaries.
void apply_frame_processor(OrvoProfiler& record, PyObject* processor, PyFrameObject* frame, Event event, PyObject* arg);

}  // namespace orvo
