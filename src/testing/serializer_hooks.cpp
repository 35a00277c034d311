// Test and benchmark hooks for the native value writer.
#include <algorithm>
#include <chrono>
#include <string>

#include "lib/errors.h"
#include "lib/text.h"
#include "render/bridge.h"
#include "render/value_writer.h"
#include "testing/hooks.h"

namespace orvo::testing {

namespace {

// render_native(value) -> str or None: the native writer's text, None when it
// left the value to the host serializer.
PyObject* render_native(PyObject*, PyObject* value) {
    return guard([&]() -> PyObject* {
        std::string out;
        if (!write_value_natively(out, value)) Py_RETURN_NONE;
        return new_str(out).release();
    });
}

// set_native_serializer(on) -> bool: switches the native writer, returns whether it was on.
PyObject* set_native_serializer(PyObject*, PyObject* flag) {
    int on = PyObject_IsTrue(flag);
    if (on < 0) return nullptr;
    bool was = native_writer_enabled();
    set_native_writer_enabled(on == 1);
    return PyBool_FromLong(was);
}

// _bench_dump_json(value, n) -> float: seconds per dump_json_into of `value`,
// best of batches, without the cost of a Python call.
PyObject* bench_dump_json(PyObject*, PyObject* args) {
    PyObject* value = nullptr;
    Py_ssize_t n = 0;
    if (!PyArg_ParseTuple(args, "On", &value, &n)) return nullptr;
    return guard([&]() -> PyObject* {
        using Clock = std::chrono::steady_clock;
        std::string out;
        double best = 1e300;
        for (int batch = 0; batch < 5; ++batch) {
            Clock::time_point start = Clock::now();
            for (Py_ssize_t i = 0; i < n; ++i) {
                out.clear();
                dump_json_into(out, value);
            }
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            best = std::min(best, seconds / static_cast<double>(std::max<Py_ssize_t>(n, 1)));
        }
        return PyFloat_FromDouble(best);
    });
}

HookRegistration render_native_hook{
    {"render_native", render_native, METH_O, "render_native(value) -> str or None: the native value writer's text."}};
HookRegistration set_native_serializer_hook{{"set_native_serializer", set_native_serializer, METH_O, nullptr}};
HookRegistration bench_dump_json_hook{{"_bench_dump_json", bench_dump_json, METH_VARARGS, nullptr}};

}  // namespace

}  // namespace orvo::testing
