// Relativising canonical paths and showing path bytes as UTF-8.
#include "records/path_relative.h"

#include <string>

#include "check.h"

using orvo::append_utf8_lossy;
using orvo::relative_to;

namespace {

void test_relative_to() {
    struct Case {
        const char* path;
        const char* dir;
        const char* expected;
    } cases[] = {
        {"/srv/app/x.py", "/srv/app", "x.py"},
        {"/srv/app/pkg/views.py", "/srv/app", "pkg/views.py"},
        {"/srv/app2/x.py", "/srv/app", "/srv/app2/x.py"},  // a longer sibling name is outside
        {"/srv/ap/x.py", "/srv/app", "/srv/ap/x.py"},
        {"/srv/x.py", "/srv/app", "/srv/x.py"},
        {"/usr/lib/python3/json/decoder.py", "/srv/app", "/usr/lib/python3/json/decoder.py"},
        {"/srv/app/x.py", "/", "srv/app/x.py"},
        {"/x.py", "/", "x.py"},
        {"/srv/app", "/srv/app", ""},
        {"/srv", "/srv/app", "/srv"},  // the directory is longer than the path
        {"/srv/app/x.py", "/srv/app/", "x.py"},
        {"/srv//app/x.py", "/srv/app", "x.py"},
        {"srv/app/x.py", "/srv", "srv/app/x.py"},  // relative against absolute: no common root
        {"/srv/app/x.py", "srv", "/srv/app/x.py"},
        {"/srv/a\xff/x.py", "/srv/a\xff", "x.py"},  // bytes, not text, are compared
    };
    for (const Case& c : cases) {
        std::string got(relative_to(c.path, c.dir));
        CHECK_MSG(got == c.expected, "relative_to(%s, %s) = '%s', expected '%s'", c.path, c.dir, got.c_str(),
                  c.expected);
    }
}

void test_utf8_lossy() {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"app/views.py", "app/views.py"},
        {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\x80", r},
        {"\xC0\xAF", r + r},                      // overlong forms are invalid bytes
        {"\xED\xA0\x80", r + r + r},              // an encoded surrogate: three
        {"\xE2\x82", r},                          // cut short at the end: one
        {"\xE2\x82x", r + "x"},
        {"\xF0\x9F\x98", r},
        {"\xF4\x90\x80\x80", r + r + r + r},      // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // U+10FFFF itself
        {"\xE0\x9F\x80", r + r + r},
        {"\xF5\x80", r + r},
    };
    for (const Case& c : cases) {
        std::string out = "pre:";
        append_utf8_lossy(out, c.in);
        CHECK_MSG(out == "pre:" + c.out, "input of %zu bytes", c.in.size());
    }
}

}  // namespace

int main() {
    test_relative_to();
    test_utf8_lossy();
    return TEST_MAIN_RETURN();
}
