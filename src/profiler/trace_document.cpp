// The trace document and its hand-over to the host's storage function.
#include <unistd.h>

#include <utility>

#include "host/host.h"
#include "lib/errors.h"
#include "lib/faults.h"
#include "lib/names.h"
#include "records/ids.h"
#include "render/json_writer.h"
#include "profiler/trace_document.h"

namespace orvo {

namespace {

// A forked child holds its parent's records and trace id: stored under that
// id, one trace would replace the other. The child's trace takes an id of its
// own and links to the parent's.
void own_trace_after_fork(OrvoProfiler& record) {
    const pid_t pid = getpid();
    if (pid == record.pid) return;
    std::string id = new_trace_id();
    record.parent_trace_id = std::move(record.trace_id);
    record.registered_parent_trace_id = record.parent_trace_id;
    record.trace_id = std::move(id);
    record.pid = pid;
}

}  // namespace

void save_in_db(OrvoProfiler& record, size_t first) {
    own_trace_after_fork(record);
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
    text += "],\"meta\":{";
    if (record.dropped_records > 0) {
        text += "\"dropped_records\":";
        json::write_u64(text, record.dropped_records);
        text.push_back(',');
    }
    text += "\"version\":";
    json::write_string(text, version);
    text += ",\"use_frame_boundaries\":true}";
    if (!record.parent_trace_id.empty()) {
        text += ",\"parent_trace_id\":";
        json::write_string(text, record.parent_trace_id);
    }
    text += ",\"timestamp\":";
    json::write_double(text, record.timestamp);
    text += ",\"trace_id\":";
    json::write_string(text, record.trace_id);
    text.push_back('}');

    host::call_storage(storage.get(), record.db_path, record.trace_id, std::move(text), wal_mode.get());
}

}  // namespace orvo
