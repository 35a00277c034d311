// Every call from the core into the host package and the standard modules.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/refs.h"

namespace orvo::host {

// Imports a module by its interned name (lib/names.h) at each use; the
// module cache makes it a lookup.
Ref import(PyObject* name);

// "orvo.serialize" dump_json(value): the host's JSON text (a str object).
Ref dump_json(PyObject* value);
// "orvo.serialize" itself, whose settings and masking the native value writer reads.
Ref serialize_module();

// "orvo.version" __version__, a str.
std::string version();
// "orvo.git" COMMIT_SHA: a str or None.
std::optional<std::string> commit_sha();
// "sys" argv as a list of str.
std::vector<std::string> argv();
// "orvo.db" save_invocation_in_sqlite; looked up before the text is written.
Ref storage_function();
// Takes the document's text and lets it go once the str handed over holds
// it: a large trace is not held three times while the storage works.
void call_storage(PyObject* function, std::string_view db_path, std::string_view trace_id, std::string text,
                  PyObject* wal_mode);
// The same with the document already a str, which the call lets go of.
void call_storage(PyObject* function, std::string_view db_path, std::string_view trace_id, Ref document,
                  PyObject* wal_mode);

// "orvo.profiler" trace_bound_reached(trace_id, max_bytes): the core's word, once
// a trace, that the trace holds as much as it may and drops records from now
// on, told while the program runs. A failure of it is no failure of the event
// and is dropped; an interrupt (KeyboardInterrupt, SystemExit) goes on.
void trace_bound_reached(std::string_view trace_id, std::size_t max_bytes);

// "orvo.masking" mask_text(text): the text with the secrets it carries masked.
Ref mask_text(PyObject* text);

// "sys.monitoring" (3.12 on): takes a tool id nobody holds and sends it the
// raise and reraise events of all code to `on_raise`, the handled and unwind
// events to `on_leave`; those events have no per-code switch. False when the
// interpreter has no such module or every free id is taken.
bool watch_exceptions(PyObject* on_raise, PyObject* on_leave);

// "sys.monitoring" (3.12 on) for the monitoring engine: the module (AttributeError
// before 3.12), a free tool id taken under `name` (RuntimeError when every id is
// held), an event's bit, and the module's calls.
Ref monitoring_module();
int take_free_tool(PyObject* monitoring, const char* name);
long monitoring_event(PyObject* monitoring, const char* name);
void register_callback(PyObject* monitoring, int tool, long event, PyObject* callback);
void set_events(PyObject* monitoring, int tool, long events);
void restart_events(PyObject* monitoring);

// "inspect" getattr_static and "builtins" property.
Ref getattr_static();
Ref property_type();

}  // namespace orvo::host
