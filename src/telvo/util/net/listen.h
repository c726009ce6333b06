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

// The listener's coarse clock while it counts time, else the monotonic clock
// (monotonicMillis), which ageing and time limits measure with while the
// listener's clock stands at 0 and would otherwise let no time pass for them.
inline long long coarseOrMonotonicMillis() {
    const long long listenerMillis = Listener::getElapsedTimeMillis();
    return listenerMillis != 0 ? listenerMillis : monotonicMillis();
}

}  // namespace telvo
