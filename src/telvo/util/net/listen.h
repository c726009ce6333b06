// Listener: the accept loop of a server endpoint. Its loop keeps a coarse
// process clock, the elapsed milliseconds it has measured, which cheap
// time checks elsewhere read instead of the system clock. Readable from any
// thread.
#pragma once

#include <atomic>

#include "telvo/foundation/timer.h"

namespace telvo {

class Listener {
public:
    // The listener's coarse clock; 0 while no listener measures time, which
    // is always the case in a program that serves no connections.
    static long long getElapsedTimeMillis() {
        return _elapsedTime.load(std::memory_order_relaxed);
    }

private:
    static inline std::atomic<long long> _elapsedTime{0};
};

// Milliseconds on the monotonic clock: what ageing and time limits measure
// with while the listener's clock stands at 0, which would otherwise let no
// time pass for them.
inline long long monotonicMillis() {
    return static_cast<long long>(Timer::ticksToMicros(Timer::now()) / 1000);
}

// The listener's coarse clock while it counts time, else the monotonic clock.
inline long long coarseOrMonotonicMillis() {
    const long long listenerMillis = Listener::getElapsedTimeMillis();
    return listenerMillis != 0 ? listenerMillis : monotonicMillis();
}

}  // namespace telvo
