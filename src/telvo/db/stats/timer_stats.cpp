/*
 * Adds event durations to a shared count and total, directly or through a scope that times itself.
 */
#include "telvo/db/stats/timer_stats.h"

#include <mutex>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

void TimerStats::recordMillis(int millis) {
    std::lock_guard<SpinLock> lk(_lock);
    ++_num;
    _totalMillis += millis;
}

int TimerStats::recordTimer(const Timer& timer) {
    const int millis = static_cast<int>(timer.millis());
    recordMillis(millis);
    return millis;
}

BSONObj TimerStats::getReport() const {
    // Copied out so that the spin lock is not held while the document is built.
    long long num;
    long long totalMillis;
    {
        std::lock_guard<SpinLock> lk(_lock);
        num = _num;
        totalMillis = _totalMillis;
    }
    BSONObjBuilder b;
    b.appendFittingNumber("num", num);
    b.appendFittingNumber("totalMillis", totalMillis);
    return b.obj();
}

template <class Clock>
int BasicTimerStatsScope<Clock>::recordMillis() {
    // Set even without stats, so the destructor does not call this again.
    _recorded = true;
    const int millis = static_cast<int>(this->millis());
    if (_stats)
        _stats->recordMillis(millis);
    return millis;
}

// The member template is defined in this source file, so each clock used needs its instantiation
// here to link.
template class BasicTimerStatsScope<Timer>;
template class BasicTimerStatsScope<CycleTimer>;

}  // namespace telvo
