// The frame record builder: one compact JSON object per recorded call or return.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "capture/frame_record.h"
#include "capture/unwinding.h"
#include "host/host.h"
#include "json/json_writer.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/faults.h"
#include "lib/names.h"
#include "lib/text.h"
#include "records/frame_path.h"
#include "records/ids.h"
#include "render/bridge.h"
#include "render/qualname.h"

namespace orvo {

namespace {

struct CallSite {
    FrameId caller_id;
    std::int32_t line_number;
};

std::int32_t line_number_of(PyObject* frame) {
    if (const std::optional<int> line = compat::frame_line(known_cast<PyFrameObject>(frame))) return *line;
    // No line (None): the attribute's way, which fails as it always has.
    Ref line = require(PyObject_GetAttr(frame, names().f_lineno));
    Ref index = require(PyNumber_Index(line.get()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw_pending();
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    return static_cast<std::int32_t>(value);
}

// The nearest recorded caller still open, with the line it is at now.
std::optional<CallSite> call_site_of(const OrvoProfiler& record, Event event) {
    if (event != Event::Call || record.call_frames.empty()) return std::nullopt;
    const CallFrame& top = record.call_frames.back();
    if (!compat::is_frame(top.frame.get())) raise_conversion(top.frame.get(), "PyFrame");
    return CallSite{top.id, line_number_of(top.frame.get())};
}

bool needs_escape(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

// Writes the frame path as a JSON string. It is appended raw first: paths
// almost never need an escape, and then no copy is made.
void write_frame_path(std::string& out, PyFrameObject* frame, UnresolvedPaths unresolved) {
    out.push_back('"');
    const size_t start = out.size();
    frame_path_into(out, frame, unresolved);
    if (needs_escape(std::string_view(out).substr(start))) {
        std::string raw = out.substr(start);
        out.resize(start - 1);
        json::write_string(out, raw);
    } else {
        out.push_back('"');
    }
}

void write_id_or_null(std::string& out, const FrameId* id) {
    if (id) {
        json::write_string(out, id->view());
    } else {
        out += "null";
    }
}

// The id the frame had at its suspension when this call resumes it.
std::optional<FrameId> resumed_id(const OrvoProfiler& record, PyFrameObject* frame, Event event, std::uintptr_t address,
                                  PyObject* code) {
    if (event != Event::Call || record.suspended_frames.empty()) return std::nullopt;
    auto found = record.suspended_frames.find(address);
    if (found == record.suspended_frames.end() || found->second != reinterpret_cast<std::uintptr_t>(code)) {
        return std::nullopt;
    }
    auto id = record.frame_ids.find(address);
    if (id == record.frame_ids.end()) return std::nullopt;
    const int resumes = compat::frame_resumes(frame);
    if (resumes < 0) throw_pending();
    return resumes ? std::optional<FrameId>(id->second) : std::nullopt;
}

// A call opens the frame's id and pushes it on the stack; a return pops.
void keep_call_stack(OrvoProfiler& record, Ref frame, Event event, std::uintptr_t address) {
    if (event == Event::Call) {
        const FrameId id = new_frame_id();
        record.frame_ids.insert_or_assign(address, id);
        record.call_frames.push_back(CallFrame{std::move(frame), id});
    } else if (!record.call_frames.empty()) {
        // Popped whatever frame it holds: the stack follows the events.
        CallFrame top = std::move(record.call_frames.back());
        record.call_frames.pop_back();
    }
}

// How the frame leaves at this event: only a return asks the frame.
compat::FrameExit exit_of(PyFrameObject* frame, Event event, bool unwound) {
    if (event != Event::Return) return compat::FrameExit::Returned;
    const compat::FrameExit exit = compat::frame_exit(frame, unwound);
    if (exit == compat::FrameExit::Failed) throw_pending();
    return exit;
}

// The record that follows the call record of a resumption: the frame's new id
// and the one it had when it suspended, {"type":"frame_resume",
// "frame_id":...,"resumes":...}.
void append_frame_resume(OrvoProfiler& record, const FrameId* id, const FrameId& resumed) {
    std::string& out = record.scratch;
    out.assign("{\"type\":\"frame_resume\",\"frame_id\":");
    write_id_or_null(out, id);
    out += ",\"resumes\":";
    json::write_string(out, resumed.view());
    out.push_back('}');
    append_record(record, out);
}

// The record that follows a return record when the frame did not simply
// return: {"type":"frame_exit","frame_id":...,"how":"exception"|"yield"|"await"},
// and for an exception known to the interpreter its "exception_type" and,
// where it can be read safely, its "message".
void append_frame_exit(OrvoProfiler& record, compat::FrameExit exit, PyObject* code, const FrameId* id,
                       const std::optional<ExceptionText>& described) {
    std::string& out = record.scratch;
    out.assign("{\"type\":\"frame_exit\",\"frame_id\":");
    write_id_or_null(out, id);
    out += ",\"how\":";
    if (exit == compat::FrameExit::Raised) {
        out += "\"exception\"";
        if (described) {
            out += ",\"exception_type\":";
            json::write_string(out, described->type);
            if (described->message) {
                out += ",\"message\":";
                json::write_string(out, *described->message);
            }
        }
    } else {
        out += compat::code_awaits(code) ? "\"await\"" : "\"yield\"";
    }
    out.push_back('}');
    append_record(record, out);
}

}  // namespace

void process_frame(OrvoProfiler& record, Ref frame, Event event, Borrowed<PyObject> arg, bool unwound) {
    if (!compat::is_frame(frame.get())) raise_conversion(frame.get(), "PyFrame");
    const auto address = reinterpret_cast<std::uintptr_t>(frame.get());
    if (trace_is_full(record)) {
        // Past the cap nothing is rendered; the call stack still follows the
        // events, so that the records kept link to the right callers.
        keep_call_stack(record, std::move(frame), event, address);
        if (record.dropped_records++ == 0) host::trace_bound_reached(record.trace_id, record.max_trace_bytes);
        return;
    }
    // Steps up to the locals change no state; the bookkeeping comes after
    // them and before the argument is rendered, so a failing argument keeps
    // the frame id and the call-frame entry while the record is dropped.
    const std::optional<CallSite> site = call_site_of(record, event);
    auto* frame_object = known_cast<PyFrameObject>(frame.get());

    Ref code = compat::frame_code(frame_object);
    const compat::FrameExit exit = exit_of(frame_object, event, unwound);
    const std::optional<FrameId> resumes = resumed_id(record, frame_object, event, address, code.get());
    const std::string_view code_name = utf8_of_str(compat::code_name(code.get()));
    std::optional<ExceptionText> described;
    if (event == Event::Return) {
        const Ref exception = take_unwinding(record, code.get());
        if (exception && exit == compat::FrameExit::Raised) described = describe_exception(exception.get());
    }

    // The keys are written in record order, except that "locals" is rendered
    // before "arg" (the host sees them in that order), into a buffer of its
    // own, and copied behind it.
    std::string& out = record.scratch;
    out.clear();
    out += "{\"path\":";
    write_frame_path(out, frame_object, record.unresolved_paths);
    out += ",\"co_name\":";
    json::write_string(out, code_name);
    out += ",\"qualname\":";
    if (std::optional<std::string> qualname = get_qualname(frame_object)) {
        json::write_string(out, *qualname);
    } else {
        out += "null";
    }
    out += ",\"event\":";
    json::write_string(out, event_text(event));
    out += ",\"frame_id\":";
    std::string& locals_text = record.locals_scratch;
    locals_text.assign(",\"locals\":");
    {
        Ref locals = require(compat::frame_locals(frame_object, code.get()));
        dump_json_into(locals_text, locals.get());
    }

    keep_call_stack(record, std::move(frame), event, address);
    if (exit == compat::FrameExit::Suspended) {
        record.suspended_frames.insert_or_assign(address, reinterpret_cast<std::uintptr_t>(code.get()));
    } else if (event == Event::Call && !record.suspended_frames.empty()) {
        record.suspended_frames.erase(address);
    }

    auto found = record.frame_ids.find(address);
    const FrameId* id = found == record.frame_ids.end() ? nullptr : &found->second;
    write_id_or_null(out, id);
    out += ",\"arg\":";
    dump_json_into(out, arg);
    out += locals_text;

    out += ",\"timestamp\":";
    json::write_double(out, timestamp(false));
    out += ",\"type\":\"frame\",\"user_code_call_site\":";
    if (site) {
        out += "{\"call_frame_id\":";
        json::write_string(out, site->caller_id.view());
        out += ",\"line_number\":";
        json::write_i64(out, site->line_number);
        out.push_back('}');
    } else {
        out += "null";
    }
    out.push_back('}');
    ORVO_FAULT_POINT("process_frame.append");
    append_record(record, out);
    // Part of the same event: written with the frame record, cap or not.
    if (exit != compat::FrameExit::Returned) append_frame_exit(record, exit, code.get(), id, described);
    if (resumes) append_frame_resume(record, id, *resumes);
}

}  // namespace orvo
