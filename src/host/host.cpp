// Every call from the core into the host package and the standard modules.
#include "host/host.h"

#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/names.h"
#include "lib/text.h"
#include "lib/list_conversion.h"

namespace orvo::host {

namespace {

PyObject* intern(const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw_pending();
    return s;
}

// The module cache first: the host modules are looked up on every recorded
// event, and the full import protocol costs several times a dict lookup.
Ref import_name(PyObject* name) {
    const Names& n = names();
    Ref cached = compat::cached_module(name, n.__spec__, n._initializing);
    if (!cached && PyErr_Occurred()) throw_pending();
    // None in sys.modules blocks the import: the import protocol says so.
    if (cached && !cached.is(Py_None)) return cached;
    return require(PyImport_Import(name));
}

// Each call site keeps its module name interned for the life of the process.
#define ORVO_IMPORT(literal)                                  \
    ([]() -> Ref {                                            \
        static PyObject* const module_name = intern(literal); \
        return import_name(module_name);                      \
    }())

}  // namespace

Ref import(const char* name) {
    Ref text = require(PyUnicode_FromString(name));
    return import_name(text.get());
}

Ref dump_json(PyObject* value) {
    Ref module = serialize_module();
    Ref function = require(PyObject_GetAttr(module.get(), names().dump_json));
    return require(compat::call_one(function.get(), value));
}

Ref serialize_module() {
    // Asked for on every recorded value: the module found last time, while
    // sys.modules still holds it, without the import protocol's checks.
    static PyObject* const module_name = intern("orvo.serialize");
    static Ref* const last = new Ref();  // never destroyed: no reference dropped after the interpreter ends
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name);
    if (found && last->is(found)) return Ref::borrow(found);
    if (!found && PyErr_Occurred()) throw_pending();
    *last = ORVO_IMPORT("orvo.serialize");
    return *last;
}

std::string version() {
    Ref module = ORVO_IMPORT("orvo.version");
    Ref value = require(PyObject_GetAttr(module.get(), names().__version__));
    return std::string(utf8_of_str(value.get()));
}

std::optional<std::string> commit_sha() {
    Ref module = ORVO_IMPORT("orvo.git");
    Ref value = require(PyObject_GetAttr(module.get(), names().COMMIT_SHA));
    if (value.is(Py_None)) return std::nullopt;
    return std::string(utf8_of_str(value.get()));
}

std::vector<std::string> argv() {
    Ref module = ORVO_IMPORT("sys");
    Ref value = require(PyObject_GetAttr(module.get(), names().argv));
    // A surrogate-escaped argument must not make every trace of the run unstorable.
    return to_lossy_string_list(value.get());
}

Ref storage_function() {
    Ref module = ORVO_IMPORT("orvo.db");
    return require(PyObject_GetAttr(module.get(), names().save_invocation_in_sqlite));
}

void call_storage(PyObject* function, std::string_view db_path, std::string_view trace_id, std::string text,
                  PyObject* wal_mode) {
    Ref document = new_str(text);
    std::string().swap(text);
    call_storage(function, db_path, trace_id, std::move(document), wal_mode);
}

void call_storage(PyObject* function, std::string_view db_path, std::string_view trace_id, Ref document,
                  PyObject* wal_mode) {
    Ref path = new_str(db_path);
    Ref id = new_str(trace_id);
    Ref result = require(PyObject_CallFunctionObjArgs(function, path.get(), id.get(), document.get(), wal_mode, nullptr));
}

Ref mask_text(PyObject* text) {
    Ref module = ORVO_IMPORT("orvo.masking");
    Ref function = require(PyObject_GetAttr(module.get(), names().mask_text));
    return require(compat::call_one(function.get(), text));
}

namespace {

long event_bit(PyObject* events, const char* name) {
    Ref bit = require(PyObject_GetAttrString(events, name));
    const long value = PyLong_AsLong(bit.get());
    if (value == -1 && PyErr_Occurred()) throw_pending();
    return value;
}

// The ids that no well-known tool claims: 0-2 are the debugger's, coverage's
// and the profiler's, 5 the optimizer's.
constexpr int free_tool_ids[] = {3, 4};

bool take_tool(PyObject* monitoring, int& tool) {
    for (int id : free_tool_ids) {
        Ref holder = require(PyObject_CallMethod(monitoring, "get_tool", "i", id));
        if (!holder.is(Py_None)) continue;
        Ref taken = require(PyObject_CallMethod(monitoring, "use_tool_id", "is", id, "orvo"));
        tool = id;
        return true;
    }
    return false;
}

}  // namespace

bool watch_exceptions(PyObject* on_raise, PyObject* on_leave) {
    Ref module = ORVO_IMPORT("sys");
    Ref monitoring = Ref::steal(PyObject_GetAttrString(module.get(), "monitoring"));
    if (!monitoring) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        return false;
    }
    int tool = -1;
    if (!take_tool(monitoring.get(), tool)) return false;
    Ref events = require(PyObject_GetAttrString(monitoring.get(), "events"));
    const long raise_bits = event_bit(events.get(), "RAISE") | event_bit(events.get(), "RERAISE");
    const long leave_bits = event_bit(events.get(), "EXCEPTION_HANDLED") | event_bit(events.get(), "PY_UNWIND");
    const auto route = [&](const char* name, PyObject* callback) {
        Ref before = require(PyObject_CallMethod(monitoring.get(), "register_callback", "ilO", tool,
                                                 event_bit(events.get(), name), callback));
    };
    route("RAISE", on_raise);
    route("RERAISE", on_raise);
    route("EXCEPTION_HANDLED", on_leave);
    route("PY_UNWIND", on_leave);
    Ref set = require(PyObject_CallMethod(monitoring.get(), "set_events", "il", tool, raise_bits | leave_bits));
    return true;
}

Ref monitoring_module() {
    Ref module = ORVO_IMPORT("sys");
    return require(PyObject_GetAttrString(module.get(), "monitoring"));
}

int take_free_tool(PyObject* monitoring, const char* name) {
    // The ids no well-known tool claims first; then the optimizer's, the
    // debugger's, coverage's and the profiler's, when their tools are not running.
    constexpr int order[] = {3, 4, 5, 0, 1, 2};
    for (int id : order) {
        Ref holder = require(PyObject_CallMethod(monitoring, "get_tool", "i", id));
        if (!holder.is(Py_None)) continue;
        Ref taken = require(PyObject_CallMethod(monitoring, "use_tool_id", "is", id, name));
        return id;
    }
    raise(PyExc_RuntimeError, "orvo: the monitoring engine needs a sys.monitoring tool id, and all six are taken");
}

long monitoring_event(PyObject* monitoring, const char* name) {
    Ref events = require(PyObject_GetAttrString(monitoring, "events"));
    return event_bit(events.get(), name);
}

void register_callback(PyObject* monitoring, int tool, long event, PyObject* callback) {
    Ref before = require(PyObject_CallMethod(monitoring, "register_callback", "ilO", tool, event, callback));
}

void set_events(PyObject* monitoring, int tool, long events) {
    Ref done = require(PyObject_CallMethod(monitoring, "set_events", "il", tool, events));
}

void restart_events(PyObject* monitoring) {
    Ref done = require(PyObject_CallMethod(monitoring, "restart_events", nullptr));
}

Ref getattr_static() {
    Ref module = ORVO_IMPORT("inspect");
    return require(PyObject_GetAttr(module.get(), names().getattr_static));
}

Ref property_type() {
    Ref module = ORVO_IMPORT("builtins");
    return require(PyObject_GetAttr(module.get(), names().property));
}

}  // namespace orvo::host
