// What decides, beyond the user's patterns, whether an event is recorded and by whom.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string_view>

#include "capture/event.h"
#include "capture/library_rules.h"

namespace orvo {

// The default exclusions that depend on the names alone (docs/library-rules.md).
bool is_excluded_by_default_statically(std::string_view code_name, std::string_view file_name) noexcept;

// The rules' frame tests (RuleCheck): true when the frame belongs to the
// rule's processor, here `processor`.
bool use_huey_filter(PyFrameObject* frame, PyObject* processor);
bool use_sql_filter(PyFrameObject* frame, PyObject* processor);
// The last default exclusion: the caller (or its caller) runs attrs' generated code.
bool attrs_filter(PyFrameObject* frame);

}  // namespace orvo
