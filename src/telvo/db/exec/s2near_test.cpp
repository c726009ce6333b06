/*
 * Checks the 2dsphere near stage against a brute-force oracle that measures every stored point and
 * sorts the distances. Most tests load points through the fixture, build parameters with
 * nearParams and drain a stage with near; others step a stage by hand to look at computed data,
 * invalidation or failure, and the last goes through the query runner. A document's number n is
 * its position in _points and _locations, and the oracle and the comparisons depend on that. The
 * oracle measures with the same distance function as the stage, so distances can be compared
 * exactly, without a tolerance.
 */
#include "telvo/db/exec/s2near.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/runner/2d_test_support.h"
#include "telvo/db/geo/geoparser.h"
#include "telvo/db/geo/spherical_records.h"
#include "telvo/db/index/s2_keys.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// Excludes nothing in the oracle; the stage cuts it down to half the earth's circumference.
constexpr double kNoLimit = std::numeric_limits<double>::max();

// {type: "Point", coordinates: [longitude, latitude]}.
BSONObj geoJsonPoint(Point p) {
    // A BSON array is an object whose field names are the positions, so the order here is what
    // puts longitude first.
    BSONObjBuilder coordinates;
    coordinates.append("0", p.x);
    coordinates.append("1", p.y);
    BSONObjBuilder point;
    point.append("type", "Point");
    point.appendArray("coordinates", coordinates.obj());
    return point.obj();
}

// The runner fixture of the 2d stages over GeoJSON points under a
// {loc: "2dsphere"} index: {_id: n, n: n, loc: <point>}.
class S2NearTest : public unittest::TwoDStageTest {
protected:
    // Call it at most once per test, since each call adds the index. Numbers continue from the
    // points already loaded.
    void loadSpherePoints(const std::vector<Point>& points) {
        addIndex(DOC("loc" << "2dsphere"));
        for (Point p : points) {
            // Taken before the push, so that _points[n] is the point of document n.
            const int n = static_cast<int>(_points.size());
            _points.push_back(p);
            BSONObjBuilder doc;
            doc.append("_id", n);
            doc.append("n", n);
            doc.append("loc", geoJsonPoint(p));
            _locations.push_back(insert(doc.obj()));
        }
    }

    // A few hundred points on a quarter-degree grid, the poles, points at
    // the antimeridian and some within meters of (0, 0).
    void loadSpherePoints() {
        // The fixed seed makes runs repeatable. Quarters are exact in a double, and the ranges
        // give longitudes from -180 to 180 and latitudes from -90 to 90.
        std::mt19937 random(2126);
        std::uniform_int_distribution<int> xs(-720, 720);
        std::uniform_int_distribution<int> ys(-360, 360);
        std::vector<Point> points;
        for (int i = 0; i < 400; ++i)
            points.emplace_back(xs(random) / 4.0, ys(random) / 4.0);
        // (180, 10) and (-180, 10) are one place on the sphere and so give equal distances. (1, 0)
        // must stay last: ReturnsTheOracleNearestFirstEachOnce finds it as the last point.
        for (Point special : {Point(0, 90), Point(0, -90), Point(120, 89.75), Point(-60, -89.5), Point(180, 10),
                              Point(-180, 10), Point(179.75, -3), Point(-179.5, -3), Point(0, 0), Point(0.001, 0),
                              Point(0, 0.01), Point(1, 0)})
            points.push_back(special);
        loadSpherePoints(points);
    }

    // Goes through the GeoJSON parser, so the origin is converted the way nearParams converts the
    // stage's query point.
    static S2Point sphereOf(Point p) {
        PointWithCRS parsed;
        EXPECT_TRUE(GeometryParser::parsePoint(geoJsonPoint(p), parsed));
        return toS2Point(parsed.point);
    }

    // The meters from origin to the n-th point, as a stored geometry.
    double metersTo(Point origin, int n) const {
        // Stays -1 if the geometry cannot be measured, which the expectation reports.
        double meters = -1;
        EXPECT_TRUE(S2KeyUtil::distanceTo(sphereOf(origin), geoJsonPoint(_points[n]), &meters));
        return meters;
    }

