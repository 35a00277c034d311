// Frame ids and trace ids: a prefix and a ULID of the wall clock.
#include "records/ids.h"

#include <tuple>

#include "lib/clock.h"
#include "records/ulid.h"

namespace orvo {

static_assert(std::tuple_size_v<decltype(FrameId::text)> == 4 + ulid::text_size);

namespace {

// Writes 26 ULID characters at `out`.
void fresh_ulid_text(char* out) noexcept {
    ulid::encode(ulid::generate(wall_clock()), out);
}

}  // namespace

FrameId new_frame_id() noexcept {
    FrameId id;
    id.text[0] = 'f';
    id.text[1] = 'r';
    id.text[2] = 'm';
    id.text[3] = '_';
    fresh_ulid_text(id.text.data() + 4);
    return id;
}

std::string new_trace_id() {
    char text[4 + ulid::text_size] = {'t', 'r', 'c', '_'};
    fresh_ulid_text(text + 4);
    return std::string(text, sizeof text);
}

}  // namespace orvo
