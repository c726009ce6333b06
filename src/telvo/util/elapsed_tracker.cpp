#include "telvo/util/elapsed_tracker.h"

#include "telvo/platform/clock.h"

namespace telvo {

// The interval is measured on the cycle counter, which always runs and is
// read in one instruction: runners ask once per unit of work, and a clock
// read there would cost a fifth of a scan.
ElapsedTracker::ElapsedTracker(int hitsBetweenMarks, int msBetweenMarks)
    : _hitsBetweenMarks(hitsBetweenMarks),
      _ticksBetweenMarks(static_cast<std::uint64_t>(msBetweenMarks < 0 ? 0 : msBetweenMarks) *
                         (platform::cycleCounterTicksPerSecond() / 1000)) {
    resetLastTime();
}

bool ElapsedTracker::intervalHasElapsed() {
    if (++_pings >= _hitsBetweenMarks) {
        resetLastTime();
        return true;
    }
    const std::uint64_t now = platform::readCycleCounter();
    // Readings on two processors may come out slightly backwards.
    const std::uint64_t elapsed = now > _lastMark ? now - _lastMark : 0;
    if (elapsed > _ticksBetweenMarks) {
        _pings = 0;
        _lastMark = now;
        return true;
    }
    return false;
}

void ElapsedTracker::resetLastTime() {
    _pings = 0;
    _lastMark = platform::readCycleCounter();
}

}  // namespace telvo
