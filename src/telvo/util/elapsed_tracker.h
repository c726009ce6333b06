// ElapsedTracker: tells a loop when a number of iterations or a number of
// milliseconds has passed since its last mark, so that long operations
// (index builds, runners, multi-document updates) know when to consider
// yielding their locks. Owned and driven by one thread; no locking.
#pragma once

#include <cstdint>

namespace telvo {

class ElapsedTracker {
public:
    ElapsedTracker(int hitsBetweenMarks, int msBetweenMarks);

    // Counts one hit; true, with a new mark, when the hits reached their
    // limit or more than the interval passed since the mark.
    bool intervalHasElapsed();

    // A new mark with no hits.
    void resetLastTime();

private:
    const int _hitsBetweenMarks;
    // The interval in cycle-counter ticks.
    const std::uint64_t _ticksBetweenMarks;
    int _pings = 0;
    std::uint64_t _lastMark = 0;
};

}  // namespace telvo
