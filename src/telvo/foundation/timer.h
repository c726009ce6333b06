// Timer measures elapsed time on the performance counter, which never runs
// backwards and is not moved by changes of the wall clock. It starts at
// construction and again at each reset or millisReset.
//
// A Timer is a small value owned by one thread; its readings are inline (one
// counter read, a few multiplications) because every request path takes them.
// The arithmetic is split into whole seconds and the rest, so that no
// intermediate product overflows however long the machine has been up.
#pragma once

#include <atomic>
#include <cstdint>

#include "telvo/platform/clock.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class Timer {
public:
    // Performance-counter ticks per second; a constant of the platform, so
    // timers work already during static initialization.
    static constexpr std::uint64_t countsPerSecond = platform::kPerformanceCounterTicksPerSecond;

    Timer() {
        reset();
    }

    void reset() {
        _start = now();
    }

    unsigned long long micros() const {
        return ticksToMicros(now() - _start);
    }

    long long millis() const {
        return static_cast<long long>(micros() / 1000);
    }

    // Truncated: 1999 ms read 1.
    int seconds() const {
        return static_cast<int>(micros() / 1'000'000);
    }

    // The elapsed milliseconds; the timer then restarts from the same counter
    // reading, so no time falls between two consecutive measurements.
    long long millisReset() {
        const std::uint64_t current = now();
        const long long elapsed = static_cast<long long>(ticksToMicros(current - _start) / 1000);
        _start = current;
        return elapsed;
    }

    // ticks * 1,000,000 / countsPerSecond without overflow.
    static constexpr unsigned long long ticksToMicros(std::uint64_t ticks) {
        constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
        return ticks / countsPerSecond * kMicrosPerSecond +
               ticks % countsPerSecond * kMicrosPerSecond / countsPerSecond;
    }

    // One performance-counter reading; an unreadable counter ends the process
    // (fassert 16161).
    static std::uint64_t now() {
        std::uint64_t ticks = 0;
        if (!platform::readPerformanceCounter(&ticks)) [[unlikely]]
            fassertFailed(16161);
        return ticks;
    }

private:
    std::uint64_t _start;
};

// The whole microseconds from one cycle-counter reading to a later one
// (platform::readCycleCounter); a difference below zero (readings on two
// processors) counts as none. Most periods timed this way are shorter than a
// microsecond, and those need no division. A longer one whose product with a
// million fits 64 bits (under about five hours of a gigahertz counter) is
// divided there, without the call a 128-bit division makes; the quotient is
// the same.
namespace timer_detail {

// The cycle counter's ticks in one microsecond, stored once the rate is
// known and 0 until then: a period shorter than this converts to none
// without the rate's initialization guard, which the lock statistics would
// otherwise test on every release.
inline constinit std::atomic<std::uint64_t> cycleCounterTicksPerMicroKnown{0};

// cycleCounterMicros of a period of ticks (above zero) by the rate itself.
[[gnu::noinline]] inline long long cycleCounterMicrosOfTicks(std::uint64_t ticks) {
    constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
    struct Rate {
        std::uint64_t ticksPerSecond;
        std::uint64_t ticksPerMicro;
    };
    static const Rate rate = [] {
        const std::uint64_t ticksPerSecond = platform::cycleCounterTicksPerSecond();
        const Rate measured{ticksPerSecond, ticksPerSecond / kMicrosPerSecond};
        cycleCounterTicksPerMicroKnown.store(measured.ticksPerMicro, std::memory_order_relaxed);
        return measured;
    }();
    if (ticks < rate.ticksPerMicro)
        return 0;
    if (ticks <= UINT64_MAX / kMicrosPerSecond)
        return static_cast<long long>(ticks * kMicrosPerSecond / rate.ticksPerSecond);
    return static_cast<long long>(static_cast<unsigned __int128>(ticks) * kMicrosPerSecond / rate.ticksPerSecond);
}

}  // namespace timer_detail

inline long long cycleCounterMicros(std::uint64_t from, std::uint64_t to) {
    if (to <= from)
        return 0;
    const std::uint64_t ticks = to - from;
    if (ticks < timer_detail::cycleCounterTicksPerMicroKnown.load(std::memory_order_relaxed))
        return 0;
    return timer_detail::cycleCounterMicrosOfTicks(ticks);
}

// CycleTimer measures elapsed microseconds on the cycle counter: for the
// statistics that time every request's short scopes, where a performance-
// counter reading would cost more than the figure is worth. It starts at
// construction. A small value owned by one thread.
class CycleTimer {
public:
    CycleTimer() : _start(platform::readCycleCounter()) {}
    // Started at an earlier reading of the cycle counter.
    explicit CycleTimer(std::uint64_t startReading) : _start(startReading) {}

    unsigned long long micros() const {
        return microsUntil(platform::readCycleCounter());
    }
    // The microseconds from the start to reading, a later reading of the
    // cycle counter.
    unsigned long long microsUntil(std::uint64_t reading) const {
        return static_cast<unsigned long long>(cycleCounterMicros(_start, reading));
    }

private:
    std::uint64_t _start;
};

// The performance counter in whole milliseconds: a reading of the monotonic
// clock, for deadlines and intervals kept as plain numbers.
inline long long monotonicMillis() {
    return static_cast<long long>(Timer::ticksToMicros(Timer::now()) / 1000);
}

}  // namespace telvo
