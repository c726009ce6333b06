#include "telvo/foundation/timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "telvo/foundation/time_support.h"

namespace telvo {
namespace {

constexpr std::uint64_t kTicksPerMilli = Timer::countsPerSecond / 1000;

TEST(TimerTest, ArithmeticHoldsAfterLongUptime) {
    struct Case {
        std::uint64_t ticks;
        unsigned long long micros;
    };
    constexpr std::uint64_t kDay = 86400 * Timer::countsPerSecond;
    const Case cases[] = {
        {0, 0},
        {Timer::countsPerSecond - 1, 999999},
        {1999 * kTicksPerMilli, 1999000},
        // Past the point where ticks * 1,000,000 leaves 64 bits (about five
        // hours of nanoseconds).
        {6 * 3600 * Timer::countsPerSecond + 1234, 6ULL * 3600 * 1000000 + 1},
        {365 * kDay, 365ULL * 86400 * 1000000},
        {UINT64_MAX, UINT64_MAX / Timer::countsPerSecond * 1000000 +
                         UINT64_MAX % Timer::countsPerSecond * 1000000 / Timer::countsPerSecond},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.micros, Timer::ticksToMicros(c.ticks)) << c.ticks;
    // seconds truncates: 1999 ms reads 1.
    EXPECT_EQ(1u, Timer::ticksToMicros(1999 * kTicksPerMilli) / 1000000);
}

TEST(TimerTest, CycleCounterMicrosConvertsAndClampsAtZero) {
    const std::uint64_t perSecond = platform::cycleCounterTicksPerSecond();
    const std::uint64_t start = std::uint64_t{1} << 40;
    struct Case {
        std::uint64_t from;
        std::uint64_t to;
        long long micros;
    };
    const Case cases[] = {
        {start, start, 0},
        // Readings on two processors may come out backwards.
        {start, start - 1000, 0},
        {start, start + perSecond / 1'000'000 / 2, 0},
        {start, start + perSecond, 1'000'000},
        {start, start + 3 * perSecond, 3'000'000},
        // A day of ticks: the product passes 64 bits on fast counters.
        {start, start + 86400 * perSecond, 86400LL * 1'000'000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.micros, cycleCounterMicros(c.from, c.to)) << c.from << " " << c.to;
}

// Every period converts as the product taken in 128 bits does: periods
// spread over every bit length, and those on either side of the largest
// whose product with a million fits 64 bits.
TEST(TimerTest, CycleCounterMicrosAgreesWithTheWideProductOverGeneratedPeriods) {
    const std::uint64_t perSecond = platform::cycleCounterTicksPerSecond();
    const auto wide = [perSecond](std::uint64_t ticks) {
        if (ticks < perSecond / 1'000'000)
            return 0LL;
        return static_cast<long long>(static_cast<unsigned __int128>(ticks) * 1'000'000 / perSecond);
    };
    std::mt19937_64 random(68);
    std::vector<std::uint64_t> periods;
    for (int bits = 1; bits <= 64; ++bits) {
        for (int i = 0; i < 64; ++i)
            periods.push_back(bits == 64 ? random() : random() & ((std::uint64_t{1} << bits) - 1));
    }
    constexpr std::uint64_t kWidest = UINT64_MAX / 1'000'000;
    for (std::uint64_t around = 0; around < 64; ++around) {
        periods.push_back(kWidest - around);
        periods.push_back(kWidest + 1 + around);
    }
    for (const std::uint64_t ticks : periods) {
        const std::uint64_t from = ticks == UINT64_MAX ? 0 : random() % (UINT64_MAX - ticks);
        ASSERT_EQ(wide(ticks), cycleCounterMicros(from, from + ticks)) << "a period of " << ticks << " ticks";
    }
}

// The test of a period against the microsecond's ticks, once they are known,
// answers as the conversion by the rate itself: periods on either side of
// each of the first microseconds, and periods of every bit length up to a
// second.
TEST(TimerTest, TheKnownMicrosecondAnswersAsTheRate) {
    const std::uint64_t perSecond = platform::cycleCounterTicksPerSecond();
    const std::uint64_t perMicro = perSecond / 1'000'000;
    // A conversion of a period that needs the rate makes the rate known.
    (void)cycleCounterMicros(0, 2 * perSecond);
    ASSERT_EQ(perMicro, timer_detail::cycleCounterTicksPerMicroKnown.load());
    std::vector<std::uint64_t> periods;
    for (std::uint64_t micros = 1; micros <= 4; ++micros) {
        const std::uint64_t edge = micros * perSecond / 1'000'000;
        for (std::uint64_t around = 0; around <= 2; ++around) {
            periods.push_back(edge - around);
            periods.push_back(edge + around);
        }
    }
    std::mt19937_64 random(681);
    for (std::uint64_t limit = 2; limit <= perSecond; limit *= 2) {
        for (int i = 0; i < 16; ++i)
            periods.push_back(1 + random() % limit);
    }
    for (const std::uint64_t ticks : periods) {
        const std::uint64_t from = random() % (std::uint64_t{1} << 62);
        ASSERT_EQ(timer_detail::cycleCounterMicrosOfTicks(ticks), cycleCounterMicros(from, from + ticks))
            << "a period of " << ticks << " ticks";
    }
}

// The sleeps are long enough that a reading taken just after a restart stays
// below them even on a loaded machine.
TEST(TimerTest, MeasuresSleepsAndRestarts) {
    constexpr long long kSleepMillis = 50;
    Timer timer;
    sleepmillis(kSleepMillis);
    EXPECT_GE(timer.millis(), kSleepMillis);
    EXPECT_GE(timer.micros(), static_cast<unsigned long long>(kSleepMillis) * 1000);
    EXPECT_GE(timer.millisReset(), kSleepMillis);
    EXPECT_LT(timer.millis(), kSleepMillis);
    sleepmillis(kSleepMillis);
    timer.reset();
    EXPECT_LT(timer.millis(), kSleepMillis);
    EXPECT_EQ(0, timer.seconds());
}

TEST(TimerTest, MonotonicMillisReadsTheCounter) {
    const std::uint64_t before = Timer::now();
    const long long millis = monotonicMillis();
    const std::uint64_t after = Timer::now();
    EXPECT_LE(static_cast<long long>(Timer::ticksToMicros(before) / 1000), millis);
    EXPECT_GE(static_cast<long long>(Timer::ticksToMicros(after) / 1000), millis);
}

}  // namespace
}  // namespace telvo
