// What happens to the events of one code object under one registration.
#pragma once

#include <Python.h>

#include <cstdint>

#include "capture/event.h"
#include "profiler/orvo_profiler.h"

namespace orvo {

// Everything about an event that follows from the code object's file name,
// code name and the event alone. Computed once per code object and
// registration and kept in the code object's PEP 523 scratch slot.
struct Route {
    enum Kind : std::uint8_t {
        Include,    // an include pattern matched: record, nothing else runs
        Ignore,     // an ignore pattern matched
        Processor,  // a library rule hands the event to `processor`
        Huey,       // the huey row: its "self" test decides, else `excluded`
        Sql,        // the SQL row: its code test decides, else `excluded`
        Default,    // no rule: exclusions 1-6 in `excluded`, then attrs
    } kind = Default;
    std::uint8_t processor = 0;
    bool excluded = false;
};

struct CodeRoutes {
    Route call;
    Route ret;
    const Route& of(Event e) const noexcept { return e == Event::Call ? call : ret; }
};

// The routes of `code` for `record`, from the cache when it holds them.
// Throws PyErrOccurred when a name cannot be read.
CodeRoutes routes_for(OrvoProfiler& record, PyObject* code);

}  // namespace orvo
