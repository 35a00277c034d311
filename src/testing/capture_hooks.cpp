// Test-only views of the capture: its rule table and what a profiler holds.
#include "capture/library_rules.h"
#include "capture/monitoring.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "profiler/orvo_profiler.h"
#include "testing/hooks.h"

namespace orvo::testing {

namespace {

// record_memory(native_profiler) -> (records, bytes of their JSON text,
// bytes held for them, call frames open)
PyObject* record_memory(PyObject*, PyObject* object) {
    // Every step that can throw runs inside the guarded lambda, the type check included.
    return guard([&]() -> PyObject* {
        // The check comes before known_cast, so the fields below are read only from an object
        // known to be a profiler.
        if (!is_orvo_profiler(object)) raise_conversion(object, "OrvoProfiler");
        auto* o = known_cast<OrvoProfilerObject>(object);
        // The borrow is taken before the record is touched and lasts until the lambda returns, so
        // all four numbers are read while it is held.
        SharedBorrow hold(o->borrow);
        const RecordList& records = o->record->frames_of_interest;
        size_t text_bytes = 0;
        // Adds up the text of each record alone, with no separators, so it can be set against
        // bytes_held() in the result.
        for (size_t i = 0; i < records.size(); ++i) text_bytes += records.at(i).size();
        // The n format reads a Py_ssize_t from the variable arguments, where nothing is converted,
        // so each size_t has to be cast.
        return Py_BuildValue("(nnnn)", static_cast<Py_ssize_t>(records.size()), static_cast<Py_ssize_t>(text_bytes),
                             static_cast<Py_ssize_t>(records.bytes_held()),
                             static_cast<Py_ssize_t>(o->record->call_frames.size()));
    });
}

// An empty pattern becomes None, so a rule without an unless-file differs visibly from one that
// has a pattern.
Ref text_or_none(std::string_view text) {
    return text.empty() ? Ref::borrow(Py_None) : new_str(text);
}

// library_rules() -> [(processor name, position, code name, file pattern,
// unless-file pattern or None, events, check)], in table order.
PyObject* library_rules_hook(PyObject*, PyObject*) {
    return guard([]() -> PyObject* {
        // Indexed by the numeric value of the rule's events, 0 to 3, so 3 reads as "call and
        // return". The index is not checked: a new enumerator needs its text added here, and the
        // same holds for the checks table.
        static constexpr const char* events[] = {"", "call", "return", "call and return"};
        static constexpr const char* checks[] = {"none", "huey self", "sql code"};
        Ref list = require(PyList_New(0));
        for (const LibraryRule& rule : library_rules) {
            // One number serves twice, as the index into processor_names and as the position
            // reported in the row.
            const auto position = static_cast<std::size_t>(rule.position);
            Ref name = new_str(processor_names[position]);
            Ref index = require(PyLong_FromSize_t(position));
            Ref code_name = new_str(rule.code_name);
            Ref pattern = new_str(rule.file_pattern);
            Ref unless = text_or_none(rule.unless_file);
            Ref taken = new_str(events[static_cast<unsigned>(rule.events)]);
            Ref check = new_str(checks[static_cast<unsigned>(rule.check)]);
            // PyTuple_Pack takes its own references, so the Refs can drop theirs at the end of
            // each pass. The 7 must match the number of items passed.
            Ref row = require(PyTuple_Pack(7, name.get(), index.get(), code_name.get(), pattern.get(), unless.get(),
                                           taken.get(), check.get()));
            // The list also takes its own reference to the row.
            require_status(PyList_Append(list.get(), row.get()));
        }
        // Hands the list's reference to the caller; if a step above throws, the Ref drops the
        // half-built list instead.
        return list.release();
    });
}

// monitoring_events_told() -> how many events the monitoring engine's callbacks were told of.
PyObject* monitoring_events_told(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLongLong(monitoring::events_told());
}

HookRegistration monitoring_events_told_hook{{"monitoring_events_told", monitoring_events_told, METH_NOARGS, nullptr}};

HookRegistration library_rules_registration{
    {"library_rules", library_rules_hook, METH_NOARGS, "library_rules() -> the library rule table, one tuple a rule"}};

HookRegistration record_memory_hook{{"record_memory", record_memory, METH_O,
                                     "record_memory(native_profiler) -> (records, text bytes, bytes held, "
                                     "open call frames)"}};

}  // namespace

}  // namespace orvo::testing
