/*
 * Keeps one value per group, the earliest or the latest processed, so results depend on input
 * order. A partial result is just that value, which is why merging is ignored and partials must
 * arrive in group order too.
 */
#include "telvo/db/pipeline/accumulator.h"

namespace telvo {

AccumulatorFirst::AccumulatorFirst() {
    _memUsageBytes = 48;
}

AccumulatorHandle AccumulatorFirst::create() {
    return new AccumulatorFirst();
}

void AccumulatorFirst::processInternal(const Value& input, bool) {
    // A flag, because a missing first value counts: missing, then 5, yields missing.
    if (_haveFirst)
        return;
    _haveFirst = true;
    _first = input;
    _memUsageBytes = 32 + input.getApproximateSize();
}

Value AccumulatorFirst::getValue(bool) const {
    return _first;
}

void AccumulatorFirst::reset() {
    _haveFirst = false;
    _first = Value();
    _memUsageBytes = 48;
}

AccumulatorLast::AccumulatorLast() {
    _memUsageBytes = 40;
}

AccumulatorHandle AccumulatorLast::create() {
    return new AccumulatorLast();
}

void AccumulatorLast::processInternal(const Value& input, bool) {
    _last = input;
    _memUsageBytes = 24 + input.getApproximateSize();
}

Value AccumulatorLast::getValue(bool) const {
    return _last;
}

void AccumulatorLast::reset() {
    _last = Value();
    _memUsageBytes = 40;
}

}  // namespace telvo
