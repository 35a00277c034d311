// Test-only views of what a profiler has captured, for tests and benchmarks.
#include "lib/errors.h"
#include "profiler/orvo_profiler.h"
#include "testing/hooks.h"

namespace orvo::testing {

namespace {

// record_memory(native_profiler) -> (records, bytes of their JSON text,
// bytes held for them, call frames open)
PyObject* record_memory(PyObject*, PyObject* object) {
    return guard_object([&]() -> PyObject* {
        if (!is_orvo_profiler(object)) raise_conversion(object, "OrvoProfiler");
        auto* o = reinterpret_cast<OrvoProfilerObject*>(object);
        SharedBorrow hold(o->borrow);
        const RecordList& records = o->record->frames_of_interest;
        size_t text_bytes = 0;
        for (size_t i = 0; i < records.size(); ++i) text_bytes += records.at(i).size();
        return Py_BuildValue("(nnnn)", static_cast<Py_ssize_t>(records.size()), static_cast<Py_ssize_t>(text_bytes),
                             static_cast<Py_ssize_t>(records.bytes_held()),
                             static_cast<Py_ssize_t>(o->record->call_frames.size()));
    });
}

HookRegistration record_memory_hook{{"record_memory", record_memory, METH_O,
                                     "record_memory(native_profiler) -> (records, text bytes, bytes held, "
                                     "open call frames)"}};

}  // namespace

}  // namespace orvo::testing
