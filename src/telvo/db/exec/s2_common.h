// The geometry helpers that index bounds and the 2dsphere stages share.
// Stateless; safe from any thread.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/index_bounds.h"
#include "telvo/foundation/status.h"

namespace telvo {

// Appends to oil the intervals of the index keys whose cells cover the
// geometry of geoPredicate (a GEO predicate), at the levels the index's
// "coarsestIndexedLevel" setting in indexInfoObj allows; the caller names
// the list. A geometry that cannot be covered is BadValue and appends
// nothing: spherical coverings are not supported, so that is every one.
Status coverGeometryFor2dsphere(const MatchExpression& geoPredicate, const BSONObj& indexInfoObj,
                                OrderedIntervalList* oil);

}  // namespace telvo
