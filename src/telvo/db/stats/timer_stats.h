// TimerStats: a count of timed events and their total duration in
// milliseconds, for the subsystems that time something (replication's batch
// application and prefetching, the wait for a write concern) and report it
// through a serverStatus metric. Instances are static objects of their
// owners; both counters start at 0. One short spin lock guards the pair, so a
// report's two values belong to one instant. Safe from any thread.
//
// TimerStatsScope times one event from its construction: recordMillis (or,
// when that was never called, the destructor) records it once. The scope is
// owned by one thread; its TimerStats may be null, and then nothing is
// recorded. CycleTimerStatsScope is the same on the cycle counter, for
// short events.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/timer.h"
#include "telvo/util/concurrency/spin_lock.h"

namespace telvo {

class TimerStats {
public:
    TimerStats() = default;
    TimerStats(const TimerStats&) = delete;
    TimerStats& operator=(const TimerStats&) = delete;

    // One event of millis milliseconds.
    void recordMillis(int millis);
    // One event as long as the timer has run; returns its whole milliseconds.
    int recordTimer(const Timer& timer);

    // {num, totalMillis}, each a compact number.
    BSONObj getReport() const;

private:
    mutable SpinLock _lock;
    long long _num = 0;
    long long _totalMillis = 0;
};

// The scope over the clock of its Clock: Timer (the performance counter) for
// TimerStatsScope; CycleTimer (the cycle counter) for CycleTimerStatsScope,
// which times events of a few microseconds each, many to a request, where a
// reading of the performance counter would cost more than the figure is
// worth. Both record whole milliseconds, truncated.
template <class Clock>
class BasicTimerStatsScope {
public:
    explicit BasicTimerStatsScope(TimerStats* stats) : _stats(stats) {}
    BasicTimerStatsScope(const BasicTimerStatsScope&) = delete;
    BasicTimerStatsScope& operator=(const BasicTimerStatsScope&) = delete;
    ~BasicTimerStatsScope() {
        if (!_recorded)
            recordMillis();
    }

    // Records the event now (into the stats when there are any) and returns
    // its milliseconds; the destructor then records nothing more.
    int recordMillis();

    // The whole milliseconds since construction, recording nothing.
    long long millis() const {
        return static_cast<long long>(_timer.micros() / 1000);
    }

private:
    TimerStats* const _stats;  // not owned
    bool _recorded = false;
    Clock _timer;
};

using TimerStatsScope = BasicTimerStatsScope<Timer>;
using CycleTimerStatsScope = BasicTimerStatsScope<CycleTimer>;

}  // namespace telvo
