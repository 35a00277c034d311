// The frame-processor stage: a host processor builds the record of a library entry point.
#include <string>

#include "capture/frame_processor.h"
#include "capture/test_boundary.h"
#include "host/host.h"
#include "lib/errors.h"
#include "lib/faults.h"
#include "lib/names.h"
#include "lib/text.h"
#include "render/bridge.h"

namespace orvo {

namespace {

// The calls in progress, bottom first, as (frame, frame id) tuples.
Ref call_frames_list(const OrvoProfiler& record) {
    const auto count = static_cast<Py_ssize_t>(record.call_frames.size());
    Ref list = require(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const CallFrame& entry = record.call_frames[static_cast<size_t>(i)];
        Ref id = new_str(entry.id.view());
        Ref pair = require(PyTuple_Pack(2, entry.frame.get(), id.get()));
        PyList_SET_ITEM(list.get(), i, pair.release());
    }
    return list;
}

}  // namespace

PyObject* frame_processor_at(const OrvoProfiler& record, std::size_t position) {
    // The host promises twelve processors; registration does not check, so a
    // short list is met here, at the first event that needs the missing one.
    if (position >= record.default_include_frames.size()) {
        raise(PyExc_IndexError, "_default_include_frames has no frame processor at position " +
                                    std::to_string(position) + ": it holds " +
                                    std::to_string(record.default_include_frames.size()));
    }
    return record.default_include_frames[position].get();
}

void apply_frame_processor(OrvoProfiler& record, PyObject* processor, PyFrameObject* frame, Event event,
                           PyObject* arg) {
    Ref event_str = new_str(event_text(event));
    Ref calls = call_frames_list(record);
    Ref args = require(PyTuple_Pack(4, as_object(frame), event_str.get(), arg, calls.get()));
    Ref process = require(PyObject_GetAttr(processor, names().process));
    Ref result = require(PyObject_Call(process.get(), args.get(), nullptr));

    // Past the cap the processor has run (its own state stays right) but its
    // record is counted, not kept; a test's start and end are always kept, so
    // that every test still opens and closes its trace.
    if (trace_is_full(record) && !(record.one_trace_per_test && may_be_test_boundary(result.get()))) {
        if (record.dropped_records++ == 0) host::trace_bound_reached(record.trace_id, record.max_trace_bytes);
        return;
    }
    std::string& text = record.scratch;
    text.clear();
    dump_json_into(text, result.get());
    ORVO_FAULT_POINT("apply_frame_processor.append");
    append_record(record, text);

    if (record.one_trace_per_test) check_test_boundary(record, result.get());
}

}  // namespace orvo
