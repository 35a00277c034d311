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

// The stages of one event: runs while the exclusive borrow is held. `raw_arg` is null at the return of a frame that an exception unwinds (3.12
// passes None, and the frame record asks the frame); the stages other than
// the frame record see None there.
void dispatch_event(OrvoProfiler& record, PyObject* frame_object, Event event, PyObject* raw_arg) {
    const bool unwound = raw_arg == nullptr && event == Event::Return;
    PyObject* arg = raw_arg ? raw_arg : Py_None;
    if (!compat::is_frame(frame_object)) raise_conversion(frame_object, "PyFrame");
    auto* frame = known_cast<PyFrameObject>(frame_object);
    ORVO_FAULT_POINT("profile");
    Ref code = compat::frame_code(frame);
    const Route route = routes_for(record, code.get()).of(event);

    switch (route.kind) {
        case Route::Include: process_frame(record, Ref::borrow(frame_object), event, Borrowed(arg), unwound); return;
        case Route::Ignore: return;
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
        case Route::Default: break;
    }
    if (route.excluded || attrs_filter(frame)) return;
    process_frame(record, Ref::borrow(frame_object), event, Borrowed(arg), unwound);
}

namespace {

// Most events belong to code whose route the cache already holds and that
// records nothing (ignored, or excluded by default). Settle those with a
// few loads and compares; everything else, failures included, takes the
// full path below, which decides them the same way. What the installation
// and the interpreter guarantee is not checked again here: `obj` is a filled
// OrvoProfiler object (registration makes one, resume takes nothing else,
// the type has no subclasses, and an installed object is alive and
// reachable, so its record is never released), and `frame` is the frame of
// the event, never null (the interpreter makes sure of it before calling).
template <Event event>
inline bool fast_skip(PyObject* obj, PyFrameObject* frame) noexcept {
    auto* object = known_cast<OrvoProfilerObject>(obj);
    if (!object->borrow.is_free()) return false;
    const std::uint64_t serial = object->record->serial;
    if constexpr (compat::frame_code_is_open) {
        return cached_skip<event>(serial, compat::frame_code_borrowed(frame));
    } else {
        // A new reference, never null, dropped without asking for the lock,
        // which the callback holds: the frame still holds the code, so nothing
        // is freed.
        Ref code = compat::frame_code(frame);
        const bool skip = cached_skip<event>(serial, code.get());
        code.drop_known();
        return skip;
    }
}

}  // namespace

// Everything but the fast skip: kept out of line so that the callback itself
// stays a few instructions with no stack frame to build.
[[gnu::noinline]] static int profile_full(PyObject* obj, PyFrameObject* frame, Event event, PyObject* arg) {
    return guard([&]() -> int {
        if (!obj) throw_pending();
        if (!is_orvo_profiler(obj)) raise_conversion(obj, "OrvoProfiler");
        // Host code run by a stage may replace this thread's profile function
        // and so drop the interpreter's reference to `obj`: keep it alive.
        Ref keep = Ref::borrow(obj);
        auto* object = known_cast<OrvoProfilerObject>(obj);
        ExclusiveBorrow hold(object->borrow);
        if (!frame) throw_pending();
        dispatch_event(*object->record, as_object(frame), event, arg);
        return 0;
    });
}

int profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    if (what == PyTrace_CALL) {
        if (fast_skip<Event::Call>(obj, frame)) return 0;
        return profile_full(obj, frame, Event::Call, arg);
    }
    if (what == PyTrace_RETURN) {
        if (fast_skip<Event::Return>(obj, frame)) return 0;
        return profile_full(obj, frame, Event::Return, arg);
    }
    return 0;
}

int noop_profile(PyObject*, PyFrameObject*, int, PyObject*) {
    return 0;
}

}  // namespace orvo
