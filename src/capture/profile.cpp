// The profile callback: checks, the exclusive borrow, and the stages in order.
#include "capture/profile.h"

#include "capture/decision.h"
#include "capture/frame_filters.h"
#include "capture/frame_processor.h"
#include "capture/frame_record.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/faults.h"

namespace orvo {

namespace {

// The method `profile` of the record: runs while the exclusive borrow is held.
// `arg` is null at the return of a frame that an exception unwinds (3.12
// passes None, and the frame record asks the frame); the stages other than
// the frame record see None there.
void profile_event(OrvoProfiler& record, PyObject* frame_object, Event event, PyObject* raw_arg) {
    const bool unwound = raw_arg == nullptr && event == Event::Return;
    PyObject* arg = raw_arg ? raw_arg : Py_None;
    if (!compat::is_frame(frame_object)) raise_conversion(frame_object, "PyFrame");
    auto* frame = reinterpret_cast<PyFrameObject*>(frame_object);
    ORVO_FAULT_POINT("profile");
    Ref code = compat::frame_code(frame);
    const Route route = routes_for(record, code.get()).of(event);

    switch (route.kind) {
        case Route::Include:
            process_frame(record, Ref::borrow(frame_object), event, Ref::borrow(arg), unwound);
            return;
        case Route::Ignore:
            return;
        case Route::Processor:
            apply_frame_processor(record, frame_processor_at(record, route.processor), frame, event, arg);
            return;
        case Route::Huey: {
            PyObject* processor = frame_processor_at(record, route.processor);
            if (use_huey_filter(frame, processor)) {
                apply_frame_processor(record, processor, frame, event, arg);
                return;
            }
            break;
        }
        case Route::Sql: {
            PyObject* processor = frame_processor_at(record, route.processor);
            if (use_sql_filter(frame, processor)) {
                apply_frame_processor(record, processor, frame, event, arg);
                return;
            }
            break;
        }
        case Route::Default:
            break;
    }
    if (route.excluded || attrs_filter(frame)) return;
    process_frame(record, Ref::borrow(frame_object), event, Ref::borrow(arg), unwound);
}

// Most events belong to code whose route the cache already holds and that
// records nothing (ignored, or excluded by default). Settle those with a
// few loads and compares; everything else, failures included, takes the
// full path below, which decides them the same way.
inline bool fast_skip(PyObject* obj, PyFrameObject* frame, Event event) noexcept {
    if (!obj || !frame || Py_TYPE(obj) != orvo_profiler_type_if_made) return false;
    if (Py_TYPE(frame) != &PyFrame_Type) return false;
    auto* object = reinterpret_cast<OrvoProfilerObject*>(obj);
    if (!object->borrow.is_free() || !object->record) return false;
    // Where the frame struct is closed (3.11+), a new reference, dropped
    // here by hand: the frame still holds the code, so nothing is freed.
    PyObject* code = compat::frame_code_borrowed(frame);
    PyObject* owned = code ? nullptr : compat::frame_code(frame).release();
    Route route;
    const bool cached = cached_route(*object->record, code ? code : owned, event, route);
    Py_XDECREF(owned);
    if (!cached) return false;
    return route.kind == Route::Ignore || (route.kind == Route::Default && route.excluded);
}

}  // namespace

// Everything but the fast skip: kept out of line so that the callback itself
// stays a few instructions with no stack frame to build.
[[gnu::noinline]] static int profile_full(PyObject* obj, PyFrameObject* frame, Event event, PyObject* arg) {
    return guard_status([&]() -> int {
        if (!obj) throw_pending();
        if (!is_orvo_profiler(obj)) raise_conversion(obj, "OrvoProfiler");
        // Host code run by a stage may replace this thread's profile function
        // and so drop the interpreter's reference to `obj`: keep it alive.
        Ref keep = Ref::borrow(obj);
        auto* object = reinterpret_cast<OrvoProfilerObject*>(obj);
        ExclusiveBorrow hold(object->borrow);
        if (!frame) throw_pending();
        profile_event(*object->record, reinterpret_cast<PyObject*>(frame), event, arg);
        return 0;
    });
}

int profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    Event event;
    if (what == PyTrace_CALL) {
        event = Event::Call;
    } else if (what == PyTrace_RETURN) {
        event = Event::Return;
    } else {
        return 0;
    }
    if (fast_skip(obj, frame, event)) return 0;
    return profile_full(obj, frame, event, arg);
}

int noop_profile(PyObject*, PyFrameObject*, int, PyObject*) {
    return 0;
}

}  // namespace orvo
