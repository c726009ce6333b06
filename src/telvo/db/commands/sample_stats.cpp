/*
 * Accumulates running statistics one sample at a time without keeping the samples, and renders
 * them as a BSON object. One accumulator tracks count, sum, extremes and squared deviation; the
 * other estimates quantiles with the P-square method, moving a fixed set of markers along the
 * sorted distribution. The first kMarkers samples only fill the marker heights, so toBSON emits
 * quantiles only once the estimator reports itself ready.
 */
#include "telvo/db/commands/sample_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

template <class T>
void BasicStats<T>::add(T sample) {
    const double previousCount = static_cast<double>(_count);
    // The mean must be taken before the count and sum change, because the update below needs the
    // old mean.
    const double previousMean = _count == 0 ? 0 : _sum / previousCount;
    const double x = static_cast<double>(sample);
    ++_count;
    _sum += x;
    // Samples 2 then 4 add 1/2 * (2 - 4)^2 = 2, so stddev() gives sqrt(2 / 2) = 1, the population
    // form.
    _m2 += (previousCount / static_cast<double>(_count)) * (previousMean - x) * (previousMean - x);
    if (!(sample > _min))
        _min = sample;
    if (!(sample < _max))
        _max = sample;
}

template <class T>
double BasicStats<T>::stddev() const {
    return std::sqrt(_m2 / static_cast<double>(_count));
}

// The template bodies live in this source file, so any other element type needs its own
// instantiation here to link.
template class BasicStats<double>;
template class BasicStats<unsigned>;

QuantileEstimator::QuantileEstimator() {
    for (int i = 0; i < kMarkers; ++i) {
        _positions[i] = i + 1;
        _desired[i] = markerProbability(i) * (kMarkers - 1) + 1;
    }
}

void QuantileEstimator::add(double sample) {
    const int previous = _count++;
    if (previous < kMarkers) {
        _heights[previous] = sample;
        if (_count == kMarkers)
            std::sort(_heights, _heights + kMarkers);
        return;
    }
    constexpr int last = kMarkers - 1;
    int cell;
    if (sample < _heights[0]) {
        _heights[0] = sample;
        cell = 1;
    } else if (sample >= _heights[last]) {
        _heights[last] = sample;
        cell = last;
    } else {
        // Finds the first marker above the sample; it and those after it shift one rank.
        cell = static_cast<int>(std::upper_bound(_heights, _heights + kMarkers, sample) - _heights);
    }
    for (int i = cell; i < kMarkers; ++i)
        _positions[i] += 1;
    // After n samples, the ideal rank is 1 + p * (n - 1): for p = 0.5 and n = 1001, it is 501.
    for (int i = 0; i < kMarkers; ++i)
        _desired[i] += markerProbability(i);

    for (int i = 1; i < last; ++i) {
        const double d = _desired[i] - _positions[i];
        const double dp = _positions[i + 1] - _positions[i];
        const double dm = _positions[i - 1] - _positions[i];
        // Move only when a full rank off target and the neighbour leaves a gap, so positions stay
        // strictly increasing.
        if (!((d >= 1 && dp > 1) || (d <= -1 && dm < -1)))
            continue;
        const double s = d > 0 ? 1 : -1;
        const double h = _heights[i];
        const double parabolic =
            h + s / (dp - dm) * ((s - dm) * (_heights[i + 1] - h) / dp + (dp - s) * (_heights[i - 1] - h) / dm);
        // Heights must stay ordered for upper_bound, so an overshooting parabola falls back to
        // linear interpolation.
        if (_heights[i - 1] < parabolic && parabolic < _heights[i + 1])
            _heights[i] = parabolic;
        else if (d > 0)
            _heights[i] += (_heights[i + 1] - h) / dp;
        else
            _heights[i] -= (_heights[i - 1] - h) / dm;
        _positions[i] += s;
    }
}

double QuantileEstimator::quantile(int k) const {
    massert(16476, "the requested value is out of the range of the computed quantiles", k >= 0 && k <= 100);
    // Requested quantiles sit at even marker indexes; odd ones are helpers between them.
    return _heights[2 * k];
}

namespace {

void appendSampleExtremes(BSONObjBuilder& b, const BasicStats<double>& stats) {
    b.append("min", stats.min());
    b.append("max", stats.max());
}

void appendSampleExtremes(BSONObjBuilder& b, const BasicStats<unsigned>& stats) {
    b.append("min", static_cast<int>(stats.min()));
    b.append("max", static_cast<int>(stats.max()));
}

}  // namespace

template <class T>
void SampleStats<T>::appendBasicTo(BSONObjBuilder& b) const {
    b.append("count", static_cast<long long>(this->count()));
    b.append("mean", this->mean());
    b.append("stddev", this->stddev());
    appendSampleExtremes(b, *this);
}

template <class T>
BSONObj SampleStats<T>::toBSON() const {
    BSONObjBuilder b(512);
    appendBasicTo(b);
    if (_quantiles.quantilesReady()) {
        BSONObjBuilder quantiles(b.subobjStart("quantiles"));
        for (int k = 1; k <= QuantileEstimator::kQuantiles; ++k) {
            char name[32];
            std::snprintf(name, sizeof(name), "%g", QuantileEstimator::probability(k));
            quantiles.append(name, _quantiles.quantile(k));
        }
        // The nested object must be closed before the parent is finished.
        quantiles.done();
    }
    return b.obj();
}

template class SampleStats<double>;
template class SampleStats<unsigned>;

}  // namespace telvo
