// Frame ids and trace ids: a prefix and a ULID.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvo {

// "frm_" + 26 ULID characters, kept inline so that ids cost no allocation.
struct FrameId {
    std::array<char, 30> text;
    std::string_view view() const noexcept { return {text.data(), text.size()}; }
};

// A fresh frame id. Never fails.
FrameId new_frame_id() noexcept;
// A fresh trace id, "trc_" + ULID. Never fails (may throw std::bad_alloc).
std::string new_trace_id();

}  // namespace orvo
