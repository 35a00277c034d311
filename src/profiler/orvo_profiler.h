// The state of one registration and the Python object that owns it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/finder.h"
#include "lib/refs.h"
#include "profiler/borrow.h"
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
    RecordList frames_of_interest;
    Ref config;
    std::vector<Finder> include_frames;
    std::vector<Finder> ignore_frames;
    std::vector<Ref> default_include_frames;
    std::vector<CallFrame> call_frames;
    double timestamp = 0.0;
    size_t start_test_index = 0;
    std::unordered_map<std::uintptr_t, FrameId> frame_ids;

    // Identifies this registration in the per-code decision cache; never 0.
    std::uint64_t serial = 0;
    // Reused for every record so that recording allocates nothing once warm.
    std::string scratch;
};

// Builds the record from the host profiler, reading in the documented order.
// Throws PyErrOccurred with the first error met.
OrvoProfiler build_profiler_record(PyObject* host_profiler);

// Seconds since the Unix epoch as a double. A clock before the epoch raises
// the panic exception when `panic_on_failure`, else RuntimeError.
double timestamp(bool panic_on_failure);

// The Python object of class OrvoProfiler.
struct OrvoProfilerObject {
    PyObject_HEAD
    BorrowState borrow;
    OrvoProfiler* record;
};

// The class, created on first need and kept for the process.
PyTypeObject* orvo_profiler_type();
// The class once made, else null: for the callback's fast path, which must
// not pay for a first-use check on every event.
extern PyTypeObject* orvo_profiler_type_if_made;
bool is_orvo_profiler(PyObject* o);
// A new OrvoProfiler object owning `record`.
Ref new_orvo_profiler(OrvoProfiler&& record);

}  // namespace orvo
