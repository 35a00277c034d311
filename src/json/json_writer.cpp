// The compact JSON writer.
#include "json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace orvo::json {

namespace {

char* fill(char* at, char c, int count) noexcept {
    std::memset(at, c, static_cast<size_t>(count));
    return at + count;
}

char* copy(char* at, const char* from, int count) noexcept {
    std::memcpy(at, from, static_cast<size_t>(count));
    return at + count;
}

}  // namespace

// Bytes that need no escape are appended in whole runs; `run` marks the first byte not yet
// written, so the tail after the last escape still has to be flushed at the end.
void write_string(std::string& out, std::string_view utf8) {
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    const char* run = p;
    out.push_back('"');
    for (; p != end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (string_escape[c] == 0) continue;
        out.append(run, p);
        char escape[6];
        out.append(escape, write_escape(escape, c));
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

char* format_double(char* at, double value) noexcept {
    if (!std::isfinite(value)) return copy(at, "null", 4);
    // Zero has no nonzero leading digit, which format_decimal requires, so it ends here; -0.0 also
    // compares equal to 0, hence the signbit test.
    if (value == 0) return std::signbit(value) ? copy(at, "-0.0", 4) : copy(at, "0.0", 3);

    // The shortest round-trip digits and their exponent, laid out below.
    char sci[max_double_chars];
    // With no precision given, to_chars picks the fewest digits that read back as the same double.
    // The longest result is 24 characters (sign, 17 digits, point, e-308), so it fits.
    const char* sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    bool negative = *p == '-';
    if (negative) ++p;
    char digits[20];
    int count = 0;
    digits[count++] = *p++;
    if (*p == '.') {
        for (++p; *p != 'e'; ++p) digits[count++] = *p;
    }
    ++p;  // 'e'
    // to_chars writes a sign on every exponent, plus included, so one character is consumed either
    // way.
    bool negative_exponent = *p++ == '-';
    int exponent = 0;
    for (; p != sci_end; ++p) exponent = exponent * 10 + (*p - '0');
    return format_decimal(at, negative, digits, count, negative_exponent ? -exponent : exponent);
}

char* format_decimal(char* at, bool negative, const char* digits, int count, int exponent) noexcept {
    if (negative) *at++ = '-';
    // Shortest digits never round across a power of ten, so the exponent
    // range is exactly 1e-5 <= |value| < 1e16.
    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            at = copy(at, "0.", 2);
            // Digits "15" with exponent -4 get three zeros, giving 0.00015; exponent -1 gets none.
            at = fill(at, '0', -exponent - 1);
            return copy(at, digits, count);
        }
        int whole = exponent + 1;
        // Digits "15" with exponent 3 need four whole places, so two zeros are added: 1500.0.
        if (count <= whole) {
            at = copy(at, digits, count);
            at = fill(at, '0', whole - count);
            return copy(at, ".0", 2);
        }
        // Digits "125" with exponent 1 split after two: 12.5.
        at = copy(at, digits, whole);
        *at++ = '.';
        return copy(at, digits + whole, count - whole);
    }
    *at++ = digits[0];
    if (count > 1) {
        *at++ = '.';
        at = copy(at, digits + 1, count - 1);
    }
    *at++ = 'e';
    if (exponent < 0) {
        *at++ = '-';
        exponent = -exponent;
    }
    // A double's exponent has at most three digits, and none is padded: 1.5e-7, not 1.5e-07.
    return std::to_chars(at, at + 4, exponent).ptr;
}

void write_double(std::string& out, double value) {
    char text[max_double_chars];
    out.append(text, format_double(text, value));
}

void write_u64(std::string& out, std::uint64_t value) {
    // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room.
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void write_i64(std::string& out, std::int64_t value) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace orvo::json
