// The wall clock, read in one place so that tests can set it before the epoch.
#pragma once

#include <ctime>

#include "lib/faults.h"

namespace orvo {

// CLOCK_REALTIME now. In the testing module, a time before the epoch while a
// test asks for one.
inline timespec wall_clock() noexcept {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
#ifdef ORVO_TESTING
    if (testing::clock_before_epoch()) now.tv_sec = -1;
#endif
    return now;
}

}  // namespace orvo
