// The bridge's promises over chosen texts and every input the bridge fuzzer once broke.
#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../fuzz/bridge_record.h"
#include "check.h"

namespace {

// bridge_record_fault gives null when the promises hold and otherwise the text of what broke,
// which goes into the message.
void expect_kept(std::string_view input) {
    const char* why = orvo_fuzz::bridge_record_fault(input);
    // A string_view need not end in a NUL, so the length is passed as the precision, capped at 80
    // bytes. Printing still stops at a NUL inside the input.
    CHECK_MSG(why == nullptr, "%s: %.*s", why ? why : "", static_cast<int>(std::min<size_t>(input.size(), 80)),
              input.data());
}

std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> paths;
    // A folder that cannot be opened gives an empty list. The paths come in directory order,
    // unsorted.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            // Skips the . and .. entries along with hidden files.
            if (entry->d_name[0] != '.') paths.push_back(folder + "/" + entry->d_name);
        }
        closedir(dir);
    }
    return paths;
}

std::string contents(const std::string& path) {
    // Binary mode keeps the bytes unchanged, NULs and line ends included.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main() {
    using std::string_literals::operator""s;
    // Python's view of bytes: invalid UTF-8 and encoded surrogates become U+FFFD.
    CHECK(orvo_fuzz::as_python_text("a\xC3\xA9\xFF\xED\xA0\x80") ==
          "a\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // The list, the object in it and the empty list under its key make three levels; the brackets
    // inside the two strings must not count.
    CHECK(orvo_fuzz::depth_of("[{\"[\":[]},\"]]]\"]") == 3);

    // The s suffix keeps the NULs inside the literals, which a plain C string would end at. The
    // nested lists go one below, onto and one above 127 levels.
    for (const std::string& input :
         {"{\"a\":1}\0null"s, " {\"b\":1,\"a\":2,\"b\":3}\n\0\"x\""s, "[1,2,3]"s, "{\"a\":1} x\0null"s,
          "\"\\ud83d\\ude00\"\0-0"s, "\"\\udc80\"\0null"s, "1e400\0{}"s, std::string(127, '[') + std::string(127, ']'),
          std::string(128, '[') + std::string(128, ']'), std::string(126, '[') + std::string(126, ']'),
          "\"\xED\xA0\x80\"\0\"\xFF\""s, "null\0"s, "\0null"s, ""s}) {
        expect_kept(input);
    }
    for (const std::string& dir : {std::string(ORVO_TEST_DATA) + "/JSONTestSuite/test_parsing",
                                   std::string(ORVO_TEST_DATA) + "/../fuzz/regressions/bridge_json"}) {
        for (const std::string& path : files_in(dir)) expect_kept(contents(path));
    }
    return TEST_MAIN_RETURN();
}
