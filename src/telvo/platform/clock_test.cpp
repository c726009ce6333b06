#include "telvo/platform/clock.h"

#include <gtest/gtest.h>

#include <cmath>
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

// The bound holds where the pairs' uncertainty and the nanoseconds' truncation
// each stay within half a part in kCycleCounterRateErrorDivisor, and the rate
// is the ticks per second between the midpoints.
TEST(CycleCounter, RateAndItsBoundFromTwoPairs) {
    constexpr std::uint64_t kDivisor = kCycleCounterRateErrorDivisor;
    struct Case {
        detail::CounterPair from;
        detail::CounterPair to;
        bool bounded;
        std::uint64_t rate;
    };
    const Case cases[] = {
        // 3 GHz over a millisecond, spreads of 60 ticks: bounded.
        {{1'000, 5'000, 60}, {3'001'000, 1'005'000, 60}, true, 3'000'000'000},
        // Half the spreads, times twice the divisor, is exactly the ticks.
        {{0, 0, 75}, {75 * 2 * kDivisor, 1'000'000, 75}, true, 75 * 2 * kDivisor * 1'000},
        {{0, 0, 75}, {75 * 2 * kDivisor - 1, 1'000'000, 75}, false, 75 * 2 * kDivisor * 1'000 - 1'000},
        // An odd sum of spreads rounds its half up.
        {{0, 0, 74}, {75 * 2 * kDivisor - 1, 1'000'000, 75}, false, 75 * 2 * kDivisor * 1'000 - 1'000},
        // Two nanoseconds of truncation need 4 * divisor nanoseconds.
        {{0, 0, 0}, {40'000'000, 4 * kDivisor, 0}, true, 1'000'000'000'000},
        {{0, 0, 0}, {40'000'000, 4 * kDivisor - 1, 0}, false, 1'000'025'000'625},
        // A spread of readings that ran backwards.
        {{0, 0, UINT64_MAX / 4}, {3'000'000, 1'000'000, 60}, false, 3'000'000'000},
        // No time, or time backwards, between the pairs.
        {{5'000, 1'000, 10}, {5'000, 2'000'000, 10}, false, 1},
        {{5'000, 2'000'000, 10}, {9'000'000'000, 2'000'000, 10}, false, 1},
        {{9'000'000'000, 1'000, 10}, {5'000, 2'000'000, 10}, false, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bounded, detail::cycleCounterRateBounded(c.from, c.to)) << c.to.cycles << " " << c.to.nanos;
        EXPECT_EQ(c.rate, detail::cycleCounterRateBetween(c.from, c.to)) << c.to.cycles << " " << c.to.nanos;
    }
}

// The rate from a pair to the first later pair that bounds it agrees, within
// the bound, with the rate over an interval ten times as exact; which is what
// the process's rate is when its first call comes early.
TEST(CycleCounter, EarlyRateAgreesWithALongerMeasurement) {
    if (cycleCounterTicksPerSecond() == kPerformanceCounterTicksPerSecond)
        GTEST_SKIP() << "the cycle counter is the performance counter";
    const auto firstBounded = [](const detail::CounterPair& start, std::uint64_t tighter) {
        constexpr std::uint64_t kDeadlineNanos = 2'000'000'000;
        detail::CounterPair now = detail::readCounterPair();
        while (now.nanos - start.nanos < kDeadlineNanos) {
            // The pair bounds the rate to 1/(divisor * tighter) when the
            // pair moved tighter times as far bounds it to 1/divisor.
            const detail::CounterPair scaled{start.cycles + (now.cycles - start.cycles) / tighter,
                                             start.nanos + (now.nanos - start.nanos) / tighter, now.spread};
            if (now.cycles > start.cycles && detail::cycleCounterRateBounded(start, scaled))
                return now;
            now = detail::readCounterPair();
        }
        ADD_FAILURE() << "the rate was not bounded within two seconds";
        return now;
    };
    const detail::CounterPair start = detail::readCounterPair();
    const std::uint64_t early = detail::cycleCounterRateBetween(start, firstBounded(start, 1));
    const std::uint64_t exact = detail::cycleCounterRateBetween(start, firstBounded(start, 10));
    const double error = std::abs(static_cast<double>(early) - static_cast<double>(exact)) / static_cast<double>(exact);
    EXPECT_LE(error, 1.1 / static_cast<double>(kCycleCounterRateErrorDivisor)) << early << " " << exact;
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
