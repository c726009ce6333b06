// The geometry helpers that index bounds and the 2dsphere stages share:
// coverings of query regions as intervals over a 2dsphere index's cell
// texts. Stateless; safe from any thread. They are code of the spherical
// geometry module (geo_s2_module.h): code outside it covers a geometry
// through the module's entry point kCoverGeometryFor2dsphereEntryPoint.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/index_bounds.h"
#include "telvo/foundation/status.h"

class S2Region;

namespace telvo {

// Appends to oil, in key order, the intervals of the index keys that can
// belong to a geometry meeting region: a range [text, text with its last
// character raised) per covering cell, catching that cell and every finer
// one inside it, and a point per coarser ancestor of a covering cell down
// to the index's "coarsestIndexedLevel" (a number; the 100 km level when
// absent), catching the coarse cells of large indexed geometries. The
// covering's levels follow the area of the region's bounding rectangle
// (S2KeyUtil::setCoverLimitsForArea), with at most 8 cells. The caller
// names the list. InternalError when the intervals are not in key order.
Status coverRegionFor2dsphere(const S2Region& region, const BSONObj& indexInfoObj, OrderedIntervalList* oil);

// The intervals of coverRegionFor2dsphere for the query geometry of
// geoPredicate (a GEO predicate). BadValue, appending nothing, for another
// kind of predicate or a geometry with no spherical region (a flat shape).
Status coverGeometryFor2dsphere(const MatchExpression& geoPredicate, const BSONObj& indexInfoObj,
                                OrderedIntervalList* oil);

constexpr const char* kCoverGeometryFor2dsphereEntryPoint = "telvoCoverGeometryFor2dsphere";

}  // namespace telvo

// coverGeometryFor2dsphere, its answer in *result.
extern "C" void telvoCoverGeometryFor2dsphere(const telvo::MatchExpression& geoPredicate,
                                              const telvo::BSONObj& indexInfoObj,
                                              telvo::OrderedIntervalList* oil, telvo::Status* result);
