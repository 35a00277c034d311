// Joining names lexically, relativising canonical paths and showing path bytes as UTF-8.
#include "records/path_relative.h"

#include <string>

#include "check.h"

using orvo::append_utf8_lossy;
using orvo::is_within;
using orvo::join_lexically;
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

void test_is_within() {
    struct Case {
        const char* path;
        const char* dir;
        bool expected;
    } cases[] = {
        {"/srv/app/x.py", "/srv/app", true},
        {"/srv/app", "/srv/app", true},
        {"/srv/app/", "/srv/app", true},
        {"/srv//app/x.py", "/srv/app", true},
        {"/srv/app/../x.py", "/srv/app", true},  // components as written, none resolved
        {"/srv/app2/x.py", "/srv/app", false},
        {"/srv", "/srv/app", false},
        {"/x.py", "/", true},
        {"/", "/", true},
        {"x.py", "/", false},
        {"/srv/app/x.py", "", false},
        {"srv/app/x.py", "srv", true},
    };
    for (const Case& c : cases) {
        CHECK_MSG(is_within(c.path, c.dir) == c.expected, "is_within(%s, %s) != %d", c.path, c.dir, c.expected);
    }
}

void test_join_lexically() {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"/srv/app", "/usr/lib/x.py", "/usr/lib/x.py"},  // an absolute name ignores the base
        {"/srv/app", "x.py", "/srv/app/x.py"},
        {"/srv/app", "pkg/./x.py", "/srv/app/pkg/x.py"},
        {"/srv/app", "../lib/x.py", "/srv/lib/x.py"},
        {"/srv/app", "../../../../x.py", "/x.py"},  // nothing above the root
        {"/srv/app", "/a//b///x.py", "/a/b/x.py"},
        {"/srv/app", "/a/b/", "/a/b"},
        {"/srv/app", "/a/b/..", "/a"},
        {"/srv/app", "/..", "/"},
        {"/srv/app", "/", "/"},
        {"/srv/app", ".", "/srv/app"},
        {"/srv/app", "..", "/srv"},
        {"/", "x.py", "/x.py"},
        {"/srv/app", "/a/...x/.hidden/x.py", "/a/...x/.hidden/x.py"},  // only "." and ".." are special
        {"/srv/app", "/a/b\xff/x.py", "/a/b\xff/x.py"},
    };
    for (const Case& c : cases) {
        char out[64];
        const bool made = join_lexically(c.base, c.path, out, sizeof out);
        CHECK_MSG(made && std::string(out) == c.expected, "join_lexically(%s, %s) = '%s', expected '%s'", c.base,
                  c.path, made ? out : "(none)", c.expected);
    }
    // The result and its NUL must fit; "/abc" needs 5 bytes.
    char small[8];
    CHECK(join_lexically("/", "abc", small, 5) && std::string(small) == "/abc");
    CHECK(!join_lexically("/", "abc", small, 4));
    CHECK(!join_lexically("/srv", "abc", small, 8));  // "/srv/abc" is 8 bytes, NUL included 9
    CHECK(join_lexically("/", "..", small, 2) && std::string(small) == "/");
    CHECK(!join_lexically("/", "..", small, 1));
    CHECK(!join_lexically("/", "..", small, 0));
    // Each step must fit, not only the end: a false is never wrong, the
    // caller then asks realpath.
    CHECK(!join_lexically("/srv", "..", small, 2));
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
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\x80", r},
        {"\xC0\xAF", r + r},          // overlong forms are invalid bytes
        {"\xED\xA0\x80", r + r + r},  // an encoded surrogate: three
        {"\xE2\x82", r},              // cut short at the end: one
        {"\xE2\x82x", r + "x"},
        {"\xF0\x9F\x98", r},
        {"\xF4\x90\x80\x80", r + r + r + r},       // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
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
    test_is_within();
    test_join_lexically();
    test_utf8_lossy();
    return TEST_MAIN_RETURN();
}
