// The compact JSON writer: appends values to a text buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::json {

// A string of valid UTF-8, with the escapes of the compact form: `"` and `\`
// with a backslash, \b \t \n \f \r, other controls as \u00xx; everything else
// (DEL and non-ASCII included) as the raw bytes.
void write_string(std::string& out, std::string_view utf8);
// Shortest round-trip digits; plain notation for 1e-5 <= |v| < 1e16 (an
// integral value ends in ".0"), otherwise like 1e16 and 1.5e-7. Non-finite
// values are written as null.
void write_double(std::string& out, double value);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);

// The longest text write_double can produce.
inline constexpr std::size_t max_double_chars = 32;
// Writes the compact form of `value` at `at`, which has room for
// max_double_chars, and returns the end. For callers that own their buffer.
char* format_double(char* at, double value) noexcept;
// The same layout for a nonzero value given by its shortest round-trip
// digits (1 to 17, the first not 0) and the decimal exponent of the first.
char* format_decimal(char* at, bool negative, const char* digits, int count, int exponent) noexcept;

namespace detail {
constexpr std::array<unsigned char, 256> make_string_escape() {
    std::array<unsigned char, 256> table{};
    for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}
}  // namespace detail

// The escape written for a byte inside a string: 0 for "as it stands", 'u'
// for \u00xx, otherwise the letter after the backslash.
inline constexpr std::array<unsigned char, 256> string_escape = detail::make_string_escape();
// Writes the escape of a byte whose string_escape is not 0; returns the end.
inline char* write_escape(char* at, unsigned char c) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    *at++ = '\\';
    unsigned char e = string_escape[c];
    *at++ = static_cast<char>(e);
    if (e == 'u') {
        *at++ = '0';
        *at++ = '0';
        *at++ = hex[c >> 4];
        *at++ = hex[c & 15];
    }
    return at;
}

}  // namespace orvo::json
