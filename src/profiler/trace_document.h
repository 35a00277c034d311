// Storing a trace through the host's storage function.
#pragma once

#include <cstddef>

#include "profiler/orvo_profiler.h"

namespace orvo {

// Builds the trace document from records [first, end) and the run's context
// and hands it to "orvo.db" save_invocation_in_sqlite. Changes nothing in
// the record, except in a forked child's first save: there the trace takes
// an id of its own, linked to the parent's. Throws PyErrOccurred with the
// first error met.
void save_in_db(OrvoProfiler& record, size_t first = 0);

}  // namespace orvo
