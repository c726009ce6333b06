#include "telvo/util/elapsed_tracker.h"

#include "telvo/foundation/timer.h"

namespace telvo {

// The interval is measured on the monotonic clock, which always runs, so
// that time as well as the hit count ends an interval.
ElapsedTracker::ElapsedTracker(int hitsBetweenMarks, int msBetweenMarks)
    : _hitsBetweenMarks(hitsBetweenMarks), _msBetweenMarks(msBetweenMarks) {
    resetLastTime();
}

bool ElapsedTracker::intervalHasElapsed() {
    if (++_pings >= _hitsBetweenMarks) {
        resetLastTime();
        return true;
    }
    const long long now = monotonicMillis();
    if (now - _lastMark > _msBetweenMarks) {
        _pings = 0;
        _lastMark = now;
        return true;
    }
    return false;
}

void ElapsedTracker::resetLastTime() {
    _pings = 0;
    _lastMark = monotonicMillis();
}

}  // namespace telvo
