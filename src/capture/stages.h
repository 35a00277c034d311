// The stages of the profile callback after the user's patterns.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <string_view>

#include "capture/event.h"
#include "lib/refs.h"
#include "profiler/orvo_profiler.h"

namespace orvo {

// What the library rules say of a code object, from its names alone.
struct LibraryRule {
    enum Kind : std::uint8_t { None, Processor, Huey, Sql } kind = None;
    std::uint8_t processor = 0;  // for Processor: the position 0..11
};

// The static part of the library rules: code name, event and file name.
LibraryRule library_rule(std::string_view code_name, Event event, std::string_view file_name);
// Default exclusions 1 to 6, which depend on the names alone.
bool is_excluded_by_default_statically(std::string_view code_name, std::string_view file_name);

// The dynamic rows: true when the frame belongs to processor 3 / 9.
bool use_huey_filter(PyFrameObject* frame, PyObject* processor);
bool use_sql_filter(PyFrameObject* frame, PyObject* processor);
// Default exclusion 7: the caller (or its caller) runs attrs' generated code.
bool attrs_filter(PyFrameObject* frame);

// Processor `position` of the record, or an error when the host gave too few.
PyObject* frame_processor_at(const OrvoProfiler& record, std::size_t position);

// Calls the processor, appends its result, applies the test boundaries.
void apply_frame_processor(OrvoProfiler& record, PyObject* processor, PyFrameObject* frame, Event event,
                           PyObject* arg);

// Builds the frame record of the event and appends it.
void process_frame(OrvoProfiler& record, Ref frame, Event event, Ref arg);

}  // namespace orvo
