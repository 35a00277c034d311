// The monitoring engine (see monitoring.h).
//
// The callbacks receive the code object, not the frame: an event of code whose
// route the cache holds and that records nothing is settled from the code alone,
// and answered DISABLE where the route says it is never recorded whatever the
// frame, so that its location reports nothing more until the filters change.
// The interpreter calls the tools of one event from the highest id down and the
// profile function (ids 6 and 7) first; the events map to the profile
// function's as CPython's own legacy profiler maps them: PY_START, PY_RESUME
// and PY_THROW are calls (the last with compat::profile_throw_arg),
// PY_RETURN and PY_YIELD returns with the value, PY_UNWIND a return with what
// the profile function is given there (compat::profile_unwind_arg).
//
// Which registration records a thread is kept in the thread's state dict, a
// capsule that owns the object and dies with the thread state; a thread-local
// copy of the pointer, checked against the thread state's id, is what the
// callbacks read.
#include "capture/monitoring.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "capture/decision.h"
#include "capture/profile.h"
#include "host/host.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/module_face.h"
#include "profiler/orvo_profiler.h"

namespace orvo::monitoring {

#ifdef ORVO_TESTING
namespace {
unsigned long long told = 0;
}
unsigned long long events_told() noexcept {
    return told;
}
#endif

#if PY_VERSION_HEX >= 0x030C0000

namespace {

struct ThreadSlot {
    std::uint64_t state_id = 0;
    OrvoProfilerObject* object = nullptr;  // owned by the thread state's capsule
    // A registration made inside another tool's callback of an event (the
    // thread hook's first event): that event is not this one's to record, as
    // the profile function is not told of the event it was installed in.
    PyObject* skip_code = nullptr;  // compared by address only
    int skip_event = -1;
};
thread_local ThreadSlot slot;

constexpr const char* capsule_name = "orvo.monitoring";

struct Tool {
    Ref module;
    int id = -1;
    long events = 0;
    bool on = false;              // the events are set
    PyObject* disable = nullptr;  // sys.monitoring.DISABLE, kept for the process
};
Tool tool;

// The serials of the registrations installed, with how many threads each
// records. DISABLE is safe only while they all share one serial: a code the
// routes of one set of filters never records may be recorded under another.
std::vector<std::pair<std::uint64_t, int>> active;
// The serial whose routes the locations switched off so far were decided under
// (0: none since the last restart).
std::uint64_t disabled_under = 0;

std::uint64_t disable_serial() noexcept {
    return active.size() == 1 ? active.front().first : 0;
}

void count(std::uint64_t serial, int delta) noexcept {
    for (auto it = active.begin(); it != active.end(); ++it) {
        if (it->first != serial) continue;
        it->second += delta;
        if (it->second <= 0) active.erase(it);
        return;
    }
    if (delta > 0) active.emplace_back(serial, delta);
}

struct Entry {
    Ref object;
    std::uint64_t serial;
    std::uint64_t state_id;
};

void destroy_entry(PyObject* capsule) {
    auto* entry = static_cast<Entry*>(PyCapsule_GetPointer(capsule, capsule_name));
    if (!entry) {
        PyErr_Clear();
        return;
    }
    count(entry->serial, -1);
    if (slot.state_id == entry->state_id && slot.object == known_cast<OrvoProfilerObject>(entry->object.get())) {
        slot = ThreadSlot();
    }
    delete entry;
}

PyObject* state_dict() {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) raise(PyExc_RuntimeError, "orvo: the thread has no state dict");
    return dict;
}

OrvoProfilerObject* thread_object() noexcept {
    if (!slot.object) return nullptr;
    return slot.state_id == PyThreadState_Get()->id ? slot.object : nullptr;
}

PyObject* disable() noexcept {
    disabled_under = disable_serial();
    return Py_NewRef(tool.disable);
}

// The stages of an event the fast path did not settle.
[[gnu::noinline]] PyObject* full_event(OrvoProfilerObject* object, PyObject* code, Event event, PyObject* arg,
                                       bool can_disable, PyObject* exception) {
    return guard([&]() -> PyObject* {
        // A stage's host code may install another registration: keep this one alive.
        Ref keep = Ref::borrow(as_object(object));
        ExclusiveBorrow hold(object->borrow);
        OrvoProfiler& record = *object->record;
        if (!PyCode_Check(code)) raise_conversion(code, "PyCode");
        if (routes_for(record, code).of(event).skips()) {
            if (can_disable && record.serial == disable_serial()) return disable();
            Py_RETURN_NONE;
        }
        PyFrameObject* frame = PyEval_GetFrame();
        if (!frame) raise(PyExc_SystemError, "Missing frame when calling profile function.");
        Ref frame_ref = Ref::borrow(as_object(frame));
        if (exception) {
            // The exception this unwind carries: the frame's exit record names it.
            record.unwinding = Ref::borrow(exception);
            record.unwinding_code = reinterpret_cast<std::uintptr_t>(code);
        }
        dispatch_event(record, frame_ref.get(), event, arg);
        Py_RETURN_NONE;
    });
}

// One callback per kind of event, (code, offset[, value]). `Arg` says what the
// profile function is given: None, the third argument, or none (an unwind).
enum class Arg { None, Value, Throw, Unwind };

template <Event event, Arg kind, bool can_disable, int monitoring_event>
PyObject* on_event(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
#ifdef ORVO_TESTING
    ++told;
#endif
    if (nargs < (kind == Arg::None ? 2 : 3)) {
        PyErr_SetString(PyExc_TypeError, "orvo: a monitoring callback was given too few arguments");
        return nullptr;
    }
    PyObject* code = args[0];
    OrvoProfilerObject* object = thread_object();
    if (slot.skip_code) {
        const bool skip = slot.skip_code == code && slot.skip_event == monitoring_event;
        slot.skip_code = nullptr;
        if (skip) Py_RETURN_NONE;
    }
    if (!object) {
        // A thread no registration records: nothing, and DISABLE where every
        // registration installed would skip it anyway.
        const std::uint64_t serial = disable_serial();
        if (can_disable && serial != 0 && cached_skip<event>(serial, code)) return disable();
        Py_RETURN_NONE;
    }
    if (object->borrow.is_free() && cached_skip<event>(object->record->serial, code)) {
        if (can_disable && object->record->serial == disable_serial()) return disable();
        Py_RETURN_NONE;
    }
    PyObject* arg = kind == Arg::Value   ? args[2]
                    : kind == Arg::Throw ? compat::profile_throw_arg(args[2])
                    : kind == Arg::None  ? Py_None
                                         : compat::profile_unwind_arg();
    return full_event(object, code, event, arg, can_disable, kind == Arg::Unwind ? args[2] : nullptr);
}

// The PEP 669 event numbers, which the event bits are powers of two of.
constexpr int PY_START = 0, PY_RESUME = 1, PY_RETURN = 2, PY_YIELD = 3, PY_UNWIND = 12, PY_THROW = 13;

PyMethodDef callback_defs[] = {
    {"_orvo_py_start", fastcall(on_event<Event::Call, Arg::None, true, PY_START>), METH_FASTCALL, nullptr},
    {"_orvo_py_resume", fastcall(on_event<Event::Call, Arg::None, true, PY_RESUME>), METH_FASTCALL, nullptr},
    {"_orvo_py_throw", fastcall(on_event<Event::Call, Arg::Throw, false, PY_THROW>), METH_FASTCALL, nullptr},
    {"_orvo_py_return", fastcall(on_event<Event::Return, Arg::Value, true, PY_RETURN>), METH_FASTCALL, nullptr},
    {"_orvo_py_yield", fastcall(on_event<Event::Return, Arg::Value, true, PY_YIELD>), METH_FASTCALL, nullptr},
    {"_orvo_py_unwind", fastcall(on_event<Event::Return, Arg::Unwind, false, PY_UNWIND>), METH_FASTCALL, nullptr},
};
constexpr const char* event_names[] = {"PY_START", "PY_RESUME", "PY_THROW", "PY_RETURN", "PY_YIELD", "PY_UNWIND"};

// Takes the tool id and registers the callbacks, once per process.
void take_tool() {
    if (tool.id >= 0) return;
    Ref module = host::monitoring_module();
    const int id = host::take_free_tool(module.get(), "orvo");
    long events = 0;
    for (std::size_t i = 0; i < std::size(callback_defs); ++i) {
        const long bit = host::monitoring_event(module.get(), event_names[i]);
        // Made once and kept for the process: the interpreter holds them too.
        Ref callback = require(PyCFunction_New(&callback_defs[i], nullptr));
        host::register_callback(module.get(), id, bit, callback.get());
        events |= bit;
    }
    tool.disable = require(PyObject_GetAttrString(module.get(), "DISABLE")).release();
    tool.module = std::move(module);
    tool.id = id;
    tool.events = events;
}

void set_thread(Entry* entry, PyObject* capsule) {
    // Replacing the dict's item destroys the capsule it held (and counts its
    // serial out) before the new one is counted in.
    require_status(PyDict_SetItemString(state_dict(), capsule_name, capsule));
    slot.state_id = entry->state_id;
    slot.object = known_cast<OrvoProfilerObject>(entry->object.get());
}

}  // namespace

