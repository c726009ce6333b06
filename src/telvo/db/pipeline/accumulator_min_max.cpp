/*
 * Keeps the smallest or largest value seen, with _sense choosing the direction; a partial result
 * is simply another candidate. A group of only nullish inputs yields a missing value.
 */
#include "telvo/db/pipeline/accumulator.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

AccumulatorMinMax::AccumulatorMinMax(int sense) : _sense(sense) {
    verify((_sense == 1) || (_sense == -1));
    _memUsageBytes = 48;
}

AccumulatorHandle AccumulatorMinMax::createMin() {
    return new AccumulatorMinMax(1);
}

AccumulatorHandle AccumulatorMinMax::createMax() {
    return new AccumulatorMinMax(-1);
}

void AccumulatorMinMax::processInternal(const Value& input, bool) {
    if (input.nullish())
        return;
    const int cmp = Value::compare(_value, input);
    // The first value is taken whatever cmp says. For $max, 3 against 5 gives cmp < 0 and 5
    // replaces 3; ties keep the older.
    if (_value.missing() || (cmp > 0 && _sense > 0) || (cmp < 0 && _sense < 0)) {
        _value = input;
        _memUsageBytes = 32 + input.getApproximateSize();
    }
}

Value AccumulatorMinMax::getValue(bool) const {
    return _value;
}

void AccumulatorMinMax::reset() {
    _value = Value();
    _memUsageBytes = 48;
}

}  // namespace telvo
