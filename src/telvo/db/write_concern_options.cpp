#include "telvo/db/write_concern_options.h"

#include <cmath>
#include <cstdint>

#include "telvo/bson/bsonelement.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace {

// A number as the options read it: a double truncated toward zero (clamped,
// so that no value makes the conversion undefined), an integer by its low
// 32 bits.
int writeConcernNumber(const BSONElement& element) {
    if (element.type() == NumberDouble)
        return truncateDoubleToInt(element.numberDouble());
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(element.numberLong())));
}

}  // namespace

Status WriteConcernOptions::parse(const BSONObj& document) {
    const bool j = document.getField("j").trueValue();
    const bool fsync = document.getField("fsync").trueValue();
    if (j && fsync)
        return Status(ErrorCode::BadValue, "fsync and j options cannot be used together");
    if (j)
        syncMode = JOURNAL;
    if (fsync)
        syncMode = FSYNC;

    const BSONElement w = document.getField("w");
    if (w.isNumber()) {
        wNumNodes = writeConcernNumber(w);
    } else if (w.type() == String) {
        wMode = w.valuestr();
    } else if (!w.eoo() && w.type() != Undefined && w.type() != Null) {
        return Status(ErrorCode::BadValue, "w has to be a number or a string");
    }

    const BSONElement wtimeout = document.getField("wtimeout");
    wTimeout = wtimeout.isNumber() ? writeConcernNumber(wtimeout) : 0;
    return Status::OK();
}

}  // namespace telvo
