#include "telvo/db/index/haystack_access_method.h"

#include <cmath>
#include <limits>
#include <set>

#include "telvo/bson/bson_comparison.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/internal_queries.h"
#include "telvo/db/geo/shapes.h"
#include "telvo/db/index_names.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The bucket numbering puts -180 at the start of bucket 0, laid out for
// longitudes and latitudes.
constexpr double kBucketOrigin = 180.0;
constexpr double kCoordinateSpan = 360.0;
// Bucket numbers are 32-bit, so no two buckets of the index lie further
// apart than this.
constexpr double kBucketRange = 4294967296.0;

// Where the results collect; full once it holds limit locations.
struct GeoHaystackSearchHopper {
    GeoHaystackSearchHopper(const Point& nearPoint, double maxDistanceValue, unsigned limitValue,
                            const std::string& geoFieldName)
        : near(nearPoint), maxDistance(maxDistanceValue), limit(limitValue), geoField(geoFieldName) {}

    // Accepts loc when its document's location lies within maxDistance.
    void consider(const DiskLoc& loc) {
        if (limitReached())
            return;
        const Point p(loc.obj().getFieldByDottedPath(geoField));
        if (flatDistance(near, p) <= maxDistance)
            locs.push_back(loc);
    }

    bool limitReached() const {
        return locs.size() >= limit;
    }

    Point near;
    double maxDistance;
    unsigned limit;
    std::string geoField;
    std::vector<DiskLoc> locs;
};

// The first two fields of location, both numbers, else user error 16776.
void readPair(const BSONObj& location, double* x, double* y) {
    BSONObjIterator it(location);
    const BSONElement first = it.hasMore() ? it.next() : BSONElement();
    uassert(16776, "geo field is not a number", first.isNumber());
    const BSONElement second = it.hasMore() ? it.next() : BSONElement();
    uassert(16776, "geo field is not a number", second.isNumber());
    *x = first.numberDouble();
    *y = second.numberDouble();
}

}  // namespace

HaystackAccessMethod::HaystackAccessMethod(IndexCatalogEntry* btreeState) : BtreeBasedAccessMethod(btreeState) {
    const BSONElement bucketSize = _descriptor->infoObj().getField("bucketSize");
    uassert(16777, "need bucketSize", bucketSize.isNumber());
    _bucketSize = bucketSize.numberDouble();
    uassert(16769, "bucketSize cannot be zero", _bucketSize != 0.0);

    BSONObjIterator it(_descriptor->keyPattern());
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (e.type() == String && StringData(e.str()) == IndexTypeNames::kGeoHaystack) {
            uassert(16770, "can't have more than one geo field", _geoField.empty());
            uassert(16771, "the geo field has to be first in index", _otherFields.empty());
            _geoField = e.fieldName();
        } else {
            uassert(16772, "geoSearch can only have 1 non-geo field for now", _otherFields.empty());
            _otherFields.push_back(e.fieldName());
        }
    }
    uassert(16773, "no geo field specified", !_geoField.empty());
    uassert(16774, "no non-geo fields specified", !_otherFields.empty());
}

HaystackAccessMethod::~HaystackAccessMethod() = default;

int HaystackAccessMethod::bucketNumber(double v) const {
    const double quotient = std::trunc((v + kBucketOrigin) / _bucketSize);
    constexpr double kLowest = std::numeric_limits<int>::min();
    constexpr double kHighest = std::numeric_limits<int>::max();
    if (!(quotient >= kLowest && quotient <= kHighest))
        return std::numeric_limits<int>::min();
    return static_cast<int>(quotient);
}

std::string HaystackAccessMethod::bucketText(long long xBucket, long long yBucket) {
    return std::to_string(xBucket) + "_" + std::to_string(yBucket);
}

