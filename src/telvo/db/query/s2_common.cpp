#include "telvo/db/query/s2_common.h"

#include <set>
#include <string>
#include <vector>

#include "telvo/bson/message_stream.h"
#include "telvo/db/geo/geoquery.h"
#include "telvo/db/geo/s2.h"
#include "telvo/db/index/s2_keys.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/query/index_bounds_builder.h"

namespace telvo {

namespace {

// The index's "coarsestIndexedLevel" as its keys were made: a number as a
// 32-bit integer, else the level whose average edge is closest to 100 km.
int coarsestIndexedLevel(const BSONObj& indexInfoObj) {
    const BSONElement e = indexInfoObj.getField("coarsestIndexedLevel");
    if (e.isNumber())
        return e.numberInt();
    return S2KeyUtil::closestLevel(100 * 1000.0 / kRadiusOfEarthInMeters);
}

// The key text just past every text that starts with prefix: the last
// character raised by one (the characters of a cell text never overflow).
std::string pastPrefix(std::string prefix) {
    ++prefix.back();
    return prefix;
}

}  // namespace

Status coverRegionFor2dsphere(const S2Region& region, const BSONObj& indexInfoObj, OrderedIntervalList* oil) {
    const int coarsestLevel = coarsestIndexedLevel(indexInfoObj);
    S2RegionCoverer coverer;
    S2KeyUtil::setCoverLimitsForArea(region.GetRectBound().Area(), &coverer, coarsestLevel);
    std::vector<S2CellId> cover;
    coverer.GetCovering(region, &cover);

    // A range catches the keys of a cover cell and of every finer cell in
    // it; a point catches a coarser indexed cell that contains a cover cell.
    std::set<std::string> ranges;
    for (const S2CellId& cell : cover)
        ranges.insert(S2KeyUtil::cellIdText(cell));
    std::set<std::string> exact;
    for (const S2CellId& ancestor : S2KeyUtil::coarserAncestors(cover, coarsestLevel))
        exact.insert(S2KeyUtil::cellIdText(ancestor));

    auto range = ranges.begin();
    auto point = exact.begin();
    while (range != ranges.end() || point != exact.end()) {
        if (point != exact.end() && (range == ranges.end() || *point < *range)) {
            oil->intervals.push_back(IndexBoundsBuilder::makePointInterval(*point));
            ++point;
        } else {
            oil->intervals.push_back(IndexBoundsBuilder::makeRangeInterval(*range, pastPrefix(*range), true, false));
            ++range;
        }
    }
    if (!oil->isValidFor(1)) {
        return Status(ErrorCode::InternalError,
                      MessageStream() << "the 2dsphere covering gave intervals out of order: " << oil->toString());
    }
    return Status::OK();
}

Status coverGeometryFor2dsphere(const MatchExpression& geoPredicate, const BSONObj& indexInfoObj,
                                OrderedIntervalList* oil) {
    if (geoPredicate.matchType() != MatchExpression::GEO) {
        return Status(ErrorCode::BadValue,
                      MessageStream() << "cannot cover " << geoPredicate.toString() << ": not a geo predicate");
    }
    const GeoQuery& query = static_cast<const GeoMatchExpression&>(geoPredicate).getGeoQuery();
    if (!query.hasS2Region()) {
        return Status(ErrorCode::BadValue, MessageStream() << "cannot cover the geometry of " << geoPredicate.toString()
                                                           << " for 2dsphere index " << indexInfoObj
                                                           << ": it has no spherical region");
    }
    return coverRegionFor2dsphere(query.getRegion(), indexInfoObj, oil);
}

}  // namespace telvo

extern "C" void telvoCoverGeometryFor2dsphere(const telvo::MatchExpression& geoPredicate,
                                              const telvo::BSONObj& indexInfoObj,
                                              telvo::OrderedIntervalList* oil, telvo::Status* result) {
    *result = telvo::coverGeometryFor2dsphere(geoPredicate, indexInfoObj, oil);
}
