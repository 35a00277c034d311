// libFuzzer target for the host bridge: serializer texts read into a frame record and a trace.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "bridge_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const char* why = orvo_fuzz::bridge_record_fault(std::string_view(reinterpret_cast<const char*>(data), size))) {
        std::fprintf(stderr, "bridge broke a promise: %s\n", why);
        __builtin_trap();
    }
    return 0;
}
