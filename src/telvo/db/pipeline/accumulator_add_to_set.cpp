#include "telvo/db/pipeline/accumulator.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {
constexpr int kAddToSetStartingBytes = 72;
}  // namespace

AccumulatorAddToSet::AccumulatorAddToSet() {
    _memUsageBytes = kAddToSetStartingBytes;
}

AccumulatorHandle AccumulatorAddToSet::create() {
    return new AccumulatorAddToSet();
}

void AccumulatorAddToSet::insertMember(const Value& value) {
    if (_set.insert(value).second)
        _memUsageBytes += value.getApproximateSize();
}

void AccumulatorAddToSet::processInternal(const Value& input, bool merging) {
    if (!merging) {
        if (!input.missing())
            insertMember(input);
        return;
    }
    // Partial results come from shards or spill files, and a client may
    // send a merging stage too: a wrong shape is its bad input.
    uassert(ErrorCode::BadValue, "$addToSet's partial result in a merge must be an array",
            input.getType() == Array);
    for (const Value& element : input.getArray())
        insertMember(element);
}

Value AccumulatorAddToSet::getValue(bool) const {
    std::vector<Value> members(_set.begin(), _set.end());
    return Value::adoptArray(members);
}

void AccumulatorAddToSet::reset() {
    std::unordered_set<Value, Value::Hash>().swap(_set);
    _memUsageBytes = kAddToSetStartingBytes;
}

}  // namespace telvo
