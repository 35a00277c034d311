// One trace per test: a new trace id at each test start, a save at each test end.
#include "capture/test_boundary.h"

#include <string_view>
#include <utility>

#include "lib/errors.h"
#include "lib/names.h"
#include "lib/text.h"
#include "records/ids.h"
#include "profiler/trace_document.h"

namespace orvo {

void check_test_boundary(OrvoProfiler& record, PyObject* result) {
    Ref type = require(PyObject_GetItem(result, names().type));
    std::string_view text = utf8_of_str(type.get());
    if (text == "end_test") {
        // Nothing is reset: a failed save leaves the range to be stored again
        // by the next end, and records after an end belong to no test.
        save_in_db(record, record.start_test_index);
    } else if (text == "start_test") {
        // No end stores what came before a start again: it goes, so that a
        // test run holds one test's records, not the run's. Its start record
        // moves to a list of its own first, so that a failure changes nothing.
        RecordList kept;
        kept.append(record.frames_of_interest.at(record.frames_of_interest.size() - 1));
        record.trace_id = new_trace_id();
        record.frames_of_interest = std::move(kept);
        record.parent_trace_id = record.registered_parent_trace_id;
        record.start_test_index = 0;
        record.trace_bytes = record.frames_of_interest.at(0).size() + 1;
        record.dropped_records = 0;
    }
}

bool may_be_test_boundary(PyObject* result) {
    PyObject* type = PyObject_GetItem(result, names().type);
    if (!type) {
        // A Ctrl-C is no unreadable type: it goes on.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
        PyErr_Clear();
        return true;
    }
    Ref owned = Ref::steal(type);
    if (!PyUnicode_Check(type)) return true;
    return PyUnicode_CompareWithASCIIString(type, "end_test") == 0 ||
           PyUnicode_CompareWithASCIIString(type, "start_test") == 0;
}

}  // namespace orvo
