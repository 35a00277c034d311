// The host bridge's use of the JSON reader, checked: two serializer texts read into a frame record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "records/record_list.h"

namespace orvo_fuzz {

// The UTF-8 of a Python str made from `bytes`: what a serializer can hand
// over. Invalid sequences, surrogates and overlong forms become U+FFFD.
inline std::string as_python_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len = c < 0x80                 ? 1
                          : c >= 0xC2 && c <= 0xDF ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len == 3) {
            const unsigned char d = p[i + 1];
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);  // overlong, surrogate
        }
        if (ok && len == 4) {
            const unsigned char d = p[i + 1];
            ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);  // overlong, past U+10FFFF
        }
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The deepest nesting of arrays and objects in a text the reader accepted.
inline int depth_of(std::string_view json) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Reads `text` after `out` as the bridge does. False when refused; then
// `why` is set if the refusal broke the bridge's promises.
inline bool read_as_bridge(std::string_view text, std::string& out, const char*& why) {
    const std::string before = out;
    orvo::json::JsonFault fault;
    if (orvo::json::read_json_value(text, out, fault)) return true;
    if (out != before)
        why = "a refused text must leave the record as it was";
    else if (!*fault.message || fault.line < 1 || fault.column < 1 || fault.offset > text.size())
        why = "a refusal must say what and where";
    return false;
}

// Null when the bridge kept its promises for this input, else what broke.
// The input is the locals' text and the argument's text, split at the first
// NUL byte (without one, the same text serves for both).
inline const char* bridge_record_fault(std::string_view input) {
    const std::size_t cut = input.find('\0');
    const std::string locals = as_python_text(input.substr(0, cut));
    const std::string arg = as_python_text(cut == std::string_view::npos ? input : input.substr(cut + 1));
    const char* why = nullptr;

    // Each text on its own, into an empty buffer: what the record must hold.
    std::string locals_alone, arg_alone;
    const bool locals_read = read_as_bridge(locals, locals_alone, why);
    if (why) return why;
    const bool arg_read = read_as_bridge(arg, arg_alone, why);
    if (why) return why;

    // The frame record builder's order: the locals are read before the id
    // and the argument, then moved behind the argument.
    static const std::string head =
        "{\"path\":\"app/views.py:12\",\"co_name\":\"view\",\"qualname\":\"app.views.view\",\"event\":\"call\","
        "\"frame_id\":";
    static const std::string id = "\"frm_01HZX3K9Q8ABCDEFGHJKMNPQRS\"";
    static const std::string tail = ",\"timestamp\":1717171717.25,\"type\":\"frame\",\"user_code_call_site\":null}";
    std::string out = head;
    const std::size_t locals_start = out.size();
    out += ",\"locals\":";
    if (read_as_bridge(locals, out, why) != locals_read) return "a text must read the same after a prefix";
    if (why || !locals_read) return why;
    const std::size_t locals_end = out.size();
    out += id;
    out += ",\"arg\":";
    if (read_as_bridge(arg, out, why) != arg_read) return "a text must read the same after a prefix";
    if (why || !arg_read) return why;
    std::rotate(out.begin() + static_cast<std::ptrdiff_t>(locals_start),
                out.begin() + static_cast<std::ptrdiff_t>(locals_end), out.end());
    out += tail;
    if (out != head + id + ",\"arg\":" + arg_alone + ",\"locals\":" + locals_alone + tail) {
        return "the record must hold each value as read alone, in key order";
    }

    // Stored among other records, the trace reads back as itself, unless the
    // values are nested too deep for the reader to take the whole document.
    orvo::RecordList records;
    records.append(out);
    records.append("{}");
    records.append(out);
    std::string document = "{\"frames_of_interest\":[";
    records.join_into(document, 0);
    document += "]}";
    if (std::max(depth_of(locals_alone), depth_of(arg_alone)) + 2 > orvo::json::max_depth) return nullptr;
    std::string again;
    orvo::json::JsonFault fault;
    if (!orvo::json::read_json_value(document, again, fault)) return "a document of accepted values must read";
    if (again != document) return "a document of accepted values must be canonical";
    return nullptr;
}

}  // namespace orvo_fuzz
