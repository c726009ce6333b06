#include "telvo/util/elapsed_tracker.h"

#include "telvo/util/net/listen.h"

namespace telvo {

// The interval is measured on the listener's coarse clock when a listener
// counts time, else on the monotonic clock: without a listener that clock
// would stand still and only the hit count would ever end an interval.
ElapsedTracker::ElapsedTracker(int hitsBetweenMarks, int msBetweenMarks)
    : _hitsBetweenMarks(hitsBetweenMarks), _msBetweenMarks(msBetweenMarks) {
    resetLastTime();
}

bool ElapsedTracker::intervalHasElapsed() {
    if (++_pings >= _hitsBetweenMarks) {
        resetLastTime();
        return true;
    }
    const long long now = coarseOrMonotonicMillis();
    if (now - _lastMark > _msBetweenMarks) {
        _pings = 0;
        _lastMark = now;
        return true;
    }
    return false;
}

void ElapsedTracker::resetLastTime() {
    _pings = 0;
    _lastMark = coarseOrMonotonicMillis();
}

}  // namespace telvo
