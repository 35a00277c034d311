// The compact JSON writer.
#include "render/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvo::json {

// Each writer appends one JSON scalar to the end of `out`, keeping what is there; commas and
// brackets are left to the caller.
void write_string(std::string& out, std::string_view utf8) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Read as unsigned, so the bytes of a multi-byte character (0x80 and up) fail the `< 0x20`
    // test and are copied unchanged.
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void write_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    // The shortest form takes at most 24 characters, so the result's error code needs no check.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void write_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    // At most 20 digits, which fit.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void write_i64(std::string& out, std::int64_t value) {
    char buf[24];
    // The longest value, INT64_MIN, takes 20 characters with its sign.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace orvo::json
