#include "telvo/util/backoff.h"

#include <algorithm>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

int Backoff::nextSleepMillis(int lastSleepMillis, unsigned long long currTimeMillis,
                             unsigned long long lastErrorTimeMillis) const {
    verify(_resetAfterMillis >= 0);
    verify(_maxSleepMillis > 0);
    if (currTimeMillis - lastErrorTimeMillis > static_cast<unsigned long long>(_resetAfterMillis))
        lastSleepMillis = 0;
    if (lastSleepMillis == 0)
        return 1;
    // Doubling in 64 bits cannot overflow on the way to the ceiling.
    return static_cast<int>(
        std::min<long long>(2LL * lastSleepMillis, static_cast<long long>(_maxSleepMillis)));
}

void Backoff::nextSleep() {
    const unsigned long long now = curTimeMillis64();
    // A wall clock set back makes the previous call look like the future.
    if (_lastErrorTimeMillis == 0 || _lastErrorTimeMillis > now)
        _lastErrorTimeMillis = now;
    const int sleepMillis = nextSleepMillis(_lastSleepMillis, now, _lastErrorTimeMillis);
    _lastErrorTimeMillis = now;
    _lastSleepMillis = sleepMillis;
    sleepmillis(sleepMillis);
}

}  // namespace telvo
