// Building a profiler record from the host profiler object.
#include <atomic>

#include "lib/clock.h"
#include "lib/errors.h"
#include "lib/faults.h"
#include "lib/names.h"
#include "lib/text.h"
#include "lib/list_conversion.h"
#include "profiler/orvo_profiler.h"

namespace orvo {

// Looks up `key` in `mapping`; an empty Ref (and no pending error) when the
// lookup raises anything, for the lookups the host may leave out.
static Ref optional_item(PyObject* mapping, PyObject* key) {
    PyObject* value = PyObject_GetItem(mapping, key);
    if (!value) PyErr_Clear();
    return Ref::steal(value);
}

static std::vector<Finder> finders_from(PyObject* filters, PyObject* key) {
    std::vector<Finder> finders;
    Ref patterns = optional_item(filters, key);
    if (!patterns) return finders;
    for (std::string& pattern : to_string_list(patterns.get())) finders.emplace_back(pattern);
    return finders;
}

static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

OrvoProfiler build_profiler_record(PyObject* host) {
    const Names& n = names();
    OrvoProfiler record;

    record.config = require(PyObject_GetAttr(host, n.config));
    if (Ref filters = optional_item(record.config.get(), n.filters)) {
        record.include_frames = finders_from(filters.get(), n.include_frames);
        record.ignore_frames = finders_from(filters.get(), n.ignore_frames);
    }

    Ref db_path = require(PyObject_GetAttr(host, n.db_path));
    Ref db_path_text = require(PyObject_Str(db_path.get()));
    record.db_path = std::string(utf8_of_str(db_path_text.get()));

    Ref one_trace = require(PyObject_GetAttr(host, n.one_trace_per_test));
    if (!PyBool_Check(one_trace.get())) raise_conversion(one_trace.get(), "PyBool");
    record.one_trace_per_test = one_trace.is(Py_True);

    Ref trace_id = require(PyObject_GetAttr(host, n.trace_id));
    record.trace_id = std::string(utf8_of_str(trace_id.get()));

    Ref processors = require(PyObject_GetAttr(host, n._default_include_frames));
    record.default_include_frames = to_object_list(processors.get());

    ORVO_FAULT_POINT("registration.timestamp");
    record.timestamp = timestamp(true);
    record.serial = next_serial();
    return record;
}

double timestamp(bool panic_on_failure) {
    const timespec now = wall_clock();
    if (now.tv_sec < 0) {
        if (panic_on_failure) raise_panic("System time is before unix epoch");
        raise(PyExc_RuntimeError, "System time is before unix epoch");
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace orvo
