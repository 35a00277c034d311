// The counting mode of the values written natively and by the host.
#include "render/value_counts.h"

#include <Python.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace orvo {

namespace {

const char* const counts_path = std::getenv("ORVO_VALUE_COUNTS");
// Counted under the interpreter lock.
std::uint64_t native_values = 0, host_values = 0;

void write_counts() {
    if (std::FILE* file = std::fopen(counts_path, "a")) {
        std::fprintf(file, "%llu %llu\n", static_cast<unsigned long long>(native_values),
                     static_cast<unsigned long long>(host_values));
        std::fclose(file);
    }
}

void forked() {
    native_values = host_values = 0;
}

}  // namespace

void count_value(bool native) noexcept {
    if (!counts_path) return;
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, forked);
        return Py_AtExit(write_counts) == 0;
    }();
    (void)registered;
    ++(native ? native_values : host_values);
}

}  // namespace orvo
