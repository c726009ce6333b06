// ElapsedTracker: tells a loop when a number of iterations or a number of
// milliseconds has passed since its last mark, so that long operations
// (index builds, runners, multi-document updates) know when to consider
// yielding their locks. Owned and driven by one thread; no locking.
//
// Every hit is counted, and the hit limit ends an interval on exactly the
// hit that reaches it. The clock is read only on every
// kHitsBetweenClockReads-th hit since the mark: an interval of time that has
// passed ends at the next such hit, so it ends at most that many hits late.
#pragma once

#include <cstdint>

namespace telvo {

class ElapsedTracker {
public:
    // Hits counted between two readings of the clock.
    static constexpr int kHitsBetweenClockReads = 16;

    ElapsedTracker(int hitsBetweenMarks, int msBetweenMarks);

    // Counts one hit; true, with a new mark, when the hits reached their
    // limit or, on a hit that reads the clock, more than the interval passed
    // since the mark.
    // In line up to the hits that end an interval or read the clock.
    bool intervalHasElapsed() {
        ++_pings;
        if (_pings < _hitsBetweenMarks && static_cast<unsigned>(_pings) % kHitsBetweenClockReads != 0) [[likely]]
            return false;
        return checkedHitHasElapsed();
    }

    // The number of hits from now on that intervalHasElapsed is certain to
    // answer false without reading the clock: those before the next hit
    // that reaches the limit or reads the clock.
    int quietHits() const {
        const int toLimit = _hitsBetweenMarks - 1 - _pings;
        const int toClockRead =
            kHitsBetweenClockReads - 1 - static_cast<int>(static_cast<unsigned>(_pings) % kHitsBetweenClockReads);
        const int quiet = toLimit < toClockRead ? toLimit : toClockRead;
        return quiet > 0 ? quiet : 0;
    }
    // Counts hits quiet hits, at most quietHits(), as that many calls of
    // intervalHasElapsed would count them.
    void countQuietHits(int hits) {
        _pings += hits;
    }

    // A new mark with no hits.
    void resetLastTime();

private:
    // intervalHasElapsed on a hit counted that reaches the limit or reads
    // the clock.
    bool checkedHitHasElapsed();

    const int _hitsBetweenMarks;
    // The interval in cycle-counter ticks.
    const std::uint64_t _ticksBetweenMarks;
    int _pings = 0;
    std::uint64_t _lastMark = 0;
};

}  // namespace telvo