    // The query point is GeoJSON, so both limits are meters. The single bounds field carries just
    // a name, because the stage fills in its intervals for each annulus.
    S2NearParams nearParams(Point origin, double minDistance, double maxDistance) {
        S2NearParams params;
        params.ns = kNs;
        params.indexKeyPattern = DOC("loc" << "2dsphere");
        params.nearQuery.field = "loc";
        EXPECT_TRUE(GeometryParser::parsePoint(geoJsonPoint(origin), params.nearQuery.centroid));
        params.nearQuery.minDistance = minDistance;
        params.nearQuery.maxDistance = maxDistance;
        params.baseBounds.fields.resize(1);
        params.baseBounds.fields[0].name = "loc";
        // near reads the attached distance whenever a caller asks for distances, so it has to be
        // there.
        params.wantDistance = true;
        return params;
    }

    // The oracle's numbers within [minDistance, maxDistance] of origin,
    // nearest first; equal distances by number.
    std::vector<int> nearestOracle(Point origin, double minDistance, double maxDistance) const {
        // Mirrors the stage's clamp: a minimum of 5000000 over a maximum of 111319 leaves only
        // points at exactly 111319 m.
        const double inner = std::min(minDistance, maxDistance);
        std::vector<int> numbers;
        for (int n = 0; n < static_cast<int>(_points.size()); ++n) {
            const double d = metersTo(origin, n);
            if (d >= inner && d <= maxDistance)
                numbers.push_back(n);
        }
        // The numbers start out ascending, and a stable sort keeps them so among equal distances.
        std::stable_sort(numbers.begin(), numbers.end(),
                         [&](int a, int b) { return metersTo(origin, a) < metersTo(origin, b); });
        return numbers;
    }

    std::vector<Point> pointsOf(const std::vector<int>& numbers) const {
        std::vector<Point> points;
        for (int n : numbers)
            points.push_back(_points[n]);
        return points;
    }

    // The numbers the stage hands out, and the distances it attaches.
    std::vector<int> near(const S2NearParams& params, std::vector<double>* distances = nullptr,
                          WorkingSet* ws = nullptr) {
        // Declared before the stage so that it outlives it. A caller passes its own working set to
        // examine the table afterwards.
        WorkingSet own;
        if (!ws)
            ws = &own;
        S2NearStage stage(params, ws);
        std::vector<int> numbers;
        // The bound turns a search that never reaches IS_EOF into a test failure instead of a
        // hang.
        for (int works = 0; works < 1000000; ++works) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = stage.work(&id);
            if (state == PlanStage::IS_EOF)
                return numbers;
            if (state == PlanStage::ADVANCED) {
                const WorkingSetMember* member = ws->get(id);
                numbers.push_back(member->obj.getField("n").numberInt());
                if (distances) {
                    distances->push_back(
                        static_cast<const GeoDistanceComputedData*>(member->getComputed(COMPUTED_GEO_DISTANCE))
                            ->getDist());
                }
                // A handed-out member belongs to the caller. Freeing it lets the table size show
                // whether the stage itself leaves members behind.
                ws->free(id);
                continue;
            }
            // FAILURE, or any other state a plain drain should not see, is reported and ends the
            // loop with the numbers gathered so far.
            EXPECT_EQ(state, PlanStage::NEED_TIME);
            if (state != PlanStage::NEED_TIME)
                return numbers;
        }
        ADD_FAILURE() << "the near search did not end";
        return numbers;
    }

    // The distances of the numbers from origin.
    std::vector<double> distancesOf(Point origin, const std::vector<int>& numbers) const {
        std::vector<double> distances;
        for (int n : numbers)
            distances.push_back(metersTo(origin, n));
        return distances;
    }

    // The record location of document n, filled by loadSpherePoints; invalidation needs it.
    std::vector<DiskLoc> _locations;
};

// Ties the distance function to plain geometry, independently of the oracle: one degree is pi /
// 180 * 6378100, about 111319 m. The last part checks that the stage attaches the same value.
TEST_F(S2NearTest, DistancesAreMetersOnTheEarthSphere) {
    loadSpherePoints({Point(0, 0)});
    // A quarter of a great circle, and one degree of the equator.
    EXPECT_NEAR(metersTo(Point(0, 90), 0), M_PI / 2 * 6378100, 1e-6);
    EXPECT_NEAR(metersTo(Point(1, 0), 0), M_PI / 180 * 6378100, 1e-6);
    std::vector<double> distances;
    EXPECT_EQ(near(nearParams(Point(-1, 0), 0, kNoLimit), &distances), std::vector<int>({0}));
    ASSERT_EQ(distances.size(), 1u);
    EXPECT_NEAR(distances[0], M_PI / 180 * 6378100, 1e-6);
}

