// Every call from the core into the host package and the standard modules.
#include "host/host.h"

#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/names.h"
#include "lib/text.h"
#include "lib/list_conversion.h"

namespace orvo::host {

// The module cache first: the host modules are looked up on every recorded
// event, and the full import protocol costs several times a dict lookup.
Ref import(PyObject* name) {
    const Names& n = names();
    Ref cached = compat::cached_module(name, n.__spec__, n._initializing);
    // An empty result alone is an ordinary miss and falls through to the import. Only the pending
    // error tells a failed lookup from it, and that error has to leave here, since the import must
    // not start with one set.
    if (!cached && PyErr_Occurred()) throw_pending();
    // None in sys.modules blocks the import: the import protocol says so.
    if (cached && !cached.is(Py_None)) return cached;
    return require(PyImport_Import(name));
}

// The attribute is read again at each call, so a function replaced on the module takes effect with
// the next value.
Ref dump_json(PyObject* value) {
    Ref module = serialize_module();
    Ref function = require(PyObject_GetAttr(module.get(), names().dump_json));
    return require(compat::call_one(function.get(), value));
}

Ref serialize_module() {
    // Asked for on every recorded value: the module found last time, while
    // sys.modules still holds it, without the import protocol's checks.
    PyObject* const module_name = names().orvo_serialize;
    static Ref* const last = new Ref();  // never destroyed: no reference dropped after the interpreter ends
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name);
    // The identity test notices a module that was replaced in sys.modules: another object under
    // the name fails it, goes through import() and becomes the new last. On the first call last is
    // empty and matches nothing.
    if (found && last->is(found)) return Ref::borrow(found);
    if (!found && PyErr_Occurred()) throw_pending();
    *last = import(module_name);
    return *last;
}

std::string version() {
    Ref module = import(names().orvo_version);
    Ref value = require(PyObject_GetAttr(module.get(), names().__version__));
    return std::string(utf8_of_str(value.get()));
}

std::optional<std::string> commit_sha() {
    Ref module = import(names().orvo_git);
    Ref value = require(PyObject_GetAttr(module.get(), names().COMMIT_SHA));
    // None has to be sorted out before the text is read, because the conversion below expects a
    // str.
    if (value.is(Py_None)) return std::nullopt;
    return std::string(utf8_of_str(value.get()));
}

std::vector<std::string> argv() {
    Ref module = import(names().sys);
    Ref value = require(PyObject_GetAttr(module.get(), names().argv));
    // A surrogate-escaped argument must not make every trace of the run unstorable.
    return to_lossy_string_list(value.get());
}

Ref storage_function() {
    Ref module = import(names().orvo_db);
    return require(PyObject_GetAttr(module.get(), names().save_invocation_in_sqlite));
}

void call_storage(PyObject* function, std::string_view db_path, std::string_view trace_id, std::string text,
                  PyObject* wal_mode) {
    Ref document = new_str(text);
    // Swapping with a temporary frees the buffer at the end of this statement, where clear() could
    // keep the capacity. A 100 MB ASCII text is thus held twice only while new_str copies it, and
    // once while the storage function runs.
    std::string().swap(text);
    call_storage(function, db_path, trace_id, std::move(document), wal_mode);
}

void call_storage(PyObject* function, std::string_view db_path, std::string_view trace_id, Ref document,
                  PyObject* wal_mode) {
    Ref path = new_str(db_path);
    Ref id = new_str(trace_id);
    // The null ends the argument list, so wal_mode must be a real object, None included: a null
    // there would call the function with three arguments. The result is dropped, but a failed call
    // throws.
    Ref result =
        require(PyObject_CallFunctionObjArgs(function, path.get(), id.get(), document.get(), wal_mode, nullptr));
}

void trace_bound_reached(std::string_view trace_id, std::size_t max_bytes) {
    // What is thrown inside comes out of guard as an empty result with the Python error set, so
    // the failure can be judged by its class below.
    Ref done = Ref::steal(guard([&]() -> PyObject* {
        Ref name = require(PyUnicode_FromString("orvo.profiler"));
        Ref module = import(name.get());
        Ref function = require(PyObject_GetAttrString(module.get(), "trace_bound_reached"));
        Ref id = new_str(trace_id);
        Ref bound = require(PyLong_FromSize_t(max_bytes));
        return require(PyObject_CallFunctionObjArgs(function.get(), id.get(), bound.get(), nullptr)).release();
    }));
    if (done) return;
    // KeyboardInterrupt and SystemExit derive from BaseException and not from Exception, so they
    // fail this match and are thrown on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
    PyErr_Clear();
}

Ref mask_text(PyObject* text) {
    Ref module = import(names().orvo_masking);
    Ref function = require(PyObject_GetAttr(module.get(), names().mask_text));
    return require(compat::call_one(function.get(), text));
}

