// Histogram: counts of unsigned 32-bit values in buckets of equal or
// doubling widths, with a text chart of the counts. The last bucket is open
// upwards (its boundary is the largest 32-bit value), so every value from
// the initial value on is counted somewhere.
//
// The histogram owns its arrays. It has no lock of its own: its owner
// serializes inserts and reads under its own mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace telvo {

class Histogram {
public:
    struct Options {
        std::uint32_t numBuckets = 1;  // at least 1
        std::uint32_t bucketSize = 0;  // width of the first bucket
        std::uint32_t initialValue = 0;  // smallest value counted
        bool exponential = false;  // each bucket twice as wide as the one before
    };

    explicit Histogram(const Options& opts);

    // Values below the initial value are not counted.
    void insert(std::uint32_t element);

    // 0 for an index beyond the last bucket.
    std::uint64_t getCount(std::uint32_t bucket) const;
    // The bucket's inclusive upper boundary; 0 beyond the last bucket.
    std::uint32_t getBoundary(std::uint32_t bucket) const;
    std::uint32_t getBucketsNum() const {
        return _numBuckets;
    }

    // One line per bucket: up to 20 stars scaled to the fullest bucket and
    // the bucket's boundary right-aligned; "histogram is empty\n" when
    // nothing was counted.
    std::string toHTML() const;

private:
    std::uint32_t _initialValue;
    std::uint32_t _numBuckets;
    std::vector<std::uint32_t> _boundaries;
    std::vector<std::uint64_t> _counts;
};

}  // namespace telvo
