// TwoD: the leaf stage that answers a $within / $geoWithin with a legacy
// shape ($box, $center, $centerSphere or $polygon) on a 2d index. Its first
// work finds the index by key pattern and builds the browse of the shape
// (2dcommon.h) and answers NEED_TIME; every later work hands out one
// document of the browse (LOC_AND_UNOWNED_OBJ, borrowed from its record).
// Each matching record comes out once, in the browse's order. A missing
// database, collection or index ends the stage quietly.
//
// The shapes are the browse subclasses GeoBoxBrowse ("box"),
// GeoCircleBrowse ("circle", flat or spherical distance) and
// GeoPolygonBrowse ("polygon"). A box whose corners are in reverse order on
// either axis and a circle whose radius is negative hold no point: their
// browse ends at once with no result, and so does a box or a polygon that
// lies wholly outside the index's interval, which holds every indexed point.
// A circle's centre outside that interval is user error 16433 from the
// converter; a spherical circle meeting a point outside earth-like bounds is
// user error 14808.
//
// One thread, under the runner's locks, as every stage; the filter and the
// working set belong to the caller.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/2dcommon.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/geo/geoquery.h"
#include "telvo/db/matcher/expression.h"

namespace telvo {

struct TwoDParams {
    // The parsed $within; its geometry holds one legacy shape (a cap is
    // taken before a polygon, a polygon before a box).
    GeoQuery gq;
    // The rest of the query, evaluated on index keys; may be null; not owned.
    const MatchExpression* filter = nullptr;
    BSONObj indexKeyPattern;
    // The full collection name.
    std::string ns;
};

namespace twod_exec {

class GeoBoxBrowse : public GeoBrowse {
public:
    GeoBoxBrowse(const TwoDParams& params, const TwoDAccessMethod* accessMethod);

    GeoHash startCell() override {
        return _startCell;
    }
    bool coversShape(double edgeLength) override {
        return edgeLength >= _halfWidth;
    }
    double overlapOf(const Box& cellBox) override {
        return cellBox.overlapFraction(_searchRegion);
    }
    KeyCheck checkKeyPoint(Point point, double& distance) override;
    bool checkDocPoint(Point point, double& distance) override;

private:
    // Corners ordered, then clamped to the converter's interval.
    void fixBox(Box& box) const;

    Box _box;
    Box _searchRegion;
    GeoHash _startCell;
    double _margin = 0;
    double _halfWidth = 0;
};

class GeoCircleBrowse : public GeoBrowse {
public:
    enum DistanceKind { FLAT = 0, SPHERICAL = 1 };

    // longitudeShift (0, 360 or -360) moves the region searched, not the
    // circle: a spherical circle that reaches across the antimeridian is
    // searched a second time from the far side, its bounds shifted by a
    // full turn and its start cell at the nearest point of the index's
    // interval; distances, periodic in longitude, are measured as before.
    GeoCircleBrowse(const TwoDParams& params, const TwoDAccessMethod* accessMethod, double longitudeShift = 0);

    // The shift of the far-side search of a spherical circle whose bounds
    // reach across longitude -180 or 180 (but not around the whole
    // sphere); 0 when it needs none.
    double wrapShift() const;

    GeoHash startCell() override {
        return _startCell;
    }
    bool coversShape(double edgeLength) override {
        return edgeLength >= std::max(_xReach, _yReach);
    }
    double overlapOf(const Box& cellBox) override {
        return cellBox.overlapFraction(_bounds);
    }
    KeyCheck checkKeyPoint(Point point, double& distance) override;
    bool checkDocPoint(Point point, double& distance) override;

private:
    DistanceKind _distanceKind = FLAT;
    GeoHash _startCell;
    Point _center;
    // Coordinate units (flat) or radians (spherical).
    double _radius = 0;
    double _xReach = 0;
    double _yReach = 0;
    // Not clamped.
    Box _bounds;
};

class GeoPolygonBrowse : public GeoBrowse {
public:
    GeoPolygonBrowse(const TwoDParams& params, const TwoDAccessMethod* accessMethod);

    GeoHash startCell() override {
        return _converter->hash(_bounds.center());
    }
    bool coversShape(double edgeLength) override {
        return edgeLength >= _halfWidth;
    }
    double overlapOf(const Box& cellBox) override {
        return cellBox.overlapFraction(_bounds);
    }
    KeyCheck checkKeyPoint(Point point, double& distance) override;
    bool checkDocPoint(Point point, double& distance) override;

private:
    Polygon _polygon;
    // The polygon's bounds widened by the converter's error, then clamped.
    Box _bounds;
    double _halfWidth;
};

}  // namespace twod_exec

// The legacy 2d index does not wrap at the antimeridian: a spherical circle
// that reaches across it is searched from both sides, its records returned
// once (TwoD), and a spherical near search likewise (TwoDNear).
class TwoD : public PlanStage {
public:
    TwoD(const TwoDParams& params, WorkingSet* ws);
    ~TwoD() override;

    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    void prepareToYield() override;
    void recoverFromYield() override;
    // A result the browse still held comes back as a flagged owned member.
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    // STAGE_GEO_2D, no specific statistics.
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    std::unique_ptr<twod_exec::GeoBrowse> _browse;
    TwoDParams _params;
    WorkingSet* _ws;
    bool _started = false;
    // The 2d index's access method, once found.
    const TwoDAccessMethod* _am = nullptr;
    // The shift of the far-side search still to run; 0 for none.
    double _pendingShift = 0;
    bool _dedupAcrossBrowses = false;
    // The records returned, kept while a far-side search may repeat them.
    std::unordered_set<DiskLoc, DiskLoc::Hasher> _returned;
    CommonStats _commonStats;
};

}  // namespace telvo
