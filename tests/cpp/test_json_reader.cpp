// The JSON reader: canonical output, every reading rule, fault positions, and
// the JSONTestSuite parsing files.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

using namespace std::string_view_literals;
using orvo::json::JsonFault;
using orvo::json::read_json_value;

namespace {

// One row of the table. The input is a view, so a row can hold a NUL by using an sv literal.
struct Case {
    std::string_view in;
    const char* out;  // the canonical text, or null for a fault
    // Left null, the row asks only that reading fails, and the line and column are not compared.
    const char* fault = nullptr;
    // Lines and columns in the table count from 1, so the defaults of 0 match no position used
    // there.
    std::size_t line = 0;
    std::size_t column = 0;
};

// Reads one case and checks either the text or the fault. The output starts with a known prefix,
// so each case also shows that a successful reading appends and that a failed one takes back all
// it wrote.
void check_case(const Case& c) {
    std::string out = "prefix";
    JsonFault fault;
    bool ok = read_json_value(c.in, out, fault);
    // Messages show at most 60 bytes of the input, copied because printf needs a terminated string
    // and a view may lack one.
    std::string shown(c.in.substr(0, 60));
    if (c.out) {
        CHECK_MSG(ok, "%s: fault %s", shown.c_str(), fault.describe().c_str());
        // The 6 skips the word prefix, so the message shows only what the reader wrote.
        CHECK_MSG(out == std::string("prefix") + c.out, "%s: got %s want %s", shown.c_str(), out.c_str() + 6, c.out);
        return;
    }
    CHECK_MSG(!ok, "%s: read as %s", shown.c_str(), out.c_str() + 6);
    CHECK_MSG(out == "prefix", "%s: output not restored: %s", shown.c_str(), out.c_str());
    if (c.fault) {
        // The message text is compared exactly, so rewording a fault in the reader means changing
        // the rows here.
        CHECK_MSG(std::string_view(fault.message) == c.fault, "%s: fault %s want %s", shown.c_str(), fault.message,
                  c.fault);
        CHECK_MSG(fault.line == c.line && fault.column == c.column, "%s: at %zu:%zu want %zu:%zu", shown.c_str(),
                  fault.line, fault.column, c.line, c.column);
    }
}

// Each row is an input with either its canonical text or its fault and position.
// 18446744073709551615 is the largest u64 and stays an integer, while one more is written as the
// double 1.8446744073709552e19. -0 becomes -0.0, since an integer cannot keep the sign of zero.
// For a repeated key the first position and the last value win: b, a, b with 1, 2, 3 gives b as 3,
// then a as 2. Columns count characters, so two bytes of one accented letter move the column by
// one.
const Case cases[] = {
    // Whitespace and what may follow the value.
    {" {\"a\": 1}\n", R"({"a":1})"},
    {"\t\r\n [ 1 , 2 ]\r\n\t ", "[1,2]"},
    {"{\"a\":1} x", nullptr, "trailing characters", 1, 9},
    {"1 2", nullptr, "trailing characters", 1, 3},
    {"\f1", nullptr, "expected value", 1, 1},
    {"1\v", nullptr, "trailing characters", 1, 2},
    {"\xc2\xa0"
     "1",
     nullptr, "expected value", 1, 1},  // no-break space
    {"1\0"sv, nullptr, "trailing characters", 1, 2},
    {"\xef\xbb\xbf{}", nullptr, "expected value", 1, 1},  // a byte-order mark
    {"", nullptr, "EOF while parsing a value", 1, 1},
    {"   ", nullptr, "EOF while parsing a value", 1, 4},

    // Literals.
    {"true", "true"},
    {"false", "false"},
    {"null", "null"},
    {"[true,false,null]", "[true,false,null]"},
    {"tru", nullptr, "expected value", 1, 1},
    {"nulll", nullptr, "trailing characters", 1, 5},
    {"True", nullptr, "expected value", 1, 1},
    {"NaN", nullptr, "expected value", 1, 1},
    {"Infinity", nullptr, "expected value", 1, 1},
    {"-Infinity", nullptr, "invalid number", 1, 2},
    {"[1,NaN]", nullptr, "expected value", 1, 4},

    // Integers: u64, then i64, else a double.
    {"0", "0"},
    {"123", "123"},
    {"-123", "-123"},
    {"18446744073709551615", "18446744073709551615"},
    {"18446744073709551616", "1.8446744073709552e19"},
    {"99999999999999999999", "1e20"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"-9223372036854775809", "-9.223372036854776e18"},
    {"-10000000000000000000", "-1e19"},
    {"123123123123123123123123123123", "1.2312312312312312e29"},
    {"-0", "-0.0"},
    {"[-0]", "[-0.0]"},

    // Doubles, written back in the writer's form.
    {"-0.0", "-0.0"},
    {"0.0", "0.0"},
    {"0e10", "0.0"},
    {"-0e-10", "-0.0"},
    {"1.0", "1.0"},
    {"1.50", "1.5"},
    {"0.1", "0.1"},
    {"1E2", "100.0"},
    {"1e+2", "100.0"},
    {"1e5", "100000.0"},
    {"1e15", "1000000000000000.0"},
    {"1e16", "1e16"},
    {"1.5e-7", "1.5e-7"},
    {"0.00001", "0.00001"},
    {"1e-5", "0.00001"},
    {"0.000001", "1e-6"},
    {"-2.5e+300", "-2.5e300"},
    {"1.7976931348623157e308", "1.7976931348623157e308"},
    {"1.7976931348623158e308", "1.7976931348623157e308"},
    {"5e-324", "5e-324"},
    {"2.5e-324", "5e-324"},
    {"2e-324", "0.0"},
    {"1e-400", "0.0"},
    {"-1e-400", "-0.0"},
    {"123e-10000000", "0.0"},
    {"1e400", nullptr, "number out of range", 1, 1},
    {"-1e400", nullptr, "number out of range", 1, 1},
    {"[1.7976931348623159e308]", nullptr, "number out of range", 1, 2},
    {"1e99999999999999999999999", nullptr, "number out of range", 1, 1},
    {"0.4e006699999999999999999", nullptr, "number out of range", 1, 1},
    {"0.00000000000000000000000000000001e-400", "0.0"},

    // Number syntax.
    {"01", nullptr, "invalid number", 1, 2},
    {"-01", nullptr, "invalid number", 1, 3},
    {"00", nullptr, "invalid number", 1, 2},
    {"[01]", nullptr, "invalid number", 1, 3},
    {"1.", nullptr, "invalid number", 1, 3},
    {"1.e5", nullptr, "invalid number", 1, 3},
    {"1e", nullptr, "invalid number", 1, 3},
    {"1e+", nullptr, "invalid number", 1, 4},
    {"-", nullptr, "invalid number", 1, 2},
    {"- 1", nullptr, "invalid number", 1, 2},
    {".5", nullptr, "expected value", 1, 1},
    {"+1", nullptr, "expected value", 1, 1},
    {"0x10", nullptr, "trailing characters", 1, 2},
    {"1.5x", nullptr, "trailing characters", 1, 4},

    // Strings and escapes.
    {R"("")", R"("")"},
    {R"("abc")", R"("abc")"},
    {R"("\/")", R"("/")"},
    {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
    {R"("\u0041\u00e9\u20AC")", "\"A\xc3\xa9\xe2\x82\xac\""},
    {R"("\u0000")", R"("\u0000")"},
    {R"("\u001F\u000B")", R"("\u001f\u000b")"},
    {R"("\u0008\u0009\u000a\u000C\u000d")", R"("\b\t\n\f\r")"},
    {R"("\u0022\u005C\u002f")", R"("\"\\/")"},
    {R"("\u007f")", "\"\x7f\""},
    {"\"\x7f\"", "\"\x7f\""},
    {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
    {R"("\uDBFF\uDFFF")", "\"\xf4\x8f\xbf\xbf\""},
    {R"("\ude00")", nullptr, "lone trailing surrogate in hex escape", 1, 2},
    {R"("\ud83d")", nullptr, "lone leading surrogate in hex escape", 1, 8},
    {R"("\ud83dx")", nullptr, "lone leading surrogate in hex escape", 1, 8},
    {R"("\ud83d\n")", nullptr, "lone leading surrogate in hex escape", 1, 8},
    {R"("\ud83d\u0041")", nullptr, "invalid surrogate pair in hex escape", 1, 8},
    {R"("\ud83d\ud83d")", nullptr, "invalid surrogate pair in hex escape", 1, 8},
    {R"("\ud83d)", nullptr, "EOF while parsing a string", 1, 8},
    {R"("\ud83d\)", nullptr, "EOF while parsing a string", 1, 9},
    {R"("\x")", nullptr, "invalid escape", 1, 3},
    {R"("\u12")", nullptr, "invalid escape", 1, 6},
    {R"("\u12G4")", nullptr, "invalid escape", 1, 6},
    {R"("\U0041")", nullptr, "invalid escape", 1, 3},
    {R"("\)", nullptr, "EOF while parsing a string", 1, 3},
    {R"("abc)", nullptr, "EOF while parsing a string", 1, 5},
    {"\"a\tb\"", nullptr, "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"\"a\nb\"", nullptr, "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"\"a\0b\""sv, nullptr, "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"\"\x1f\"", nullptr, "control character (\\u0000-\\u001F) found while parsing a string", 1, 2},
    {"\"a long plain run of text, past eight bytes\"", "\"a long plain run of text, past eight bytes\""},
    {"\"0123456\\\"89abcdef\\u00e9xyz\"", "\"0123456\\\"89abcdef\xc3\xa9xyz\""},

    // UTF-8 in the input.
    {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf\"",
     "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf\""},
    {"\"\xff\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"\x81\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"\xc0\xaf\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"\xc1\xbf\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"\xe0\x9f\xbf\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"\xed\xa0\x80\"", nullptr, "invalid UTF-8", 1, 2},  // an encoded surrogate
    {"\"\xed\x9f\xbf\"", "\"\xed\x9f\xbf\""},
    {"\"\xe2\x82\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"\xe2\x82", nullptr, "invalid UTF-8", 1, 2},
    {"\"\xf0\x8f\xbf\xbf\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"\xf4\x90\x80\x80\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"\xf5\x80\x80\x80\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"\xfc\x83\xbf\xbf\xbf\xbf\"", nullptr, "invalid UTF-8", 1, 2},
    {"\"ab\xc3\xa9"
     "cd\xff\"",
     nullptr, "invalid UTF-8", 1, 7},  // column counts characters

    // Structure.
    {"[]", "[]"},
    {"{}", "{}"},
    {"[ ]", "[]"},
    {"{ }", "{}"},
    {"[[],{},[{}]]", "[[],{},[{}]]"},
    {R"({"a" : [ 1 , { "b" : null } ] , "c" : "d"})", R"({"a":[1,{"b":null}],"c":"d"})"},
    {"[1,]", nullptr, "trailing comma", 1, 4},
    {"[1, ]", nullptr, "trailing comma", 1, 5},
    {"{\"a\":1,}", nullptr, "trailing comma", 1, 8},
    {"[,1]", nullptr, "expected value", 1, 2},
    {"[1,,2]", nullptr, "expected value", 1, 4},
    {"[1 2]", nullptr, "expected `,` or `]`", 1, 4},
    {"{\"a\":1 \"b\":2}", nullptr, "expected `,` or `}`", 1, 8},
    {"{\"a\" 1}", nullptr, "expected `:`", 1, 6},
    {"{1:2}", nullptr, "key must be a string", 1, 2},
    {"{\"a\":1,2:3}", nullptr, "key must be a string", 1, 8},
    {"{,}", nullptr, "key must be a string", 1, 2},
    {"[", nullptr, "EOF while parsing a list", 1, 2},
    {"[1", nullptr, "EOF while parsing a list", 1, 3},
    {"[1,", nullptr, "EOF while parsing a value", 1, 4},
    {"{", nullptr, "EOF while parsing an object", 1, 2},
    {"{\"a\"", nullptr, "EOF while parsing an object", 1, 5},
    {"{\"a\":", nullptr, "EOF while parsing a value", 1, 6},
    {"{\"a\":1", nullptr, "EOF while parsing an object", 1, 7},
    {"{\"a\":1,", nullptr, "EOF while parsing an object", 1, 8},
    {"]", nullptr, "expected value", 1, 1},

    // Lines and columns.
    {"[\n  1,\n  ]", nullptr, "trailing comma", 3, 3},
    {"{\r\n\"a\": 1,\r\n\"b\" 2}", nullptr, "expected `:`", 3, 5},
    {"[\"\xc3\xa9\xe2\x82\xac\", x]", nullptr, "expected value", 1, 8},

    // Repeated keys: the first position, the last value.
    {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
    {R"({"a":1,"a":2})", R"({"a":2})"},
    {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
    {R"({"a":[1,2,3],"b":0,"a":{}})", R"({"a":{},"b":0})"},
    {R"({"a":1,"b":2,"a":[{"x":1,"x":{"y":1,"y":2}}],"c":3})", R"({"a":[{"x":{"y":2}}],"b":2,"c":3})"},
    {R"({"a":1,"b":2,"b":"longer value","a":"x"})", R"({"a":"x","b":"longer value"})"},
    {R"({"a":"a much longer first value","b":2,"a":0})", R"({"a":0,"b":2})"},
    {R"({"a":1,"\u0061":2})", R"({"a":2})"},  // the same key, spelled two ways
    {R"({"a":1,"A":2})", R"({"a":1,"A":2})"},
    {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
    {R"({"o":{"a":1},"a":2,"o":{"a":3,"a":4}})", R"({"o":{"a":4},"a":2})"},
    {R"({"a":1,"a":2 x})", nullptr, "expected `,` or `}`", 1, 14},
};

// Writes all the openings and then all the closings, so the result is a single chain. With an
// opening that holds both a brace and a bracket, each step adds two levels.
std::string nested(int depth, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// Pins the nesting limit from both sides: 127 levels read and the 128th fails, for lists, objects
// and a mix of the two.
void depth() {
    std::string ok = nested(127, "[", "]");
    check_case({ok, ok.c_str()});
    std::string deep = nested(128, "[", "]");
    // The fault lies on the bracket that goes too deep, the 128th character.
    check_case({deep, nullptr, "recursion limit exceeded", 1, 128});
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += "{\"k\":";
    // The innermost object needs a value, and a number adds no level of its own.
    objects += "1";
    for (int i = 0; i < 127; ++i) objects += "}";
    check_case({objects, objects.c_str()});
    std::string mixed = "{\"k\":" + nested(127, "[", "]") + "}";
    // The object takes the first level, so the 127th bracket inside it is level 128. Five
    // characters come before the brackets, which puts the fault at column 5 + 127 = 132.
    check_case({mixed, nullptr, "recursion limit exceeded", 1, 132});
    // Depth is given back on the way out.
    std::string siblings = "[" + nested(126, "[", "]") + "," + nested(63, "{\"a\":[", "]}") + "]";
    std::string out;
    JsonFault fault;
    // Both siblings reach the limit exactly: 1 + 126 levels in the first, and 1 + 63 pairs of list
    // and object in the second, 127 each time. If the reader did not lower its count when closing
    // the first, the second would fail.
    CHECK(read_json_value(siblings, out, fault));
}

// Large objects find repeats through a hash table: check against a model.
void many_members() {
    // The seed is fixed and the standard defines this generator's sequence, so a failing round
    // comes back on the next run.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        // Up to 400 possible keys against up to 600 members covers objects with hardly any repeats
        // as well as objects that are mostly repeats.
        int keys = 1 + static_cast<int>(random() % 400);
        int members = 1 + static_cast<int>(random() % 600);
        // The model of the rule for repeats: order keeps each key where it first appeared, and
        // last keeps its newest value.
        std::vector<std::string> order;
        std::map<std::string, std::string> last;
        std::string text = "{";
        for (int i = 0; i < members; ++i) {
            std::string key = "k" + std::to_string(random() % static_cast<unsigned>(keys));
            // About one value in four is a nested list with an object, so replaced values differ
            // in length and kind. The member's number is part of the value, which shows which
            // occurrence was kept.
            std::string value =
                random() % 4 == 0 ? "[" + std::to_string(i) + ",{\"z\":" + std::to_string(i) + "}]" : std::to_string(i);
            // Has to come before the assignment below, which creates the entry and would make
            // every key look already seen.
            if (!last.count(key)) order.push_back(key);
            last[key] = value;
            // Half the separators carry spaces and a line break, which the canonical text must
            // drop.
            if (i) text += random() % 2 ? "," : " ,\n ";
            text += "\"" + key + "\":" + value;
        }
        text += "}";
        std::string want = "{";
        // Builds the expected text from first positions and last values, with no whitespace.
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i) want += ",";
            want += "\"" + order[i] + "\":" + last[order[i]];
        }
        want += "}";
        // The same object twice in a list: the second one starts in the middle of the output and
        // must not be affected by the keys of the first.
        std::string wrapped = "[" + text + "," + text + "]";
        // The temporary string lives until the end of the full expression, so the pointer stays
        // valid during the call.
        check_case({wrapped, ("[" + want + "," + want + "]").c_str()});
    }
}

// Every decimal reads as the writer's form of the double nearest to it,
// whichever way the reader gets there.
void decimals() {
    // A fixed seed again, so a decimal that fails comes up on each run.
    std::mt19937_64 random(99);
    // The exponents reach from ordinary sizes to both ends of the double range, with e-310 and
    // e-320 giving many subnormal results.
    const char* const exponents[] = {"", "e0", "E+2", "e-7", "e15", "e-300", "e300", "e-310", "e308", "e-320", "E-5"};
    for (int i = 0; i < 300000; ++i) {
        std::string text = random() % 2 ? "-" : "";
        // Up to 18 digits on each side of the point, so many numbers have more digits than a
        // double can hold.
        int whole = static_cast<int>(random() % 19);
        int fraction = static_cast<int>(random() % 19);
        // A number needs at least one digit, so the empty draw becomes a single whole digit.
        if (whole == 0 && fraction == 0) whole = 1;
        if (whole == 0) {
            text += "0";
        } else {
            // The first of the whole digits is never 0, because the reader rejects a leading zero
            // as an invalid number.
            text.push_back(static_cast<char>('1' + random() % 9));
            // One draw in three forces a zero and the rest pick any digit, so about two digits in
            // five are 0 and runs of zeros are common.
            for (int k = 1; k < whole; ++k) text.push_back(static_cast<char>('0' + (random() % 3 ? random() % 10 : 0)));
        }
        if (fraction > 0 || whole == 0) {
            text += ".";
            for (int k = 0; k < std::max(fraction, 1); ++k) {
                text.push_back(static_cast<char>('0' + (random() % 3 ? random() % 10 : 0)));
            }
        }
        text += exponents[random() % std::size(exponents)];
        // With neither a point nor an exponent the text is an integer, which the reader keeps
        // exactly and does not write as a double.
        if (text.find_first_of(".eE") == std::string::npos) continue;  // an integer
        double value = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), value);
        // Values that from_chars reports as out of range, such as many digits with e308, are left
        // out here; the table has its own rows for overflow and underflow.
        if (res.ec != std::errc()) continue;
        std::string want;
        // The expected double goes through the same writer the table's texts pin, so a mismatch
        // here points at the reading of the number.
        orvo::json::write_double(want, value);
        std::string got;
        JsonFault fault;
        bool ok = read_json_value(text, got, fault);
        CHECK_MSG(ok && got == want, "%s: got %s want %s", text.c_str(), got.c_str(), want.c_str());
    }
}

// Text is appended; a fault leaves what was there before.
void appending() {
    // Starts with the beginning of an unfinished object, which shows that the reader does not care
    // what the output already holds.
    std::string out = "{\"x\":";
    JsonFault fault;
    CHECK(read_json_value("  [1, 2] ", out, fault));
    CHECK(out == "{\"x\":[1,2]");
    // Fails only at the missing bracket, after both numbers have been read, so there is partial
    // output to take back.
    CHECK(!read_json_value("[1, 2", out, fault));
    CHECK(out == "{\"x\":[1,2]");
    // Output longer than the input: numbers grow ("1e15" is 18 characters).
    std::string many = "[";
    // Each 4-character number becomes 18 characters, so 5001 bytes of input give 19001 bytes of
    // output. Space reserved from the input's length alone would not be enough.
    for (int i = 0; i < 1000; ++i) many += i ? ",1e15" : "1e15";
    many += "]";
    std::string want = "[";
    for (int i = 0; i < 1000; ++i) want += i ? ",1000000000000000.0" : "1000000000000000.0";
    want += "]";
    // The reader appends, so the text of the earlier checks has to go before the whole output is
    // compared.
    out.clear();
    CHECK(read_json_value(many, out, fault));
    CHECK(out == want);
    // Only the shape of the description is checked here; describe() below compares a whole one.
    CHECK(fault.describe().find(" at line ") != std::string::npos);
}

// Pins the full wording of a fault. The position is that of the closing bracket in column 4, not
// of the comma before it.
void describe() {
    JsonFault fault;
    std::string out;
    CHECK(!read_json_value("[1,]", out, fault));
    CHECK(fault.describe() == "trailing comma at line 1 column 4");
}

std::string file_bytes(const std::filesystem::path& path) {
    // Binary mode matters because the suite has files with invalid UTF-8, UTF-16 and NULs, which
    // must reach the reader unchanged.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the implementation-defined files of the suite do here.
const std::set<std::string> i_files_that_read = {
    "i_number_double_huge_neg_exp.json",  // [0.0]
    "i_number_real_underflow.json",       // [0.0]
    "i_number_too_big_neg_int.json",      // a double
    "i_number_too_big_pos_int.json",      // a double
    "i_number_very_big_negative_int.json",
};
// The two sets pin this reader's choice where the suite allows either outcome. A change in the
// reader that flips one of these files must move its name to the other set.
const std::set<std::string> i_files_that_fail = {
    "i_number_huge_exp.json",
    "i_number_neg_int_huge_exp.json",
    "i_number_pos_double_huge_exp.json",
    "i_number_real_neg_overflow.json",
    "i_number_real_pos_overflow.json",
    "i_object_key_lone_2nd_surrogate.json",
    "i_string_1st_surrogate_but_2nd_missing.json",
    "i_string_1st_valid_surrogate_2nd_invalid.json",
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_UTF-8_invalid_sequence.json",
    "i_string_UTF8_surrogate_U+D800.json",
    "i_string_incomplete_surrogate_and_escape_valid.json",
    "i_string_incomplete_surrogate_pair.json",
    "i_string_incomplete_surrogates_escape_valid.json",
    "i_string_invalid_lonely_surrogate.json",
    "i_string_invalid_surrogate.json",
    "i_string_invalid_utf-8.json",
    "i_string_inverted_surrogates_U+1D11E.json",
    "i_string_iso_latin_1.json",
    "i_string_lone_second_surrogate.json",
    "i_string_lone_utf8_continuation_byte.json",
    "i_string_not_in_unicode_range.json",
    "i_string_overlong_sequence_2_bytes.json",
    "i_string_overlong_sequence_6_bytes.json",
    "i_string_overlong_sequence_6_bytes_null.json",
    "i_string_truncated-utf-8.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_500_nested_arrays.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

// Runs each file of the suite and judges it by its name: y_ files must read, n_ files must fail,
// and the others must do what the two sets above say.
void test_suite() {
    std::filesystem::path dir = std::filesystem::path(ORVO_TEST_DATA) / "JSONTestSuite" / "test_parsing";
    int files = 0;
    // The iterator throws when the folder cannot be opened, so a missing suite ends the test with
    // an error.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        std::string text = file_bytes(entry.path());
        std::string out;
        JsonFault fault;
        bool ok = read_json_value(text, out, fault);
        ++files;
        // Searching backwards from position 0 can match only at the start of the name, which makes
        // this a prefix test.
        if (name.rfind("y_", 0) == 0) {
            CHECK_MSG(ok, "%s: %s", name.c_str(), fault.describe().c_str());
            // After a failed reading there is no text to read again, and trying would report the
            // same file twice.
            if (ok) {
                // The canonical form reads back as itself.
                std::string again;
                // Canonical text is a fixed point: reading it must give the same bytes, which ties
                // the reader's rules to the writer's form.
                CHECK_MSG(read_json_value(out, again, fault) && again == out, "%s: not stable", name.c_str());
            }
        } else if (name.rfind("n_", 0) == 0) {
            CHECK_MSG(!ok, "%s read as %s", name.c_str(), out.c_str());
            // The output was empty before the call, so anything left in it is partial text that
            // was not taken back.
            CHECK_MSG(out.empty(), "%s: output not restored", name.c_str());
        } else if (i_files_that_read.count(name)) {
            CHECK_MSG(ok, "%s: %s", name.c_str(), fault.describe().c_str());
        } else {
            // A file named in neither set fails here even when the reader rejects it, so files
            // added to the suite need a decision.
            CHECK_MSG(i_files_that_fail.count(name), "%s: outcome not pinned", name.c_str());
            CHECK_MSG(!ok, "%s read as %s", name.c_str(), out.c_str());
        }
    }
    // Catches a folder that exists but holds only part of the suite, where the loop alone would
    // report nothing.
    CHECK_MSG(files > 300, "only %d files", files);
}

}  // namespace

int main() {
    // The table runs first, since its short inputs make a broken rule easier to see than the
    // generated ones. Failed checks do not stop the run, so one run reports the failures of all
    // groups.
    for (const Case& c : cases) check_case(c);
    depth();
    decimals();
    many_members();
    appending();
    describe();
    test_suite();
    return TEST_MAIN_RETURN();
}
