/*
 * Answers each request for a 2dsphere covering with BadValue, naming the predicate and the index
 * in the message; the interval list stays unnamed because nothing is appended to it.
 */
#include "telvo/db/exec/s2_common.h"

#include "telvo/bson/message_stream.h"

namespace telvo {

Status coverGeometryFor2dsphere(const MatchExpression& geoPredicate, const BSONObj& indexInfoObj,
                                OrderedIntervalList*) {
    return Status(ErrorCode::BadValue, MessageStream() << "cannot cover the geometry of " << geoPredicate.toString()
                                                       << " for 2dsphere index " << indexInfoObj
                                                       << ": spherical coverings are not supported");
}

}  // namespace telvo
