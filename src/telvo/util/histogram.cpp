/*
 * Boundaries are computed once in the constructor and stay fixed; inserting finds a bucket by
 * binary search over them and raises its count. The boundary and count arrays share one index and
 * have at least one entry, which the search and the chart rely on.
 */
#include "telvo/util/histogram.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <sstream>

namespace telvo {

namespace {

constexpr std::uint32_t kOpenBoundary = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kChartWidth = 20;   // stars of the fullest bucket
constexpr int kChartLineWidth = 32;         // stars plus the boundary's field

}  // namespace

Histogram::Histogram(const Options& opts)
    : _initialValue(opts.initialValue),
      _numBuckets(std::max<std::uint32_t>(opts.numBuckets, 1)),
      _boundaries(_numBuckets),
      _counts(_numBuckets, 0) {
    // Unsigned 32-bit arithmetic that wraps, as the boundaries have always
    // been computed.
    std::uint32_t width = opts.bucketSize;
    std::uint32_t boundary = opts.initialValue;
    // The last bucket is left out and set below. With initial value 10, bucket size 2 and four
    // buckets, doubling gives 12, 14 and 18, while equal widths give 12, 14 and 16.
    for (std::uint32_t i = 0; i + 1 < _numBuckets; ++i) {
        if (opts.exponential) {
            _boundaries[i] = width + opts.initialValue;
            width *= 2;
        } else {
            boundary += opts.bucketSize;
            _boundaries[i] = boundary;
        }
    }
    _boundaries[_numBuckets - 1] = kOpenBoundary;
}

void Histogram::insert(std::uint32_t element) {
    if (element < _initialValue)
        return;
    std::uint32_t low = 0;
    std::uint32_t high = _numBuckets - 1;
    // Finds the first boundary not below the element: with 12, 14, 18 and the open end, 14 goes to
    // bucket 1 and 15 to bucket 2. The open last boundary guarantees a match.
    while (low < high) {
        const std::uint32_t middle = (low + high) / 2;
        if (_boundaries[middle] < element)
            low = middle + 1;
        else
            high = middle;
    }
    ++_counts[low];
}

std::uint64_t Histogram::getCount(std::uint32_t bucket) const {
    return bucket < _numBuckets ? _counts[bucket] : 0;
}

std::uint32_t Histogram::getBoundary(std::uint32_t bucket) const {
    return bucket < _numBuckets ? _boundaries[bucket] : 0;
}

std::string Histogram::toHTML() const {
    const std::uint64_t maxCount = *std::max_element(_counts.begin(), _counts.end());
    if (maxCount == 0)
        return "histogram is empty\n";
    std::stringstream chart;
    for (std::uint32_t i = 0; i < _numBuckets; ++i) {
        // Multiplying before dividing keeps the fraction: a count of 3 against a maximum of 7
        // gives 60 / 7, so 8 stars, and the boundary fills the other 24 columns.
        const int stars = static_cast<int>(_counts[i] * kChartWidth / maxCount);
        chart << std::string(stars, '*') << std::setw(kChartLineWidth - stars) << _boundaries[i]
              << "\n";
    }
    return chart.str();
}

}  // namespace telvo
