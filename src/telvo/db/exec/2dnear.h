// TwoDNear: the leaf stage that answers $near and $nearSphere on a legacy 2d
// index. Its first work runs the whole search (GeoSearch), which collects at
// most maxResults documents nearest to the query point, one per record at
// the document's nearest location within the maximum distance, and turns
// them into members (LOC_AND_UNOWNED_OBJ); every work, the first included,
// hands out the nearest member not yet returned, so results leave in
// ascending distance. A missing database, collection or index ends the stage
// quietly.
//
// Distances are in the index's coordinate units for a flat search and in
// radians (great circle, coordinates read as longitude and latitude in
// degrees) for a spherical one; the maximum distance is in the same units
// and both kinds include a point exactly at it. A spherical search meeting a
// point outside earth-like bounds fails with user error 14808.
//
// GeoHopper is the browse shape (2dcommon.h) that keeps a bounded ordered set
// of the nearest hits so far, the farthest kept hit shrinking the region
// still worth scanning; GeoSearch drives it in two phases (expansion around
// the point, then a completing scan of the box the kept hits need) and then
// replaces every approximate hit by the document's exact nearest location.
// Hits are ordered by distance, an approximate hit before an exact one at
// equal distance, then by record location.
//
// One thread, under the runner's locks, as every stage; the search has no
// yield inside. Members waiting in the stage borrow their documents from the
// records: invalidate gives them their own copies first.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/2dcommon.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"

namespace telvo {

struct TwoDNearParams {
    // The query point (its legacy coordinate pair).
    Point origin;
    double maxDistance = std::numeric_limits<double>::max();
    bool isNearSphere = false;
    std::string ns;
    BSONObj indexKeyPattern;
    // The rest of the query, evaluated on index keys; may be null; not owned.
    const MatchExpression* filter = nullptr;
    int maxResults = 100;
    // Attach each result's matching location (COMPUTED_GEO_NEAR_POINT).
    bool wantPoint = false;
    // Attach each result's distance (COMPUTED_GEO_DISTANCE).
    bool wantDistance = false;
};

struct NearResult {
    WorkingSetID id;
    double distance;
    // The priority queue's order: the top is the smallest distance.
    bool operator<(const NearResult& other) const {
        return distance > other.distance;
    }
};

struct TwoDNearStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<TwoDNearStats>(*this);
    }

    // "objectsLoaded": the search's count of documents read.
    int64_t objectsLoaded = 0;
    // "nscanned": always 0.
    int64_t nscanned = 0;
};

namespace twod_exec {

// The order of near hits.
struct GeoHitOrder {
    bool operator()(const GeoHit& a, const GeoHit& b) const;
};

class GeoHopper : public GeoBrowse {
public:
    enum DistanceKind { FLAT = 0, SPHERICAL = 1 };
    using Hits = std::multiset<GeoHit, GeoHitOrder>;

    GeoHopper(const TwoDAccessMethod* accessMethod, unsigned max, Point origin, const MatchExpression* filter,
              double distanceLimit, DistanceKind distanceKind);

    int acceptKey(const GeoKeyEntry& entry, Point keyPoint, bool onBorder, double keyDistance,
                  bool newDoc) override;
    KeyCheck checkKeyPoint(Point point, double& distance) override;
    bool checkDocPoint(Point point, double& distance) override;

    // Drops the hits beyond the max-th that cannot come nearer than it.
    void trimSurplus();

    const Hits& points() const {
        return _points;
    }
    long long objectsLoaded() const {
        return _objectsLoaded;
    }

protected:
    // The distance of a point from the origin.
    double distanceTo(Point point) const;

    unsigned _max;
    Point _origin;
    Hits _points;
    double _distanceLimit;
    DistanceKind _distanceKind;
    double _errorMargin;
    double _borderDistance = 0;
    std::map<DiskLoc, Hits::iterator> _hitByLocation;
};

class GeoSearch : public GeoHopper {
public:
    // A spherical search from a point outside earth-like bounds is user
    // error 14808. longitudeShift (0, 360 or -360) moves the region searched,
    // not the query point: the far-side search of a spherical query that
    // reaches across the antimeridian starts at the nearest point of the
    // index's interval and measures distances from the point as before.
    GeoSearch(const TwoDAccessMethod* accessMethod, Point startPoint, int wanted, const MatchExpression* filter,
              double distanceLimit, DistanceKind distanceKind, double longitudeShift = 0);

    GeoHash startCell() override {
        return _startCell;
    }
    bool coversShape(double edgeLength) override {
        return edgeLength >= _scanDistance;
    }
    double overlapOf(const Box& cellBox) override {
        return cellBox.overlapFraction(_searchBox);
    }

    // The whole search; afterwards points() holds the results, exact, in
    // ascending distance.
    void run();

private:
    // Replaces an approximate hit by the document's nearest exact location
    // within the maximum distance, inserted into into (nothing when there is
    // none); an exact hit goes in as it is when addExact. before or after
    // counts the replacement by where it orders against the hit.
    void resolveHit(const GeoHit& hit, Hits& into, int& before, int& after, bool addExact);
    void finishResults();
    // Drops a hit from _points and from _hitByLocation.
    Hits::iterator eraseHit(Hits::iterator it);

    // The query point shifted by the longitude shift.
    Point _searchOrigin;
    GeoHash _startCell;
    int _wanted;
    double _scanDistance;
    Box _searchBox;
};

}  // namespace twod_exec

class TwoDNear : public PlanStage {
public:
    TwoDNear(const TwoDNearParams& params, WorkingSet* ws);
    ~TwoDNear() override;

    // ADVANCED or IS_EOF.
    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    void prepareToYield() override {}
    void recoverFromYield() override {}
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    // STAGE_GEO_NEAR_2D with TwoDNearStats.
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    // The search and the members of its results.
    void runSearch();

    WorkingSet* _ws;
    CommonStats _commonStats;
    TwoDNearStats _specificStats;
    std::priority_queue<NearResult> _results;
    // One entry per queued result that has a location.
    std::multimap<DiskLoc, WorkingSetID> _invalidationMap;
    TwoDNearParams _params;
    bool _initialized = false;
};

}  // namespace telvo
