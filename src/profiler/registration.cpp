// Building a profiler record from the host profiler object.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Only the lookup is forgiving: a missing key gives an empty list, while a value that is a str or
// no sequence still raises from to_string_list.
static std::vector<Finder> finders_from(PyObject* filters, PyObject* key) {
    std::vector<Finder> finders;
    Ref patterns = optional_item(filters, key);
    if (!patterns) return finders;
    for (std::string& pattern : to_string_list(patterns.get())) finders.emplace_back(pattern);
    return finders;
}

// An optional attribute: empty when missing, when its read raises anything,
// or when it is None.
static Ref optional_attribute(PyObject* object, PyObject* name) {
    PyObject* value = PyObject_GetAttr(object, name);
    if (!value) PyErr_Clear();
    Ref owned = Ref::steal(value);
    if (owned.is(Py_None)) return Ref();
    return owned;
}

// A bool passes the check as a subclass of int, so True reads as 1. A negative or too large int
// raises OverflowError.
static std::size_t size_from(PyObject* value) {
    if (!PyLong_Check(value)) raise_conversion(value, "usize");
    std::size_t size = PyLong_AsSize_t(value);
    // The largest size_t is both the error mark and a valid result, so only a pending exception
    // means failure.
    if (size == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw_pending();
    return size;
}

// The serial of a registration with these filters. What the decision cache
// holds for a code object follows from its names and the filters alone, so
// registrations with the same filters share a serial and each finds the
// routes the ones before it computed: a server that registers once per
// request decides each code object once, not once per request. The last few
// filter sets are kept (registration runs under the interpreter lock); an
// older one comes back with a new serial, which costs only a recomputation.
static std::uint64_t serial_for(const std::vector<Finder>& include, const std::vector<Finder>& ignore) {
    // Each pattern with its length before it, each list with its count: one
    // text for one pair of lists, whatever bytes the patterns hold.
    std::string key;
    for (const std::vector<Finder>* list : {&include, &ignore}) {
        key.append(std::to_string(list->size())).push_back(';');
        for (const Finder& f : *list) key.append(std::to_string(f.pattern().size())).append(":").append(f.pattern());
    }

    struct Seen {
        std::string key;
        std::uint64_t serial;
    };
    constexpr std::size_t kept = 8;
    static std::vector<Seen>* const seen = new std::vector<Seen>();  // never destroyed: used up to the end
    static std::uint64_t counter = 0;
    for (std::size_t i = 0; i < seen->size(); ++i) {
        if ((*seen)[i].key == key) {
            // Most recent last, so the oldest goes first.
            std::rotate(seen->begin() + static_cast<std::ptrdiff_t>(i),
                        seen->begin() + static_cast<std::ptrdiff_t>(i) + 1, seen->end());
            return seen->back().serial;
        }
    }
    if (seen->size() == kept) seen->erase(seen->begin());
    seen->push_back(Seen{std::move(key), ++counter});
    return counter;
}

OrvoProfiler build_profiler_record(PyObject* host) {
    const Names& n = names();
    OrvoProfiler record;

    record.config = require(PyObject_GetAttr(host, n.config));
    if (Ref filters = optional_item(record.config.get(), n.filters)) {
        record.include_frames = finders_from(filters.get(), n.include_frames);
        record.ignore_frames = finders_from(filters.get(), n.ignore_frames);
    }
    if (Ref cap = optional_item(record.config.get(), n.max_trace_bytes)) {
        record.max_trace_bytes = size_from(cap.get());
    }
    if (Ref lenient = optional_item(record.config.get(), n.lenient_frame_paths)) {
        if (!PyBool_Check(lenient.get())) raise_conversion(lenient.get(), "PyBool");
        if (lenient.is(Py_True)) record.unresolved_paths = UnresolvedPaths::Name;
    }

    Ref db_path = require(PyObject_GetAttr(host, n.db_path));
    Ref db_path_text = require(PyObject_Str(db_path.get()));
    record.db_path = std::string(utf8_of_str(db_path_text.get()));

    Ref one_trace = require(PyObject_GetAttr(host, n.one_trace_per_test));
    if (!PyBool_Check(one_trace.get())) raise_conversion(one_trace.get(), "PyBool");
    record.one_trace_per_test = one_trace.is(Py_True);

    Ref trace_id = require(PyObject_GetAttr(host, n.trace_id));
    record.trace_id = std::string(utf8_of_str(trace_id.get()));
    if (Ref parent = optional_attribute(host, n.parent_trace_id)) {
        record.registered_parent_trace_id = std::string(utf8_of_str(parent.get()));
        record.parent_trace_id = record.registered_parent_trace_id;
    }
    record.pid = getpid();

    Ref processors = require(PyObject_GetAttr(host, n._default_include_frames));
    record.default_include_frames = to_object_list(processors.get());

    ORVO_FAULT_POINT("registration.timestamp");
    record.timestamp = timestamp(true);
    record.serial = serial_for(record.include_frames, record.ignore_frames);
    return record;
}

double timestamp(bool panic_on_failure) {
    const timespec now = wall_clock();
    if (now.tv_sec < 0) {
        if (panic_on_failure) raise_panic("System time is before unix epoch");
        raise(PyExc_RuntimeError, "System time is before unix epoch");
    }
    // Joins both parts into fractional seconds: 1 s and 500000000 ns give 1.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace orvo
