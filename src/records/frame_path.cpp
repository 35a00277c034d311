// The frame path (placeholder).
#include "records/frame_path.h"

namespace orvo {

void frame_path_into(std::string& out, PyFrameObject*) { out += "?:0"; }

}  // namespace orvo
