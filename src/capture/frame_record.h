// The frame record builder: one compact JSON object per recorded call or return.
#pragma once

#include "capture/event.h"
#include "lib/refs.h"
#include "profiler/orvo_profiler.h"

namespace orvo {

// Builds the frame record of the event and appends it to the record's list;
// a return that is an unwind (`unwound`: the interpreter gave no value) or a
// suspension is followed by a "frame_exit" record that says so. `arg` is the
// event's value, which the interpreter holds while it tells the event.
void process_frame(OrvoProfiler& record, Ref frame, Event event, Borrowed<PyObject> arg, bool unwound);

}  // namespace orvo
