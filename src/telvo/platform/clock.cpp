#include "telvo/platform/clock.h"

#include <time.h>

namespace telvo::platform {

WallClockReading readWallClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return WallClockReading{static_cast<std::int64_t>(now.tv_sec),
                            static_cast<std::int32_t>(now.tv_nsec)};
}

bool readPerformanceCounter(std::uint64_t* ticks) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    *ticks = static_cast<std::uint64_t>(now.tv_sec) * kPerformanceCounterTicksPerSecond +
             static_cast<std::uint64_t>(now.tv_nsec);
    return true;
}

}  // namespace telvo::platform
