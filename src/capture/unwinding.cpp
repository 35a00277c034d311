// The exception that unwinds a recorded frame: watched through sys.monitoring
// (3.12 on) and described for the frame's exit record.
//
// The legacy profile function is told of an unwind with no exception, and the
// per-code monitoring events carry none: only the raise, reraise, handled and
// unwind events do, and they cannot be switched on per code. A frame's unwind
// follows at once the raise or reraise event of that same frame (no handler
// runs in between), and the profile function is told of it before the other
// tools (the interpreter calls tools from the highest id down). So the raise
// keeps the exception, the profile's return event takes it, and the handled
// or unwind event that closes the raise lets it go: it is never held longer
// than the interpreter holds it in flight.
#include "capture/unwinding.h"

#include <cstdint>

#include "capture/decision.h"
#include "capture/profile.h"
#include "host/host.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/module_face.h"
#include "lib/text.h"

namespace orvo {

namespace {

// The record of the orvo profile function this thread runs, when it is free.
OrvoProfiler* thread_record() noexcept {
    PyThreadState* state = PyThreadState_Get();
    if (state->c_profilefunc != profile || !state->c_profileobj) return nullptr;
    if (Py_TYPE(state->c_profileobj) != orvo_profiler_type_if_made) return nullptr;
    auto* object = known_cast<OrvoProfilerObject>(state->c_profileobj);
    return object->borrow.is_free() ? object->record : nullptr;
}

// Whether the cache already says that `code` records nothing.
bool surely_unrecorded(const OrvoProfiler& record, PyObject* code) noexcept {
    Route route;
    if (!PyCode_Check(code) || !cached_route(record, code, Event::Return, route)) return false;
    return route.kind == Route::Ignore || route.kind == Route::Processor ||
           (route.kind == Route::Default && route.excluded);
}

void forget(OrvoProfiler& record) noexcept {
    record.unwinding_code = 0;
    record.unwinding = Ref();
}

// Callbacks (code, offset, exception). They never fail: a monitoring callback
// that raises would raise into the program.
PyObject* on_raise(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (OrvoProfiler* record = nargs == 3 ? thread_record() : nullptr) {
        if (surely_unrecorded(*record, args[0])) {
            forget(*record);
        } else {
            record->unwinding_code = reinterpret_cast<std::uintptr_t>(args[0]);
            record->unwinding = Ref::borrow(args[2]);
        }
    }
    Py_RETURN_NONE;
}

PyObject* on_leave(PyObject*, PyObject* const*, Py_ssize_t) {
    if (OrvoProfiler* record = thread_record()) forget(*record);
    Py_RETURN_NONE;
}

PyMethodDef on_raise_def = {"_orvo_on_raise", fastcall(on_raise), METH_FASTCALL, nullptr};
PyMethodDef on_leave_def = {"_orvo_on_leave", fastcall(on_leave), METH_FASTCALL, nullptr};

// str(exception) runs no code of the program only when the type keeps
// BaseException's __str__ and every argument is a builtin scalar, whose str
// and repr are builtin too.
bool str_is_builtin(PyObject* exception) {
    if (Py_TYPE(exception)->tp_str != known_cast<PyTypeObject>(PyExc_BaseException)->tp_str) return false;
    PyObject* args = known_cast<PyBaseExceptionObject>(exception)->args;
    if (!args || !PyTuple_CheckExact(args)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* arg = PyTuple_GET_ITEM(args, i);
        if (PyLong_CheckExact(arg)) {
            // A huge int's str may fail on the digit limit: left out.
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(arg, &overflow);
            if (overflow != 0) return false;
        } else if (!PyUnicode_CheckExact(arg) && !PyFloat_CheckExact(arg) && !PyBool_Check(arg) && arg != Py_None) {
            return false;
        }
    }
    return true;
}

constexpr Py_ssize_t max_message_chars = 500;

}  // namespace

void watch_unwinds() {
    if constexpr (compat::has_monitoring) {
        static bool tried = false;
        if (tried) return;
        tried = true;
        // Made once and kept for the process: the interpreter holds them too.
        static PyObject* const raise_callback = require(PyCFunction_New(&on_raise_def, nullptr)).release();
        static PyObject* const leave_callback = require(PyCFunction_New(&on_leave_def, nullptr)).release();
        try {
            host::watch_exceptions(raise_callback, leave_callback);
        } catch (const PyErrOccurred&) {
            // Refused (another tool took the id meanwhile, say): exits keep
            // their "how" alone, as on the interpreters without monitoring.
            PyErr_Clear();
        }
    }
}

Ref take_unwinding(OrvoProfiler& record, PyObject* code) noexcept {
    Ref exception = std::move(record.unwinding);
    const bool same = record.unwinding_code == reinterpret_cast<std::uintptr_t>(code);
    record.unwinding_code = 0;
    return same ? exception : Ref();
}

ExceptionText describe_exception(PyObject* exception) {
    ExceptionText out;
    Ref type = require(compat::type_qualified_name(Py_TYPE(exception)));
    out.type = text_of(type.get());
    if (!PyExceptionInstance_Check(exception) || !str_is_builtin(exception)) return out;
    Ref text = require(PyObject_Str(exception));
    Ref masked = host::mask_text(text.get());
    if (!PyUnicode_Check(masked.get())) raise_conversion(masked.get(), "PyString");
    const Py_ssize_t length = PyUnicode_GetLength(masked.get());
    if (length < 0) throw_pending();
    if (length > max_message_chars) {
        // Cut where it is seen to be: the ellipsis says that more followed.
        Ref head = require(PyUnicode_Substring(masked.get(), 0, max_message_chars));
        out.message = text_of(head.get()) + "\u2026";
    } else {
        out.message = text_of(masked.get());
    }
    return out;
}

}  // namespace orvo
