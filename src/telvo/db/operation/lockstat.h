// LockStat: the microseconds spent acquiring and the microseconds spent
// holding a lock, per mode R, W, r and w. There is one per lock object (the
// global lock, every database lock object) and one per current operation.
//
// Thread-safety: counters are updated with atomic additions and read one by
// one, so any thread may record or report at any time; a report is not a
// consistent snapshot of all eight counters.
#pragma once

#include <atomic>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class StringBuilder;

class LockStat {
public:
    static constexpr int kNumModes = 4;

    LockStat() = default;
    LockStat(const LockStat&) = delete;
    LockStat& operator=(const LockStat&) = delete;

    // The counter index of a mode character: R 0, W 1, r 2, w 3; any other
    // character is fatal 16146.
    static int mapNo(char mode);
    // The mode character of an index; outside 0-3 is fatal 16339.
    static char nameFor(int index);

    void recordAcquireTimeMicros(char mode, long long micros);
    void recordLockTimeMicros(char mode, long long micros);
    void reset();

    long long timeAcquiringMicros(char mode) const;
    long long timeLockedMicros(char mode) const;

    // {"timeLockedMicros": {...}, "timeAcquiringMicros": {...}}; each holds R
    // and W when either is non-zero, then r and w when either is non-zero.
    BSONObj report() const;
    // "locks(micros) r:1520 w:88": the modes with time held, R W r w order;
    // nothing at all when no time was held.
    void report(StringBuilder& builder) const;

private:
    std::atomic<long long> _timeAcquiring[kNumModes] = {};
    std::atomic<long long> _timeLocked[kNumModes] = {};
};

}  // namespace telvo
