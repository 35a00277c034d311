// The compact JSON writer: appends values to a text buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::json {

// A string of valid UTF-8, with the escapes of the compact form.
void write_string(std::string& out, std::string_view utf8);
// Shortest round-trip digits; plain notation for 1e-5 <= |v| < 1e16 (an
// integral value ends in ".0"), otherwise like 1e16 and 1.5e-7. Non-finite
// values are written as null.
void write_double(std::string& out, double value);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);

}  // namespace orvo::json
