// Backoff paces retries: each call sleeps twice as long as the one before
// (1, 2, 4 ... milliseconds) up to a ceiling, and starts again at 1 after a
// quiet period longer than its reset interval. The time between two calls
// includes the sleep itself, so a sleep longer than the reset interval also
// restarts the sequence.
//
// A Backoff carries its state from call to call and belongs to one thread;
// callers that retry on several threads keep one per thread.
#pragma once

#include <cstdint>

namespace telvo {

class Backoff {
public:
    Backoff(int maxSleepMillis, int resetAfterMillis)
        : _maxSleepMillis(maxSleepMillis),
          _resetAfterMillis(resetAfterMillis),
          _lastSleepMillis(0),
          _lastErrorTimeMillis(0) {}

    // Computes, records and sleeps the next pause.
    void nextSleep();

    // The next pause after lastSleepMillis, given the current time and the
    // time of the previous call (all milliseconds).
    int nextSleepMillis(int lastSleepMillis, unsigned long long currTimeMillis,
                        unsigned long long lastErrorTimeMillis) const;

private:
    std::int32_t _maxSleepMillis;
    std::int32_t _resetAfterMillis;
    std::int32_t _lastSleepMillis;
    std::uint64_t _lastErrorTimeMillis;
};

}  // namespace telvo
