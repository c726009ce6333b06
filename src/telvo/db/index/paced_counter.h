// advancePacedCounter: the pacing of work done only now and then (a log line,
// an interruption check) by a process-wide counter. Counters are atomics
// shared by all threads; they only decide how often the work happens.
#pragma once

#include <atomic>

namespace telvo {

// Advances the counter; true when it reached a multiple of every, in which
// case it is advanced once more so that the next hit lies a full period away.
inline bool advancePacedCounter(std::atomic<unsigned>& counter, unsigned every) {
    if (++counter % every != 0)
        return false;
    ++counter;
    return true;
}

}  // namespace telvo