namespace {

long event_bit(PyObject* events, PyObject* name) {
    Ref bit = require(PyObject_GetAttr(events, name));
    const long value = PyLong_AsLong(bit.get());
    // -1 is also a value an int can have, so only the pending error marks a failed conversion.
    if (value == -1 && PyErr_Occurred()) throw_pending();
    return value;
}

// monitoring.<method>(tool, argument...).
template <class... Arguments>
Ref call_monitoring(PyObject* monitoring, PyObject* method, int tool, Arguments... arguments) {
    Ref id = require(PyLong_FromLong(tool));
    return require(PyObject_CallMethodObjArgs(monitoring, method, id.get(), arguments..., nullptr));
}

// The ids that no well-known tool claims: 0-2 are the debugger's, coverage's
// and the profiler's, 5 the optimizer's.
constexpr int free_tool_ids[] = {3, 4};

// Writes the id to tool only when it returns true. With 3 held and 4 free, get_tool names a holder
// for 3, the loop moves on, and tool becomes 4. An error from either call throws instead of trying
// the next id.
bool take_tool(PyObject* monitoring, int& tool) {
    const Names& n = names();
    for (int id : free_tool_ids) {
        Ref holder = call_monitoring(monitoring, n.get_tool, id);
        if (!holder.is(Py_None)) continue;
        Ref taken = call_monitoring(monitoring, n.use_tool_id, id, n.tool_name);
        tool = id;
        return true;
    }
    return false;
}

}  // namespace

bool watch_exceptions(PyObject* on_raise, PyObject* on_leave) {
    const Names& n = names();
    Ref module = import(n.sys);
    // Not wrapped in require, because a missing attribute is an expected answer here and becomes
    // false; other errors still throw.
    Ref monitoring = Ref::steal(PyObject_GetAttr(module.get(), n.monitoring));
    if (!monitoring) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        return false;
    }
    int tool = -1;
    if (!take_tool(monitoring.get(), tool)) return false;
    Ref events = require(PyObject_GetAttr(monitoring.get(), n.events));
    const long bits = event_bit(events.get(), n.raise_event) | event_bit(events.get(), n.reraise_event) |
                      event_bit(events.get(), n.handled_event) | event_bit(events.get(), n.unwind_event);
    const auto route = [&](PyObject* name, PyObject* callback) {
        // register_callback accepts a single event at a time, so each gets its own call with its
        // own bit, while set_events below takes all four joined in one mask.
        Ref bit = require(PyLong_FromLong(event_bit(events.get(), name)));
        Ref before = call_monitoring(monitoring.get(), n.register_callback, tool, bit.get(), callback);
    };
    route(n.raise_event, on_raise);
    route(n.reraise_event, on_raise);
    route(n.handled_event, on_leave);
    route(n.unwind_event, on_leave);
    Ref mask = require(PyLong_FromLong(bits));
    // Switched on last, when all four callbacks are in place, so that no enabled event comes up
    // without its callback.
    Ref set = call_monitoring(monitoring.get(), n.set_events, tool, mask.get());
    return true;
}

Ref monitoring_module() {
    Ref module = import(names().sys);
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
    // Reached only when all six ids have a holder; raise throws, so no value is returned from
    // here.
    raise(PyExc_RuntimeError, "orvo: the monitoring engine needs a sys.monitoring tool id, and all six are taken");
}

long monitoring_event(PyObject* monitoring, const char* name) {
    Ref events = require(PyObject_GetAttrString(monitoring, "events"));
    Ref key = require(PyUnicode_InternFromString(name));
    return event_bit(events.get(), key.get());
}

void register_callback(PyObject* monitoring, int tool, long event, PyObject* callback) {
    // The format letters must match the C types, as the variadic call checks nothing: i for the
    // int, l for the long, O for the object. None as the callback removes the one registered. The
    // call returns the previous callback, held only to be released.
    Ref before = require(PyObject_CallMethod(monitoring, "register_callback", "ilO", tool, event, callback));
}

void set_events(PyObject* monitoring, int tool, long events) {
    // The mask replaces the tool's global events instead of adding to them: passing one new bit
    // switches the earlier ones off, and 0 switches off all.
    Ref done = require(PyObject_CallMethod(monitoring, "set_events", "il", tool, events));
}

void restart_events(PyObject* monitoring) {
    // Brings back events that callbacks switched off by returning DISABLE, for every tool and not
    // just this one. The null format means a call without arguments.
    Ref done = require(PyObject_CallMethod(monitoring, "restart_events", nullptr));
}

Ref getattr_static() {
    Ref module = import(names().inspect);
    return require(PyObject_GetAttr(module.get(), names().getattr_static));
}

Ref property_type() {
    Ref module = import(names().builtins);
    return require(PyObject_GetAttr(module.get(), names().property));
}

}  // namespace orvo::host
