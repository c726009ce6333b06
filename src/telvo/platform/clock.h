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

// The cycle counter's ticks per second: measured once against the
// performance counter over at least two milliseconds counted from the
// program's start (the first call waits out what is left of them, which in a
// program that has run that long is nothing), or exactly
// kPerformanceCounterTicksPerSecond when the cycle counter is the
// performance counter.
std::uint64_t cycleCounterTicksPerSecond();

namespace detail {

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
