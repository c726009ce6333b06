/*
 * Adds up a group's numeric inputs, keeping a 64-bit integer total and a double total. The widest
 * type seen so far picks the totals an input feeds and the one getValue returns.
 */
#include "telvo/db/pipeline/accumulator.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

AccumulatorSum::AccumulatorSum() {
    _memUsageBytes = 48;
}

AccumulatorHandle AccumulatorSum::create() {
    return new AccumulatorSum();
}

void AccumulatorSum::processInternal(const Value& input, bool) {
    if (!input.numeric())
        return;
    _totalType = Value::getWidestNumeric(_totalType, input.getType());
    if (_totalType == NumberDouble) {
        _doubleTotal += input.getDouble();
    } else if (_totalType == NumberInt || _totalType == NumberLong) {
        // Wraps around in 64 bits, on unsigned words.
        _longTotal = static_cast<long long>(static_cast<unsigned long long>(_longTotal) +
                                            static_cast<unsigned long long>(input.getLong()));
        // Integers go into the double total too, so a double that arrives later continues from a
        // full sum: 1, 2 and 0.5 give 3.5.
        _doubleTotal += input.getDouble();
    } else {
        verify(false);
    }
}

Value AccumulatorSum::getValue(bool) const {
    if (_totalType == NumberDouble)
        return Value(_doubleTotal);
    if (_totalType == NumberLong)
        return Value(_longTotal);
    if (_totalType == NumberInt)
        return Value::createIntOrLong(_longTotal);
    massertFailed(16000, "$sum resulted in a non-numeric type");
}

void AccumulatorSum::reset() {
    _totalType = NumberInt;
    _longTotal = 0;
    _doubleTotal = 0;
}

}  // namespace telvo
