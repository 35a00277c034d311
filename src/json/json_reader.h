// The JSON reader: one JSON value from text, appended in its compact canonical form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::json {

// Arrays and objects nest at most this deep; opening one more is a fault.
inline constexpr int max_depth = 127;

// Why and where a text was refused.
struct JsonFault {
    const char* message = "";  // a fixed phrase, such as "trailing characters"
    std::size_t offset = 0;    // byte offset into the text
    std::size_t line = 0;      // 1-based; lines end at line feeds
    std::size_t column = 0;    // 1-based, in characters
    // "<message> at line L column C"
    std::string describe() const;
};

// Reads exactly one JSON value, with optional surrounding whitespace (space,
// tab, LF, CR), and appends to `out` the text the writer would give for that
// value: compact, numbers and escapes in their canonical form, a repeated
// object key at its first position with its last value. On a fault `out`
// keeps its old size and `fault` says why and where. `text` must not lie
// inside `out`.
bool read_json_value(std::string_view text, std::string& out, JsonFault& fault);

}  // namespace orvo::json
