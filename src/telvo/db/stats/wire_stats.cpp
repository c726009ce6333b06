#include "telvo/db/stats/wire_stats.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace telvo {

namespace {

constexpr std::uint32_t kWireStatsBuckets = 12;
constexpr std::uint32_t kFirstTimeBucketMillis = 125;
constexpr std::uint32_t kFirstSizeBucketBytes = 1024;

Histogram::Options doublingBuckets(std::uint32_t firstBucketWidth) {
    Histogram::Options options;
    options.numBuckets = kWireStatsBuckets;
    options.bucketSize = firstBucketWidth;
    options.initialValue = 0;
    options.exponential = true;
    return options;
}

// A 64-bit figure as a histogram value: one past the 32-bit range belongs in
// the open last bucket, not wherever its low bits would put it.
std::uint32_t clampToHistogramValue(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

WireStats::WireStats()
    : _times(doublingBuckets(kFirstTimeBucketMillis)), _sizes(doublingBuckets(kFirstSizeBucketBytes)) {}

void WireStats::addResponse(std::uint64_t durationMicros, std::uint64_t bytes) {
    std::lock_guard<SpinLock> lk(_lock);
    _times.insert(clampToHistogramValue(durationMicros / 1000));
    _sizes.insert(clampToHistogramValue(bytes));
}

std::string WireStats::toHTML() const {
    // The charts are drawn from copies, so the lock is held for the copies
    // alone.
    std::unique_lock<SpinLock> lk(_lock);
    const Histogram times = _times;
    const Histogram sizes = _sizes;
    lk.unlock();
    std::string page = "Cumulative wire stats\n";
    page += "Response times\n";
    page += times.toHTML();
    page += "Response sizes\n";
    page += sizes.toHTML();
    page += "\n";
    return page;
}

}  // namespace telvo
