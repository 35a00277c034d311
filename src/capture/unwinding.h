// The exception that unwinds a recorded frame: watched through sys.monitoring
// (3.12 on) and described for the frame's exit record.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "lib/refs.h"
#include "profiler/orvo_profiler.h"

namespace orvo {

// Starts watching the exceptions of this process, at most once: called when
// a code object is first found to be recorded. Does nothing before 3.12, or
// when the interpreter refuses (every free tool id taken).
void watch_unwinds();

// The exception that unwinds the frame of `code` at this return event, or
// empty when none is known; whatever was kept is let go either way.
Ref take_unwinding(OrvoProfiler& record, PyObject* code) noexcept;

struct ExceptionText {
    std::string type;                    // the type's qualified name
    std::optional<std::string> message;  // masked and bounded; none unless safe to make
};

// What an exit record says of `exception`, read without running its code.
ExceptionText describe_exception(PyObject* exception);

}  // namespace orvo
