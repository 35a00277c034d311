// The frame record builder (not yet built: records nothing).
#include "capture/stages.h"

namespace orvo {

void process_frame(OrvoProfiler&, Ref, Event, Ref) {}

}  // namespace orvo
