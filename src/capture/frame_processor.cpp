// The frame-processor stage (not yet built).
#include "capture/stages.h"
#include "lib/errors.h"

namespace orvo {

PyObject* frame_processor_at(const OrvoProfiler& record, std::size_t position) {
    if (position >= record.default_include_frames.size()) {
        raise(PyExc_IndexError, "_default_include_frames holds too few frame processors");
    }
    return record.default_include_frames[position].get();
}

void apply_frame_processor(OrvoProfiler&, PyObject*, PyFrameObject*, Event, PyObject*) {}

}  // namespace orvo
