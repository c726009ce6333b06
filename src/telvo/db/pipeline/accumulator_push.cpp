#include "telvo/db/pipeline/accumulator.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {
constexpr int kPushStartingBytes = 56;
}  // namespace

AccumulatorPush::AccumulatorPush() {
    _memUsageBytes = kPushStartingBytes;
}

AccumulatorHandle AccumulatorPush::create() {
    return new AccumulatorPush();
}

void AccumulatorPush::processInternal(const Value& input, bool merging) {
    if (!merging) {
        if (!input.missing()) {
            _values.push_back(input);
            _memUsageBytes += input.getApproximateSize();
        }
        return;
    }
    // Partial results come from shards or spill files, and a client may
    // send a merging stage too: a wrong shape is its bad input.
    uassert(ErrorCode::BadValue, "$push's partial result in a merge must be an array", input.getType() == Array);
    for (const Value& element : input.getArray()) {
        _values.push_back(element);
        _memUsageBytes += element.getApproximateSize();
    }
}

Value AccumulatorPush::getValue(bool) const {
    return Value(_values);
}

void AccumulatorPush::reset() {
    std::vector<Value>().swap(_values);
    _memUsageBytes = kPushStartingBytes;
}

}  // namespace telvo
