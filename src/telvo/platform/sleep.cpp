#include "telvo/platform/sleep.h"

#include <errno.h>
#include <time.h>

namespace telvo::platform {

void sleepForMicros(std::int64_t micros) {
    if (micros <= 0)
        return;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    constexpr std::int64_t kMicrosPerSecond = 1'000'000;
    constexpr long kNanosPerSecond = 1'000'000'000;
    deadline.tv_sec += static_cast<time_t>(micros / kMicrosPerSecond);
    deadline.tv_nsec += static_cast<long>(micros % kMicrosPerSecond) * 1000;
    if (deadline.tv_nsec >= kNanosPerSecond) {
        deadline.tv_nsec -= kNanosPerSecond;
        ++deadline.tv_sec;
    }
    // An absolute deadline makes a restart after a signal wait only for the
    // rest of the time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace telvo::platform
