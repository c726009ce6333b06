// WireStats: cumulative histograms of response times (in milliseconds) and
// response sizes (in bytes), rendered as a small text page. Times fall into
// 12 doubling buckets from 125 ms (125, 250, ... 128000, then unbounded),
// sizes into 12 doubling buckets from 1024 bytes (1024, ... 1048576, then
// unbounded). One short spin lock guards both histograms. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "telvo/util/concurrency/spin_lock.h"
#include "telvo/util/histogram.h"

namespace telvo {

class WireStats {
public:
    WireStats();
    WireStats(const WireStats&) = delete;
    WireStats& operator=(const WireStats&) = delete;

    // One response: its duration in microseconds and its size in bytes.
    // Values past the 32-bit range count in the last bucket.
    void addResponse(std::uint64_t durationMicros, std::uint64_t bytes);

    // "Cumulative wire stats\n", "Response times\n" and the time chart,
    // "Response sizes\n" and the size chart, then "\n".
    std::string toHTML() const;

private:
    mutable SpinLock _lock;
    Histogram _times;
    Histogram _sizes;
};

}  // namespace telvo