void install(PyObject* object) {
    OrvoProfilerObject* filled = filled_orvo_profiler(object);
    take_tool();
    PyThreadState* state = PyThreadState_Get();
    // One engine records a thread at a time: the profile function of another
    // registration of orvo's goes (sys.getprofile() is left alone otherwise).
    if (state->c_profilefunc == profile && state->c_profileobj &&
        Py_TYPE(state->c_profileobj) == orvo_profiler_type_if_made) {
        PyEval_SetProfile(nullptr, nullptr);
    }
    const std::uint64_t serial = filled->record->serial;
    filled->record->monitored = true;
    auto* entry = new Entry{Ref::borrow(object), serial, state->id};
    Ref capsule = Ref::steal(PyCapsule_New(entry, capsule_name, destroy_entry));
    if (!capsule) {
        delete entry;
        throw_pending();
    }
    count(serial, 1);
    // Should this fail, the capsule's destructor counts the serial out.
    set_thread(entry, capsule.get());
    slot.skip_code = nullptr;
    if (state->tracing > 0) {
        // Inside another tool's callback: this thread's current event is not ours.
        if (PyFrameObject* frame = PyEval_GetFrame()) {
            Ref code = compat::frame_code(frame);
            slot.skip_code = code.get();
            slot.skip_event = state->what_event;
        }
    }
    const std::uint64_t allowed = disable_serial();
    if (disabled_under != 0 && disabled_under != allowed) {
        // Locations switched off under other filters may be recorded now.
        host::restart_events(tool.module.get());
        disabled_under = 0;
    }
    if (!tool.on) {
        host::set_events(tool.module.get(), tool.id, tool.events);
        tool.on = true;
    }
}

void uninstall() {
    if (tool.id < 0) return;
    PyObject* dict = state_dict();
    if (PyDict_GetItemString(dict, capsule_name)) require_status(PyDict_DelItemString(dict, capsule_name));
    slot = ThreadSlot();
    // No thread recorded: nothing is told until the next registration.
    if (active.empty() && tool.on) {
        host::set_events(tool.module.get(), tool.id, 0);
        tool.on = false;
    }
}

PyObject* current() noexcept {
    return as_object(thread_object());
}

#else

void install(PyObject*) {
    raise(PyExc_RuntimeError, "orvo: the monitoring engine needs CPython 3.12 or later (sys.monitoring)");
}

void uninstall() {}

PyObject* current() noexcept {
    return nullptr;
}

#endif

}  // namespace orvo::monitoring
