#include "telvo/util/elapsed_tracker.h"

#include "telvo/platform/clock.h"

namespace telvo {

// The interval is measured on the cycle counter, which always runs. Runners
// ask once per unit of work; where the counter is not the processor's own
// (a virtual machine's clock source) a reading costs a good part of a small
// work, so the clock is read once per batch of hits.
ElapsedTracker::ElapsedTracker(int hitsBetweenMarks, int msBetweenMarks)
    : _hitsBetweenMarks(hitsBetweenMarks),
      _ticksBetweenMarks(static_cast<std::uint64_t>(msBetweenMarks < 0 ? 0 : msBetweenMarks) *
                         (platform::cycleCounterTicksPerSecond() / 1000)) {
    resetLastTime();
}

bool ElapsedTracker::checkedHitHasElapsed() {
    if (_pings >= _hitsBetweenMarks) {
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
