// Frame ids and trace ids (placeholder until the ULID generator lands).
#include "records/ids.h"

namespace orvo {

FrameId new_frame_id() noexcept {
    FrameId id;
    id.text.fill('0');
    id.text[0] = 'f'; id.text[1] = 'r'; id.text[2] = 'm'; id.text[3] = '_';
    return id;
}

std::string new_trace_id() { return "trc_00000000000000000000000000"; }

}  // namespace orvo