TEST_F(S2NearTest, ReturnsTheOracleNearestFirstEachOnce) {
    loadSpherePoints();
    // Boundary rows take a stored point's own distance as the limit.
    const int atTheEquator = static_cast<int>(_points.size()) - 1;  // (1, 0)
    // Measured, not computed from a formula, so that the limit equals the stored point's distance
    // to the last bit.
    const double oneDegree = metersTo(Point(0, 0), atTheEquator);
    struct Case {
        const char* what;
        Point origin;
        double minDistance;
        double maxDistance;
    };
    // The rows cover both inclusive limits, the poles, both sides of the antimeridian and empty
    // results. The nextafter row lowers the limit by one representable step, which must exclude
    // (1, 0). With maximum 0 the first annulus has no width but must still be scanned.
    const Case cases[] = {
        {"whole sphere from the origin", {0, 0}, 0, kNoLimit},
        {"a point exactly at maxDistance is returned", {0, 0}, 0, oneDegree},
        {"a point exactly at minDistance is returned", {0, 0}, oneDegree, 3000000},
        {"minDistance skips the nearest", {0, 0}, 500, 2000000},
        {"minDistance above maxDistance keeps only points exactly at maxDistance", {0, 0}, 5e6, oneDegree},
        {"from the north pole", {0, 90}, 0, 3000000},
        {"from the south pole, whole sphere", {0, -90}, 0, kNoLimit},
        {"across the antimeridian", {179.9, 0}, 0, 4000000},
        {"across the antimeridian from the west", {-179.9, 5}, 100000, 3000000},
        {"a hair short of a stored point", {0, 0}, 0, std::nextafter(oneDegree, 0.0)},
        {"nothing within a meter of an empty place", {33.3, -12.1}, 0, 1},
        {"maxDistance 0 keeps the point at the query point", {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<double> distances;
        const std::vector<int> got = near(nearParams(c.origin, c.minDistance, c.maxDistance), &distances);
        const std::vector<int> expected = nearestOracle(c.origin, c.minDistance, c.maxDistance);
        // Equal distances leave in no particular order: compare distances.
        EXPECT_EQ(distancesOf(c.origin, got), distancesOf(c.origin, expected)) << c.what;
        // Exact equality holds because the stage and metersTo apply the same function to the same
        // geometry.
        EXPECT_EQ(distances, distancesOf(c.origin, got)) << c.what;
        // Sorting removes the order of ties but keeps repeats, so a document returned twice or
        // missing fails here.
        EXPECT_EQ(sorted(got), sorted(expected)) << c.what;
    }
    // These two name the boundary point outright, so they do not depend on the oracle treating the
    // limits correctly.
    const std::vector<int> boundary = near(nearParams(Point(0, 0), 0, oneDegree));
    EXPECT_NE(std::find(boundary.begin(), boundary.end(), atTheEquator), boundary.end());
    const std::vector<int> above = near(nearParams(Point(0, 0), 5e6, oneDegree));
    EXPECT_EQ(above, std::vector<int>({atTheEquator}));
}

TEST_F(S2NearTest, LegacyPairDistancesAreRadiansAndResultsMeters) {
    loadSpherePoints();
    S2NearParams params = nearParams(Point(0, 0), 0, 0);
    // Replaces the GeoJSON query point and its limits; a legacy pair has to parse as FLAT for the
    // conversion to take place.
    params.nearQuery = NearQuery("loc");
    ASSERT_TRUE(GeometryParser::parsePoint(shellDoc("{ x: 0, y: 0 }"), params.nearQuery.centroid));
    ASSERT_EQ(params.nearQuery.centroid.crs, FLAT);
    params.nearQuery.maxDistance = 0.3;
    std::vector<double> distances;
    const std::vector<int> got = near(params, &distances);
    const std::vector<int> expected = nearestOracle(Point(0, 0), 0, 0.3 * 6378100);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(distances, distancesOf(Point(0, 0), expected));
    EXPECT_EQ(sorted(got), sorted(expected));
}

// Every near point must be rejected by its distance, since the minimum of 4000 m lies beyond all
// three hundred.
TEST_F(S2NearTest, FreesEveryScannedMemberItDoesNotQueue) {
    // Three hundred points within a few hundred meters of the origin, which
    // every annulus's covering scans again, and ten farther out.
    std::vector<Point> points;
    // Twenty columns by fifteen rows, 0.0002 degrees apart; the far corner at (0.0038, 0.0028) is
    // about 525 m away.
    for (int i = 0; i < 300; ++i)
        points.emplace_back((i % 20) * 0.0002, (i / 20) * 0.0002);
    // From about 4.6 km to about 44.5 km away, so all ten lie between the limits.
    for (int i = 1; i <= 10; ++i)
        points.emplace_back(i * 0.04, 0.01);
    loadSpherePoints(points);
    const S2NearParams params = nearParams(Point(0, 0), 4000, 60000);
    WorkingSet ws;
    std::vector<double> distances;
    const std::vector<int> got = near(params, &distances, &ws);
    EXPECT_EQ(sorted(got), sorted(nearestOracle(Point(0, 0), 4000, 60000)));
    EXPECT_EQ(got.size(), 10u);
    // At most 12 entries for ten results. If rejected members were kept, the three hundred near
    // points alone would exceed that.
    EXPECT_LE(ws.tableSize(), got.size() + 2);
}

// Document 0 has geometries at about 2226 m and 55659 m, document 1 one at about 11132 m. Document
// 0 must come first, by its nearer geometry, and must not return when a later annulus reaches the
// farther one.
TEST_F(S2NearTest, SeveralGeometriesGiveTheNearestDistanceAndPoint) {
    addIndex(DOC("a.loc" << "2dsphere"));
    insert(shellDoc("{ _id: 0, n: 0, a: [ { loc: { type: 'Point', coordinates: [ 0, 0.5 ] } }, "
                    "{ loc: { type: 'Point', coordinates: [ 0, 0.02 ] } } ] }"));
    insert(shellDoc("{ _id: 1, n: 1, a: { loc: { type: 'Point', coordinates: [ 0, 0.1 ] } } }"));
    S2NearParams params = nearParams(Point(0, 0), 0, kNoLimit);
    // The dotted path must agree in the key pattern and the query field, as the stage looks up one
    // in the other.
    params.indexKeyPattern = DOC("a.loc" << "2dsphere");
    params.nearQuery.field = "a.loc";
    params.baseBounds.fields[0].name = "a.loc";
    params.wantPoint = true;
    WorkingSet ws;
    S2NearStage stage(params, &ws);
    std::vector<int> numbers;
    std::vector<BSONObj> points;
    std::vector<double> distances;
    WorkingSetID id = WorkingSet::INVALID_ID;
    PlanStage::StageState state = PlanStage::NEED_TIME;
    // A failed stage answers FAILURE on every call and never IS_EOF, so the assertion also keeps
    // this loop from running forever.
    while ((state = stage.work(&id)) != PlanStage::IS_EOF) {
        ASSERT_NE(state, PlanStage::FAILURE);
        if (state != PlanStage::ADVANCED)
            continue;
        const WorkingSetMember* member = ws.get(id);
        numbers.push_back(member->obj.getField("n").numberInt());
        points.push_back(
            static_cast<const GeoNearPointComputedData*>(member->getComputed(COMPUTED_GEO_NEAR_POINT))->getPoint());
        distances.push_back(
            static_cast<const GeoDistanceComputedData*>(member->getComputed(COMPUTED_GEO_DISTANCE))->getDist());
        ws.free(id);
    }
    EXPECT_EQ(numbers, std::vector<int>({0, 1}));
    ASSERT_EQ(points.size(), 2u);
    // The attached point is the stored geometry that gave the smallest distance, not the first one
    // in the array.
    EXPECT_EQ(points[0].woCompare(geoJsonPoint(Point(0, 0.02))), 0) << points[0].toString();
    EXPECT_NEAR(distances[0], 0.02 * M_PI / 180 * 6378100, 1e-6);
    EXPECT_EQ(points[1].woCompare(geoJsonPoint(Point(0, 0.1))), 0) << points[1].toString();
}

// The points are 0, about 111 and about 223 m away, close enough to share the first annulus, so
// the other two are already queued when the first result leaves.
TEST_F(S2NearTest, AQueuedDocumentInvalidatedBeforeItLeavesKeepsItsOwnCopy) {
    loadSpherePoints({Point(0, 0), Point(0.001, 0), Point(0.002, 0)});
    WorkingSet ws;
    S2NearStage stage(nearParams(Point(0, 0), 0, kNoLimit), &ws);
    WorkingSetID id = WorkingSet::INVALID_ID;
    PlanStage::StageState state = PlanStage::NEED_TIME;
    while ((state = stage.work(&id)) == PlanStage::NEED_TIME) {
    }
    ASSERT_EQ(state, PlanStage::ADVANCED);
    EXPECT_EQ(ws.get(id)->obj.getField("n").numberInt(), 0);
    ws.free(id);
    // Only the stage is told; the record itself is not removed. Document 1 is queued at this point
    // and must be switched to its own copy.
    stage.invalidate(_locations[1], INVALIDATION_DELETION);
    while ((state = stage.work(&id)) == PlanStage::NEED_TIME) {
    }
    ASSERT_EQ(state, PlanStage::ADVANCED);
    const WorkingSetMember* member = ws.get(id);
    // The document is still returned in its turn, but owned and without a location, so nothing
    // ties it to the record any more.
    EXPECT_EQ(member->state, WorkingSetMember::OWNED_OBJ);
    EXPECT_FALSE(member->hasLoc());
    EXPECT_EQ(member->obj.getField("n").numberInt(), 1);
}

// Both failures arise in init, before any annulus begins.
TEST_F(S2NearTest, FailsWithoutItsIndexOrAPlaceOnTheSphere) {
    loadSpherePoints({Point(0, 0)});
    struct Case {
        const char* what;
        S2NearParams params;
    };
    S2NearParams noIndex = nearParams(Point(0, 0), 0, kNoLimit);
    noIndex.indexKeyPattern = DOC("other" << "2dsphere");
    // The field changes along with the pattern: init verifies that the near field is in the key
    // pattern before it looks for the index, and a mismatch would trip that check instead.
    noIndex.nearQuery.field = "other";
    S2NearParams offTheSphere = nearParams(Point(0, 0), 0, kNoLimit);
    // Starts from an empty point so that nothing of the GeoJSON one remains. Longitude 200 and
    // latitude 100 are both out of range, so the pair cannot be placed on the sphere.
    offTheSphere.nearQuery.centroid = PointWithCRS();
    ASSERT_TRUE(GeometryParser::parsePoint(shellDoc("{ x: 200, y: 100 }"), offTheSphere.nearQuery.centroid));
    ASSERT_FALSE(offTheSphere.nearQuery.centroid.flatUpgradedToSphere);
    for (const S2NearParams& params : {noIndex, offTheSphere}) {
        WorkingSet ws;
        S2NearStage stage(params, &ws);
        WorkingSetID id = WorkingSet::INVALID_ID;
        EXPECT_EQ(stage.work(&id), PlanStage::FAILURE);
        // The second call shows that the failure persists.
        EXPECT_EQ(stage.work(&id), PlanStage::FAILURE);
        // No annulus has started, so the failure does not look like a normal end.
        EXPECT_FALSE(stage.isEOF());
    }

}

// Covers parsing, planning and the rest of the query as a filter, which the tests that build
// S2NearParams by hand leave out.
TEST_F(S2NearTest, NearQueriesPlanAndRunThroughTheRunner) {
    loadSpherePoints();
    struct Case {
        const char* query;
        Point origin;
        double minDistance;
        double maxDistance;
        // Stands for the query's condition on n: the oracle drops numbers from here up. 100000 is
        // above every stored number and so drops none.
        int below;
    };
    // The legacy $nearSphere row gives its limit in radians, so its expected limit is 0.5 *
    // 6378100 = 3189050 m; the GeoJSON rows use meters on both sides.
    const Case cases[] = {
        {"{ loc: { $near: { $geometry: { type: 'Point', coordinates: [ 0, 0 ] }, $maxDistance: 3000000 } } }",
         {0, 0}, 0, 3000000, 100000},
        {"{ loc: { $nearSphere: { $geometry: { type: 'Point', coordinates: [ 180, 0 ] }, $minDistance: 200000, "
         "$maxDistance: 2500000 } } }",
         {180, 0}, 200000, 2500000, 100000},
        {"{ loc: { $nearSphere: [ 0, 90 ], $maxDistance: 0.5 } }", {0, 90}, 0, 0.5 * 6378100, 100000},
        {"{ loc: { $geoNear: { $geometry: { type: 'Point', coordinates: [ 10, -10 ] } } }, n: { $lt: 200 } }",
         {10, -10}, 0, kNoLimit, 200},
    };
    for (const Case& c : cases) {
        const std::vector<int> got = numbersOf(runQuery(c.query));
        std::vector<int> expected = nearestOracle(c.origin, c.minDistance, c.maxDistance);
        expected.erase(std::remove_if(expected.begin(), expected.end(), [&](int n) { return n >= c.below; }),
                       expected.end());
        // Guards against a row that would pass merely because both sides are empty.
        EXPECT_FALSE(expected.empty()) << c.query;
        EXPECT_EQ(distancesOf(c.origin, got), distancesOf(c.origin, expected)) << c.query;
        EXPECT_EQ(sorted(got), sorted(expected)) << c.query;
    }
}

}  // namespace
}  // namespace telvo
