// The frame record builder: one compact JSON object per recorded call or return.
#pragma once

#include "capture/event.h"
#include "lib/refs.h"
#include "profiler/orvo_profiler.h"

namespace orvo {

// Builds the frame record of the event and appends it to the record's list.
void process_frame(OrvoProfiler& record, Ref frame, Event event, Ref arg);

}  // namespace orvo
