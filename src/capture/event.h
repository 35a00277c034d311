// The two events the callback acts on.
#pragma once

#include <string_view>

namespace orvo {

enum class Event : unsigned char { Call = 0, Return = 1 };

inline std::string_view event_text(Event e) noexcept {
    return e == Event::Call ? "call" : "return";
}

}  // namespace orvo
