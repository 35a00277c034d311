// libFuzzer target for the JSON reader: no crash, and every reading is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_reader.h"

using orvo::json::JsonFault;
using orvo::json::read_json_value;

namespace {

// Trapping makes libFuzzer report the input as a crash; `what` is not printed and only labels the
// call site.
[[noreturn]] void broken(const char* what) {
    __builtin_trap();
    (void)what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string prefix = "[0,";
    // Starting with text already in the buffer shows whether the reader appends, and whether a
    // refusal rolls back what it wrote.
    std::string out = prefix;
    JsonFault fault;
    if (!read_json_value(text, out, fault)) {
        if (out != prefix) broken("a fault must leave the output as it was");
        // An offset equal to `size` is allowed, as when empty input fails at offset 0.
        if (fault.line < 1 || fault.column < 1 || fault.offset > size || !*fault.message)
            broken("a fault needs a place");
        return 0;
    }
    // This also traps if `out` is shorter than the prefix, so the substr below cannot throw.
    if (out.compare(0, prefix.size(), prefix) != 0) broken("the output is appended");
    // The canonical text reads back as itself.
    std::string canonical = out.substr(prefix.size());
    std::string again;
    JsonFault second;
    if (!read_json_value(canonical, again, second)) broken("canonical text must read");
    if (again != canonical) broken("canonical text must be stable");
    return 0;
}
