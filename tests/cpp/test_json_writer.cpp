// The compact JSON writer: string escapes and the float layout.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "check.h"
#include "json/json_writer.h"

using namespace orvo::json;

namespace {

std::string string_of(std::string_view s) {
    std::string out;
    write_string(out, s);
    return out;
}

std::string double_of(double v) {
    std::string out;
    write_double(out, v);
    return out;
}

void strings() {
    using namespace std::string_view_literals;
    // Inputs are string_views built with the sv suffix so that their length is kept: "\x00"sv is
    // one byte long, while a plain C string would end at that NUL and test the empty case again.
    // The expected side can be a C string because it holds the escape's characters, not a raw NUL.
    struct Case {
        std::string_view in;
        const char* out;
    } cases[] = {
        {""sv, R"("")"},
        {"plain text"sv, R"("plain text")"},
        {"a\"b"sv, R"("a\"b")"},
        {"back\\slash"sv, R"("back\\slash")"},
        {"/"sv, R"("/")"},
        {"\b\t\n\f\r"sv, R"("\b\t\n\f\r")"},
        {"\x00"sv, R"("\u0000")"},
        {"\x01\x0b\x0e\x1f"sv, R"("\u0001\u000b\u000e\u001f")"},
        {"\x7f"sv, "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"sv, "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8"sv, "\"\xe2\x80\xa8\""},  // U+2028 stays raw
        {"x\"y\\z\nw"sv, R"("x\"y\\z\nw")"},
    };
    for (const Case& c : cases) {
        std::string got = string_of(c.in);
        CHECK_MSG(got == c.out, "%s != %s", got.c_str(), c.out);
    }
    // Appends, never replaces.
    std::string out = "[";
    write_string(out, "a");
    CHECK(out == "[\"a\"");
}

void doubles() {
    // The rows pin both ends of the plain range: 1e-5 is written as 0.00001 while the next double
    // below it takes an exponent, and 9999999999999998.0 stays plain while 1e16 does not. Zeros
    // and their sign are listed here because random bits will practically never produce them.
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {2.0, "2.0"},
        {-1.0, "-1.0"},
        {100.0, "100.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {-1.2345e-5, "-0.000012345"},
        {std::nextafter(1e-5, 0.0), "9.999999999999999e-6"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {12345678.9, "12345678.9"},
        {1e15, "1000000000000000.0"},
        {1.2345e15, "1234500000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e100, "1e100"},
        {-2.5e300, "-2.5e300"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        std::string got = double_of(c.in);
        // Seventeen significant digits tell any two doubles apart, so the message identifies the
        // exact input.
        CHECK_MSG(got == c.out, "%.17g: %s != %s", c.in, got.c_str(), c.out);
    }
}

// Random bit patterns: every finite double reads back as itself, and the
// notation follows the magnitude.
void doubles_round_trip() {
    // A fixed seed gives the same sequence on each run, so a failing value can be reproduced.
    std::mt19937_64 random(20240607);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = random();
        double v;
        // Uniform bits spread the exponents evenly: about 1 pattern in 2048 is NaN or infinite,
        // near 100 of the 200000, and roughly 70 of 2048 exponents fall in the plain range.
        std::memcpy(&v, &bits, sizeof v);
        std::string text = double_of(v);
        CHECK(text.size() <= max_double_chars);
        if (!std::isfinite(v)) {
            CHECK(text == "null");
            continue;
        }
        double back = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), back);
        // The parse must consume the whole text, and the sign is compared separately because -0.0
        // == 0.0.
        CHECK_MSG(res.ec == std::errc() && res.ptr == text.data() + text.size() && back == v &&
                      std::signbit(back) == std::signbit(v),
                  "%.17g wrote %s", v, text.c_str());
        double a = std::fabs(v);
        bool plain = text.find('e') == std::string::npos;
        // Zero needs its own term, as it lies below 1e-5 yet is written plainly.
        CHECK_MSG(plain == (a == 0 || (a >= 1e-5 && a < 1e16)), "%.17g wrote %s", v, text.c_str());
        // Exponents carry no plus sign and no leading zero: 1e16, not 1e+16, and 1e-6, not 1e-06.
        CHECK_MSG(text.find('+') == std::string::npos && text.find("e0") == std::string::npos &&
                      text.find("e-0") == std::string::npos,
                  "%s", text.c_str());
        // The point keeps a whole value such as 2.0 from reading as an integer.
        if (plain) CHECK_MSG(text.find('.') != std::string::npos, "%s", text.c_str());
    }
}

void integers() {
    std::string out;
    write_u64(out, 0);
    out += ' ';
    write_u64(out, UINT64_MAX);
    out += ' ';
    // The magnitude of INT64_MIN is one more than INT64_MAX, so negating it as a signed value
    // would overflow.
    write_i64(out, INT64_MIN);
    out += ' ';
    write_i64(out, -1);
    CHECK(out == "0 18446744073709551615 -9223372036854775808 -1");
}

}  // namespace

int main() {
    strings();
    doubles();
    doubles_round_trip();
    integers();
    return TEST_MAIN_RETURN();
}
