// Operating-system errors raised as Python exceptions chosen by error number.
#pragma once

#include <string>

namespace orvo {

// The system's description of `err` followed by " (os error N)".
std::string os_error_text(int err);

// Sets the exception for `err` (FileNotFoundError for ENOENT, ...; OSError
// for numbers without a kind) with os_error_text(err) as its one argument,
// and throws PyErrOccurred.
[[noreturn]] void raise_os_error(int err);

}  // namespace orvo
