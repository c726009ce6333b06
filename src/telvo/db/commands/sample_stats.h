// Constant-memory summaries of a stream of numeric samples: count, mean,
// population standard deviation, minimum and maximum (BasicStats), and the
// 1st to the 99th percentile estimated with the piecewise-parabolic (P²)
// algorithm over 201 markers (QuantileEstimator). SampleStats feeds every
// sample to both and writes the summary document the index statistics
// report.
//
// Plain values: no lock, no allocation after construction, copied member by
// member. Each belongs to one thread.
#pragma once

#include <cstdint>
#include <limits>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class BSONObjBuilder;

// T is double or unsigned (32-bit).
template <class T>
class BasicStats {
public:
    void add(T sample);

    std::uint64_t count() const {
        return _count;
    }
    // NaN with no samples.
    double mean() const {
        return _sum / static_cast<double>(_count);
    }
    // The population form; NaN with no samples.
    double stddev() const;
    T min() const {
        return _min;
    }
    T max() const {
        return _max;
    }

private:
    std::uint64_t _count = 0;
    double _sum = 0;
    double _m2 = 0;  // sum of squared deviations from the running mean
    T _min = std::numeric_limits<T>::max();
    T _max = std::numeric_limits<T>::lowest();
};

class QuantileEstimator {
public:
    static constexpr int kQuantiles = 99;
    static constexpr int kMarkers = 2 * kQuantiles + 3;  // marker i stands for i / 200

    QuantileEstimator();

    void add(double sample);

    // More than kMarkers samples have arrived: the markers are estimates.
    bool quantilesReady() const {
        return _count > kMarkers - 1;
    }
    // The height of marker 2k, for 0 <= k <= 100 (0: the minimum, 100: the
    // maximum); above 100 is message assertion 16476.
    double quantile(int k) const;
    static double probability(int k) {
        return k / 100.0;
    }
    static double markerProbability(int i) {
        return i / 200.0;
    }

private:
    int _count = 0;
    // Before kMarkers samples: the raw samples in arrival order.
    double _heights[kMarkers];
    double _positions[kMarkers];  // actual marker ranks, 1-based
    double _desired[kMarkers];    // desired marker ranks
};

template <class T>
class SampleStats : public BasicStats<T> {
public:
    void add(T sample) {
        BasicStats<T>::add(sample);
        _quantiles.add(static_cast<double>(sample));
    }

    const QuantileEstimator& quantiles() const {
        return _quantiles;
    }

    // "count" (64-bit), "mean", "stddev", then "min" and "max" (doubles for
    // double samples, 32-bit integers for unsigned ones).
    void appendBasicTo(BSONObjBuilder& b) const;
    // The basic fields, then "quantiles" (keys "0.01" ... "0.99") once the
    // estimator is ready.
    BSONObj toBSON() const;

private:
    QuantileEstimator _quantiles;
};

}  // namespace telvo
