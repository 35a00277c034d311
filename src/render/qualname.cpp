// Qualified names (placeholder).
#include "render/qualname.h"

namespace orvo {

std::optional<std::string> get_qualname(PyFrameObject*) { return std::nullopt; }

}  // namespace orvo
