// The two events the callback acts on.
#pragma once

#include <string_view>

namespace orvo {

enum class Event : unsigned char { Call = 0, Return = 1 };

// How a frame left at a return event: the interpreter reports all three as a
// return, an unwind with no value.
enum class Exit : unsigned char { Returned = 0, Suspended = 1, Raised = 2 };

inline std::string_view event_text(Event e) noexcept { return e == Event::Call ? "call" : "return"; }

}  // namespace orvo
