#include "telvo/platform/clock.h"

#include <time.h>

#include <atomic>
#include <string>
#include <string_view>

#include "telvo/platform/file_contents.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace telvo::platform {

WallClockReading readWallClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return WallClockReading{static_cast<std::int64_t>(now.tv_sec),
                            static_cast<std::int32_t>(now.tv_nsec)};
}

std::int64_t readWallClockSeconds() {
    return static_cast<std::int64_t>(time(nullptr));
}

bool readPerformanceCounter(std::uint64_t* ticks) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    *ticks = static_cast<std::uint64_t>(now.tv_sec) * kPerformanceCounterTicksPerSecond +
             static_cast<std::uint64_t>(now.tv_nsec);
    return true;
}

namespace {

std::uint64_t performanceCounterOrZero() {
    std::uint64_t ticks = 0;
    readPerformanceCounter(&ticks);
    return ticks;
}

#if defined(__x86_64__)
// The processor says its time-stamp counter is invariant (constant rate,
// running in every power state), and the kernel trusts it enough to keep its
// monotonic clock on it, which it does only once the counters of all
// processors were found in step. Under KVM the kernel's clock is
// "kvm-clock", which the hypervisor itself computes from the counter; the
// hypervisor passes the invariant bit on to a guest only when the host's
// counters run in step and at one rate.
bool timeStampCounterUsable() {
    std::uint64_t nanos = 0;
    if (!readPerformanceCounter(&nanos))
        return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) || eax < 0x80000007u)
        return false;
    if (!__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) || (edx & (1u << 8)) == 0)
        return false;
    std::string source;
    if (readFileContents("/sys/devices/system/clocksource/clocksource0/current_clocksource", &source))
        return false;
    const auto namesSource = [&source](std::string_view name) {
        return source.rfind(name, 0) == 0 && (source.size() == name.size() || source[name.size()] == '\n');
    };
    return namesSource("tsc") || namesSource("kvm-clock");
}

// Decided on first use, so that readings taken during static
// initialization already come from the same counter as all later ones.
bool useTimeStampCounter() {
    static const bool use = timeStampCounterUsable();
    return use;
}
#else
constexpr bool useTimeStampCounter() {
    return false;
}
#endif

// A reading of the time-stamp counter that waits for the instructions before
// it, so that a reading taken after the performance counter's is later than
// the reading that counter made of the same register.
std::uint64_t orderedCycleCounter() {
#if defined(__x86_64__)
    _mm_lfence();
#endif
    return readCycleCounter();
}

// The pair the rate is measured from, taken once, as early as static
// initialization gets to it: by the time a caller first asks, the interval
// has usually passed already and nothing waits.
const detail::CounterPair& firstReading() {
    static const detail::CounterPair reading = detail::readCounterPair();
    return reading;
}

[[maybe_unused]] const detail::CounterPair& firstReadingAtStart = firstReading();

std::uint64_t measureCycleCounterRate() {
    if (!useTimeStampCounter())
        return kPerformanceCounterTicksPerSecond;
    // Past this interval the rate is taken whatever its bound: a clock read
    // so slow that it takes longer to bound it is no better for waiting.
    constexpr std::uint64_t kLongestWaitNanos = 2'000'000;
    const detail::CounterPair start = firstReading();
    detail::CounterPair now = detail::readCounterPair();
    while (!detail::cycleCounterRateBounded(start, now) && now.nanos - start.nanos < kLongestWaitNanos)
        now = detail::readCounterPair();
    return detail::cycleCounterRateBetween(start, now);
}

}  // namespace

#if defined(__x86_64__)
constinit std::atomic<bool> detail::timeStampCounterChosen{false};
#endif

std::uint64_t detail::readCycleCounterChoosing() {
#if defined(__x86_64__)
    if (useTimeStampCounter()) {
        timeStampCounterChosen.store(true, std::memory_order_relaxed);
        return __rdtsc();
    }
#endif
    return performanceCounterOrZero();
}

detail::CounterPair detail::readCounterPair() {
    // The counter is chosen, and the clock's first read made, outside the
    // pairs: neither belongs in a spread.
    useTimeStampCounter();
    performanceCounterOrZero();
    CounterPair best{};
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint64_t before = orderedCycleCounter();
        const std::uint64_t nanos = performanceCounterOrZero();
        const std::uint64_t after = orderedCycleCounter();
        // Readings that run backwards (on two processors) bound nothing.
        const CounterPair pair = after >= before ? CounterPair{before + (after - before) / 2, nanos, after - before}
                                                 : CounterPair{before, nanos, UINT64_MAX / 4};
        if (attempt == 0 || pair.spread < best.spread)
            best = pair;
    }
    return best;
}

bool detail::cycleCounterRateBounded(const CounterPair& from, const CounterPair& to) {
    constexpr std::uint64_t kTruncationNanos = 2;
    if (to.cycles <= from.cycles || to.nanos <= from.nanos)
        return false;
    const unsigned __int128 pairing = (static_cast<unsigned __int128>(from.spread) + to.spread + 1) / 2;
    return pairing * 2 * kCycleCounterRateErrorDivisor <= to.cycles - from.cycles &&
        kTruncationNanos * 2 * kCycleCounterRateErrorDivisor <= to.nanos - from.nanos;
}

std::uint64_t detail::cycleCounterRateBetween(const CounterPair& from, const CounterPair& to) {
    if (to.cycles <= from.cycles || to.nanos <= from.nanos)
        return 1;
    const unsigned __int128 rate = static_cast<unsigned __int128>(to.cycles - from.cycles) *
        kPerformanceCounterTicksPerSecond / (to.nanos - from.nanos);
    return rate == 0 ? 1 : rate > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(rate);
}

std::uint64_t cycleCounterTicksPerSecond() {
    static const std::uint64_t rate = measureCycleCounterRate();
    return rate;
}

}  // namespace telvo::platform
