// Test hooks for ids, the frame path and qualified names.
#include <Python.h>
#include <frameobject.h>

#include <string>

#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/os_error.h"
#include "lib/text.h"
#include "records/frame_path.h"
#include "records/ids.h"
#include "render/qualname.h"
#include "testing/hooks.h"

namespace orvo::testing {

namespace {

// Checks the type before the cast, so the hooks below can take any Python object and report a
// wrong one as a conversion error.
PyFrameObject* as_frame(PyObject* value) {
    if (!compat::is_frame(value)) raise_conversion(value, "PyFrame");
    return known_cast<PyFrameObject>(value);
}

// Only a missing value becomes None; an empty string that is present stays an empty str.
PyObject* optional_str(const std::optional<std::string>& text) {
    if (!text) Py_RETURN_NONE;
    return new_str(*text).release();
}

PyObject* new_frame_id_hook(PyObject*, PyObject*) {
    return guard([] { return new_str(new_frame_id().view()).release(); });
}

// Shared by the two path hooks, which differ only in the policy they pass, so a test can send one
// frame through both. The frame check is inside the guard because as_frame throws.
PyObject* frame_path_of(PyObject* frame, UnresolvedPaths unresolved) {
    return guard([&] {
        std::string out;
        frame_path_into(out, as_frame(frame), unresolved);
        return new_str(out).release();
    });
}

PyObject* frame_path_hook(PyObject*, PyObject* frame) {
    return frame_path_of(frame, UnresolvedPaths::Fail);
}

PyObject* lenient_frame_path_hook(PyObject*, PyObject* frame) {
    return frame_path_of(frame, UnresolvedPaths::Name);
}

PyObject* get_qualname_hook(PyObject*, PyObject* frame) {
    return guard([&] { return optional_str(get_qualname(as_frame(frame))); });
}

// The fallback chain alone, with its failures raised rather than hidden, so
// that it can be exercised on interpreters that have co_qualname too.
PyObject* get_qualname_inner_hook(PyObject*, PyObject* frame) {
    // Unlike get_qualname_hook, this calls the inner function directly and supplies the code name
    // itself.
    return guard([&] {
        PyFrameObject* f = as_frame(frame);
        // This reference keeps the code object alive until the inner call has finished with the
        // name taken from it.
        Ref code = compat::frame_code(f);
        return optional_str(_get_qualname_inner(f, compat::code_name(code.get())));
    });
}

PyObject* raise_os_error_hook(PyObject*, PyObject* number) {
    return guard([&]() -> PyObject* {
        // PyLong_AsLong gives -1 both for an error and for the number -1, so the next line also
        // asks whether an exception is pending.
        int err = static_cast<int>(PyLong_AsLong(number));
        if (err == -1 && PyErr_Occurred()) throw_pending();
        // The lambda has no return statement, since this call leaves by throwing. That is why its
        // return type is spelled out: deduction would give void.
        raise_os_error(err);
    });
}

// Each static object below adds its function to the registry when this file's statics are
// initialized, so the entries must exist before add_hooks walks the registry.
HookRegistration frame_id{{"new_frame_id", new_frame_id_hook, METH_NOARGS, nullptr}};
HookRegistration frame_path{{"frame_path", frame_path_hook, METH_O, nullptr}};
HookRegistration lenient_frame_path{{"lenient_frame_path", lenient_frame_path_hook, METH_O, nullptr}};
HookRegistration qualname{{"get_qualname", get_qualname_hook, METH_O, nullptr}};
HookRegistration qualname_inner{{"get_qualname_inner", get_qualname_inner_hook, METH_O, nullptr}};
HookRegistration os_error{{"raise_os_error", raise_os_error_hook, METH_O, nullptr}};

}  // namespace

}  // namespace orvo::testing
