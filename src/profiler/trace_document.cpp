// The trace document and its hand-over to the host's storage function.
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "host/host.h"
#include "json/json_writer.h"
#include "lib/errors.h"
#include "lib/faults.h"
#include "lib/names.h"
#include "lib/utf8.h"
#include "records/ids.h"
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
    // The document is what comes before the records, the records, and what follows them.
    std::string head;
    head += "{\"command_line_args\":[";
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) head.push_back(',');
        json::write_string(head, argv[i]);
    }
    head += "],\"current_commit_sha\":";
    if (commit) {
        json::write_string(head, *commit);
    } else {
        head += "null";
    }
    head += ",\"frames_of_interest\":[";
    std::string text;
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

    const RecordList& records = record.frames_of_interest;
    if (utf8::is_ascii(head) && utf8::is_ascii(text) && records.joined_is_ascii(first)) {
        // Written straight into the str handed over: the text is held once, not twice.
        const std::size_t size = records.joined_size(first);
        Ref document = require(PyUnicode_New(static_cast<Py_ssize_t>(head.size() + size + text.size()), 127));
        char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(document.get()));
        std::memcpy(out, head.data(), head.size());
        records.join_to(out + head.size(), first);
        std::memcpy(out + head.size() + size, text.data(), text.size());
        host::call_storage(storage.get(), record.db_path, record.trace_id, std::move(document), wal_mode.get());
        return;
    }
    records.join_into(head, first);
    head += text;
    std::string().swap(text);
    host::call_storage(storage.get(), record.db_path, record.trace_id, std::move(head), wal_mode.get());
}

}  // namespace orvo
