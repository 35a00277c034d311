// One trace per test: a new trace id at each test start, a save at each test end.
#include "capture/test_boundary.h"

#include <string_view>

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
        record.trace_id = new_trace_id();
        record.start_test_index = record.frames_of_interest.size() - 1;
    }
}

}  // namespace orvo
