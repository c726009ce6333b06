// The clocks of the system: the wall clock (CLOCK_REALTIME), which says what
// time it is and may jump when the administrator or NTP sets it; the
// performance counter (CLOCK_MONOTONIC), which never runs backwards and is
// what elapsed-time measurements read; and the cycle counter, a cheaper
// stand-in for the performance counter on paths that time very short
// periods. All are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace telvo::platform {

// A wall-clock reading: whole seconds since 1970-01-01T00:00:00Z (64 bits, so
// there is no 2038 limit) and the nanoseconds within that second.
struct WallClockReading {
    std::int64_t seconds;
    std::int32_t nanoseconds;
};

// The current wall-clock time. The kernel cannot refuse this read for a valid
// clock, so there is no failure path.
WallClockReading readWallClock();

// The wall clock's whole seconds since 1970, as the C library's time()
// gives them: the kernel keeps that second as of its last clock tick, so a
// reading can trail readWallClock's seconds by at most that tick, and it
// costs no read of the hardware counter. No failure path either.
std::int64_t readWallClockSeconds();

// The performance counter counts nanoseconds; its frequency is a constant,
// which lets elapsed-time arithmetic run during static initialization.
constexpr std::uint64_t kPerformanceCounterTicksPerSecond = 1'000'000'000;

// Stores the counter's current value and returns true; returns false and
// leaves *ticks alone when the counter cannot be read.
bool readPerformanceCounter(std::uint64_t* ticks);

// The cycle counter: the processor's time-stamp counter where it runs at a
// constant rate, in step on every processor, and the kernel (or, under KVM,
// the hypervisor) keeps its own clock on it; elsewhere the performance
// counter in nanoseconds. A reading
// is one instruction and never fails. Two readings on different processors
// may come out a few ticks backwards: callers treat a difference below zero
// as zero.
inline std::uint64_t readCycleCounter();

// The cycle counter's ticks per second, one value for the life of the
// process: measured once against the performance counter, from a pair of
// readings taken as the program starts to a pair taken by the first call,
// and good to one part in kCycleCounterRateErrorDivisor (so a period of
// under ten milliseconds converts to microseconds off by at most one). The
// first call waits only while the interval is too short for that bound
// (some hundreds of microseconds counted from the program's start, which a
// program that has done any work has passed); it never waits past two
// milliseconds from the start, where a clock too slow to read for the bound
// gives the rate over those two. Exactly kPerformanceCounterTicksPerSecond
// when the cycle counter is the performance counter.
std::uint64_t cycleCounterTicksPerSecond();

constexpr std::uint64_t kCycleCounterRateErrorDivisor = 10'000;

namespace detail {

// One reading of each counter: the performance counter's nanoseconds, read
// between two cycle-counter readings, which the instant they stand for lies
// between; cycles is the midpoint of the two and spread their distance.
struct CounterPair {
    std::uint64_t cycles;
    std::uint64_t nanos;
    std::uint64_t spread;
};

// A reading of both counters, the narrower of two tries.
CounterPair readCounterPair();

// Whether the rate from the reading from to the later reading to is good to
// one part in kCycleCounterRateErrorDivisor: the uncertainty of the pairs
// (half their spreads) and the performance counter's truncation to whole
// nanoseconds (one on each side) are each at most half of that part.
bool cycleCounterRateBounded(const CounterPair& from, const CounterPair& to);

// The cycle-counter ticks per second from the reading from to the later
// reading to (at least 1; 1 as well when no nanosecond lies between them).
std::uint64_t cycleCounterRateBetween(const CounterPair& from, const CounterPair& to);

#if defined(__x86_64__)
// Set by the first reading that finds the time-stamp counter usable; every
// thread that stores it stores the same answer. Later readings load this
// flag and read the counter in line, without a call: the lock statistics
// read it twice for every lock held.
extern std::atomic<bool> timeStampCounterChosen;
#endif

// A reading that decides, on its first use, which counter is read.
std::uint64_t readCycleCounterChoosing();

}  // namespace detail

inline std::uint64_t readCycleCounter() {
#if defined(__x86_64__)
    if (detail::timeStampCounterChosen.load(std::memory_order_relaxed)) [[likely]]
        return __builtin_ia32_rdtsc();
#endif
    return detail::readCycleCounterChoosing();
}

}  // namespace telvo::platform
