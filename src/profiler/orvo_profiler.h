// The state of one registration and the Python object that owns it.
#pragma once

#include <Python.h>

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/finder.h"
#include "lib/refs.h"
#include "profiler/borrow.h"
#include "records/frame_path.h"
#include "records/ids.h"
#include "records/record_list.h"

namespace orvo {

struct CallFrame {
    Ref frame;
    FrameId id;
};

struct OrvoProfiler {
    std::string db_path;
    bool one_trace_per_test = false;
    std::string trace_id;
    // The trace this one was split from, or empty: the trace it was started
    // inside (the host's `parent_trace_id`), or the parent process's after a
    // fork. Each test's trace of a run links to the registration's own.
    std::string parent_trace_id;
    std::string registered_parent_trace_id;
    // The process the trace id belongs to; a save from another one (a forked
    // child) first takes a trace id of its own.
    pid_t pid = 0;
    RecordList frames_of_interest;
    // The cap on the record text held for one trace (config "max_trace_bytes",
    // none when absent), what the current trace holds, and how many of its
    // records were left out once it reached the cap.
    std::size_t max_trace_bytes = std::numeric_limits<std::size_t>::max();
    std::size_t trace_bytes = 0;
    std::uint64_t dropped_records = 0;
    // What a file name the system cannot resolve does to its events (config
    // "lenient_frame_paths": true names it anyway; absent or false fails them).
    UnresolvedPaths unresolved_paths = UnresolvedPaths::Fail;
    Ref config;
    std::vector<Finder> include_frames;
    std::vector<Finder> ignore_frames;
    std::vector<Ref> default_include_frames;
    std::vector<CallFrame> call_frames;
    double timestamp = 0.0;
    size_t start_test_index = 0;
    std::unordered_map<std::uintptr_t, FrameId> frame_ids;
    // Frames whose last recorded event was a suspension (a yield or an
    // await), by address, with their code: a resumption's record names the
    // id the frame had then.
    std::unordered_map<std::uintptr_t, std::uintptr_t> suspended_frames;

    // The exception last raised on this thread in code that may be recorded,
    // and that code (3.12 on, told by sys.monitoring): the return record of
    // the frame it unwinds names it. Held only while the interpreter holds
    // the exception in flight (see capture/unwinding.cpp).
    Ref unwinding;
    std::uintptr_t unwinding_code = 0;

    // Identifies this registration's frame filters in the per-code decision
    // cache, shared by the registrations with the same filters; never 0.
    std::uint64_t serial = 0;
    // Installed by the monitoring engine, which is told the exception of an
    // unwind itself and needs no watch of the raises.
    bool monitored = false;
    // Reused for every record so that recording allocates nothing once warm;
    // a frame's locals are rendered into the second before its argument (the
    // order the host sees them in), and follow it in the record.
    std::string scratch;
    std::string locals_scratch;
};

// Appends one record's text to the trace and counts it against the cap.
inline void append_record(OrvoProfiler& record, std::string_view text) {
    record.frames_of_interest.append(text);
    record.trace_bytes += text.size() + 1;
}

// Whether the current trace holds as much record text as it may.
inline bool trace_is_full(const OrvoProfiler& record) noexcept {
    return record.trace_bytes >= record.max_trace_bytes;
}

// Builds the record from the host profiler, reading in the documented order.
// Throws PyErrOccurred with the first error met.
OrvoProfiler build_profiler_record(PyObject* host_profiler);

// Seconds since the Unix epoch as a double. A clock before the epoch raises
// the panic exception when `panic_on_failure`, else RuntimeError.
double timestamp(bool panic_on_failure);

// The Python object of class OrvoProfiler.
struct OrvoProfilerObject {
    PyObject_HEAD BorrowState borrow;
    OrvoProfiler* record;
};

// The class, created on first need and kept for the process.
PyTypeObject* orvo_profiler_type();
// The class once made, else null: for the callback's fast path, which must
// not pay for a first-use check on every event.
extern PyTypeObject* orvo_profiler_type_if_made;

// No object is an OrvoProfiler before the class is made.
template <>
struct ObjectKind<OrvoProfilerObject> {
    static bool is(PyObject* p) noexcept {
        return orvo_profiler_type_if_made && PyObject_TypeCheck(p, orvo_profiler_type_if_made);
    }
};
bool is_orvo_profiler(PyObject* o);
// `o` as an OrvoProfiler object that holds a record: else the conversion
// TypeError, or the panic exception for an object registration never filled.
OrvoProfilerObject* filled_orvo_profiler(PyObject* o);
// A new OrvoProfiler object owning `record`.
Ref new_orvo_profiler(OrvoProfiler&& record);

}  // namespace orvo
