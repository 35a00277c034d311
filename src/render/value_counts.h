// A counting mode for benchmarks: how many values the native writer wrote and
// how many it left to the host serializer. Off unless the process starts with
// ORVO_VALUE_COUNTS naming a file; then at exit "<native> <host>\n" is
// appended to it (a forked child counts from the fork on).
#pragma once

namespace orvo {

void count_value(bool native) noexcept;

}  // namespace orvo
