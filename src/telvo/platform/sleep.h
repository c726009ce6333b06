// Suspending the calling thread. The wait runs on the monotonic clock, so a
// change of the wall clock neither shortens nor stretches it, and a signal
// delivered to the thread does not cut it short. Affects only the caller.
#pragma once

#include <cstdint>

namespace telvo::platform {

// Sleeps for at least the given number of microseconds; 0 or less returns at
// once.
void sleepForMicros(std::int64_t micros);

}  // namespace telvo::platform
