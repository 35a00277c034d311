// Fault-injection points, compiled into the testing module only.
#pragma once

#ifdef ORVO_TESTING
namespace orvo::testing {
// Throws the injected fault when `point` is the armed point.
void fault_point(const char* point);
// True while a test makes the wall clock read a time before the epoch.
bool clock_before_epoch();
}  // namespace orvo::testing
#define ORVO_FAULT_POINT(point) ::orvo::testing::fault_point(point)
#else
#define ORVO_FAULT_POINT(point) ((void)0)
#endif
