// The trace document and its hand-over to the host's storage function.
#include "host/host.h"
#include "lib/errors.h"
#include "lib/faults.h"
#include "lib/names.h"
#include "render/json_writer.h"
#include "profiler/trace_document.h"

namespace orvo {

void save_in_db(const OrvoProfiler& record, size_t first) {
    std::string version = host::version();
    std::optional<std::string> commit = host::commit_sha();
    std::vector<std::string> argv = host::argv();

    PyObject* wal = PyObject_GetItem(record.config.get(), names().wal_mode);
    if (!wal) PyErr_Clear();
    Ref wal_mode = wal ? Ref::steal(wal) : Ref::borrow(Py_None);

    Ref storage = host::storage_function();

    ORVO_FAULT_POINT("save_in_db.write");
    std::string text;
    text += "{\"command_line_args\":[";
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) text.push_back(',');
        json::write_string(text, argv[i]);
    }
    text += "],\"current_commit_sha\":";
    if (commit) {
        json::write_string(text, *commit);
    } else {
        text += "null";
    }
    text += ",\"frames_of_interest\":[";
    record.frames_of_interest.join_into(text, first);
    text += "],\"meta\":{\"version\":";
    json::write_string(text, version);
    text += ",\"use_frame_boundaries\":true},\"timestamp\":";
    json::write_double(text, record.timestamp);
    text += ",\"trace_id\":";
    json::write_string(text, record.trace_id);
    text.push_back('}');

    host::call_storage(storage.get(), record.db_path, record.trace_id, text, wal_mode.get());
}

}  // namespace orvo
