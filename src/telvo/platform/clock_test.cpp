#include "telvo/platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace telvo::platform {
namespace {

std::uint64_t performanceCounter() {
    std::uint64_t ticks = 0;
    EXPECT_TRUE(readPerformanceCounter(&ticks));
    return ticks;
}

// The cycle-counter readings enclose the performance-counter ones, so the
// period they measure, converted at the measured rate, is at least as long
// (less the rate's measuring error, well under a tenth).
TEST(CycleCounter, MeasuresAtLeastThePeriodThePerformanceCounterSees) {
    const std::uint64_t rate = cycleCounterTicksPerSecond();
    ASSERT_GT(rate, 0u);
    EXPECT_EQ(rate, cycleCounterTicksPerSecond());

    constexpr std::uint64_t kPeriodNanos = 5'000'000;
    const std::uint64_t cyclesBefore = readCycleCounter();
    const std::uint64_t nanosBefore = performanceCounter();
    std::uint64_t nanosAfter = nanosBefore;
    while (nanosAfter - nanosBefore < kPeriodNanos)
        nanosAfter = performanceCounter();
    const std::uint64_t cyclesAfter = readCycleCounter();

    ASSERT_GE(cyclesAfter, cyclesBefore);
    const double cycleNanos = static_cast<double>(cyclesAfter - cyclesBefore) * 1e9 / static_cast<double>(rate);
    EXPECT_GE(cycleNanos, 0.9 * static_cast<double>(nanosAfter - nanosBefore));
}

// time()'s seconds trail the precise clock's by at most a tick, never lead
// them: read between two precise readings, they fall within one second of
// the pair.
TEST(WallClock, WholeSecondsAgreeWithThePreciseReading) {
    for (int round = 0; round < 3; ++round) {
        const std::int64_t before = readWallClock().seconds;
        const std::int64_t seconds = readWallClockSeconds();
        const std::int64_t after = readWallClock().seconds;
        EXPECT_LE(seconds, after);
        EXPECT_GE(seconds, before - 1);
    }
}

}  // namespace
}  // namespace telvo::platform