void HaystackAccessMethod::getKeys(const BSONObj& obj, KeySet* keys) {
    const BSONElement location = obj.getFieldByDottedPath(_geoField);
    if (location.eoo())
        return;
    uassert(16775, "latlng not an array", location.isABSONObj());
    double x = 0;
    double y = 0;
    readPair(location.embeddedObject(), &x, &y);
    const std::string root = bucketText(bucketNumber(x), bucketNumber(y));

    verify(_otherFields.size() == 1);
    BSONElementSet values;
    obj.getFieldsDotted(_otherFields[0], values);
    if (values.empty()) {
        BSONObjBuilder key;
        key.append("", root);
        key.appendNull("");
        keys->insert(key.obj());
        return;
    }
    for (const BSONElement& value : values) {
        BSONObjBuilder key;
        key.append("", root);
        key.appendAs(value, "");
        keys->insert(key.obj());
    }
}

void HaystackAccessMethod::searchCommand(const BSONObj& near, double maxDistance, const BSONObj& search,
                                         BSONObjBuilder* result, unsigned limit) {
    Timer timer;
    LOG(1) << "SEARCH near:" << near << " maxDistance:" << maxDistance << " search: " << search;

    double nearX = 0;
    double nearY = 0;
    readPair(near, &nearX, &nearY);
    // The bucket loop below runs (2 * scale + 1)^2 times: a distance that is
    // not a finite non-negative number has no scale.
    uassert(ErrorCode::BadValue, "maxDistance must be a finite number that is not negative",
            std::isfinite(maxDistance) && maxDistance >= 0);
    const long long x0 = bucketNumber(nearX);
    const long long y0 = bucketNumber(nearY);

    // From a centre inside [-180, 180] on both axes, the buckets within
    // ceil(360 / |bucketSize|) of it hold that whole square; a larger
    // distance would only visit buckets outside it, one by one, under the
    // read lock. Bucket numbers are 32-bit, which bounds it again for a tiny
    // bucket size. A negative bucket size gives a negative scale, which
    // visits nothing.
    double scale = std::ceil(maxDistance / _bucketSize);
    const double maxScale = std::min(std::ceil(kCoordinateSpan / std::fabs(_bucketSize)), kBucketRange);
    scale = std::min(scale, maxScale);
    const long long reach = static_cast<long long>(scale);

    GeoHaystackSearchHopper hopper(Point(nearX, nearY), maxDistance, limit, _geoField);
    long long btreeMatches = 0;

    const BSONElement searchValue = search.getFieldByDottedPath(_otherFields[0]);
    Collection* collection = _btreeState->collection();
    for (long long a = -reach; a <= reach && !hopper.limitReached(); ++a) {
        for (long long b = -reach; b <= reach && !hopper.limitReached(); ++b) {
            BSONObjBuilder keyBuilder;
            keyBuilder.append("", bucketText(x0 + a, y0 + b));
            if (searchValue.eoo())
                keyBuilder.appendNull("");
            else
                keyBuilder.appendAs(searchValue, "");
            const BSONObj key = keyBuilder.obj();

            std::unique_ptr<Runner> runner =
                internalQueries().indexScan(collection, _descriptor, key, key, true);
            std::set<DiskLoc> seen;
            BSONObj indexKey;
            DiskLoc loc;
            while (!hopper.limitReached() && runner->getNext(&indexKey, &loc) == Runner::RUNNER_ADVANCED) {
                if (!seen.insert(loc).second)
                    continue;
                ++btreeMatches;
                hopper.consider(loc);
            }
        }
    }

    BSONArrayBuilder results;
    for (const DiskLoc& loc : hopper.locs)
        results.append(loc.obj());
    result->appendArray("results", results.arr());

    BSONObjBuilder stats;
    stats.append("time", static_cast<int>(timer.millis()));
    stats.appendFittingNumber("btreeMatches", btreeMatches);
    stats.append("n", static_cast<int>(hopper.locs.size()));
    result->append("stats", stats.obj());
}

}  // namespace telvo
