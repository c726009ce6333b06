#include "telvo/db/pipeline/accumulator.h"

#include "telvo/db/pipeline/document.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

AccumulatorAvg::AccumulatorAvg() {
    _memUsageBytes = 40;
}

AccumulatorHandle AccumulatorAvg::create() {
    return new AccumulatorAvg();
}

void AccumulatorAvg::processInternal(const Value& input, bool merging) {
    if (!merging) {
        if (input.numeric()) {
            _total += input.getDouble();
            ++_count;
        }
        return;
    }
    // Partial results come from shards or spill files, and a client may
    // send a merging stage too: a wrong shape is its bad input.
    uassert(ErrorCode::BadValue, "$avg's partial result in a merge must be a document of subTotal and count",
            input.getType() == Object && input.getDocument().getField("subTotal").numeric() &&
                input.getDocument().getField("count").numeric());
    const Document partial = input.getDocument();
    _total += partial.getField("subTotal").getDouble();
    // Partial counts come back from spill files: wrap rather than overflow.
    _count = static_cast<long long>(static_cast<unsigned long long>(_count) +
                                    static_cast<unsigned long long>(partial.getField("count").getLong()));
}

Value AccumulatorAvg::getValue(bool toBeMerged) const {
    if (toBeMerged)
        return Value((DocumentStream() << "subTotal" << Value(_total) << "count" << Value(_count)).done());
    if (_count == 0)
        return Value(0.0);
    return Value(_total / static_cast<double>(_count));
}

void AccumulatorAvg::reset() {
    _total = 0;
    _count = 0;
}

}  // namespace telvo
