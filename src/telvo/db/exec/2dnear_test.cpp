/*
 * Checks the near search by comparing what the stage returns with distances worked out directly
 * from the fixture's points. expectNearest does this for the flat and spherical cases, and one
 * test does the same for a planned query. The remaining tests use a few hand-placed documents to
 * pin down ties, multi-location documents, early ends, errors and invalidation. A document's n
 * doubles as its index in _points, which is how a result is traced back to its point.
 */
#include "telvo/db/exec/2dnear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/shell_document.h"
#include "telvo/db/runner/2d_test_support.h"

namespace telvo {
namespace {

using unittest::shellDoc;
using unittest::TwoDStageTest;

class TwoDNearTest : public TwoDStageTest {
protected:
    // Leaves the maximum distance and the result cap at their defaults, so a test sets just the
    // limits it is about.
    TwoDNearParams nearParams(Point origin, bool spherical) {
        TwoDNearParams params;
        params.origin = origin;
        params.isNearSphere = spherical;
        params.ns = kNs;
        params.indexKeyPattern = DOC("loc" << "2d");
        return params;
    }

    std::vector<BSONObj> near(const TwoDNearParams& params) {
        WorkingSet ws;
        TwoDNear stage(params, &ws);
        return drain(&stage, &ws);
    }

    // Must measure in the units of maxDistance: coordinate units when flat, radians when
    // spherical.
    double distanceOf(const TwoDNearParams& params, Point p) const {
        return params.isNearSphere ? sphereDistanceDegrees(params.origin, p) : flatDistance(params.origin, p);
    }

    // The results are the oracle's nearest ones: the same distances in the
    // same (ascending) order, each document once.
    void expectNearest(const TwoDNearParams& params) {
        const std::vector<int> got = numbersOf(near(params));
        std::vector<double> expected;
        for (int n : oracle([&](Point p) { return distanceOf(params, p) <= params.maxDistance; }))
            expected.push_back(distanceOf(params, _points[n]));
        // Only the expected side is sorted. The stage's distances stay in the order they came, so
        // a wrong order fails the comparison.
        std::sort(expected.begin(), expected.end());
        // Cut after sorting, so that the nearest ones remain.
        if (static_cast<int>(expected.size()) > params.maxResults)
            expected.resize(params.maxResults);
        std::vector<double> gotDistances;
        for (int n : got)
            gotDistances.push_back(distanceOf(params, _points[n]));
        // Distances are compared rather than document numbers, because at the cut-off several
        // documents may tie and this check does not care which of them was kept.
        EXPECT_EQ(gotDistances, expected) << params.origin.toString() << " max " << params.maxDistance
                                          << (params.isNearSphere ? " sphere" : " flat");
        // Equal distance lists can hide a document returned twice in place of another one equally
        // far away, so uniqueness is checked separately.
        std::vector<int> unique = sorted(got);
        unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
        EXPECT_EQ(unique.size(), got.size());
    }
};

TEST_F(TwoDNearTest, FlatNearReturnsTheNearestFirstEachOnce) {
    loadPoints();
    struct Case {
        Point origin;
        double maxDistance;
        int maxResults;
    };
    const double none = std::numeric_limits<double>::max();
    // The second and third cases differ only in the cap, which then cuts among the points within
    // distance 5. A maximum of 0 still admits a point lying exactly on the origin.
    const Case cases[] = {
        {{0, 0}, none, 100},   {{10, 20}, 5, 100},  // (13, 24), (15, 20), (10, 15), (7, 16) exactly at 5
        {{10, 20}, 5, 2},      {{-179, 89}, none, 100}, {{180, -90}, 40, 100}, {{33.3, -12.1}, none, 7},
        {{0, 0}, none, 1000},  {{0, 0}, 0, 100},
    };
    for (const Case& c : cases) {
        TwoDNearParams params = nearParams(c.origin, false);
        params.maxDistance = c.maxDistance;
        params.maxResults = c.maxResults;
        expectNearest(params);
    }
}

TEST_F(TwoDNearTest, NearReturnsAtMostOneHundredByDefault) {
    loadPoints();
    // No maximum distance is set, so the default cap is what stops the results at 100.
    const TwoDNearParams params = nearParams(Point(5, 5), false);
    EXPECT_EQ(params.maxResults, 100);
    EXPECT_EQ(near(params).size(), 100u);
}

TEST_F(TwoDNearTest, SphericalNearMatchesTheGreatCircleDistance) {
    loadPoints();
    struct Case {
        Point origin;
        double maxDistance;  // radians
    };
    // The first limit comes from the same function that distanceOf uses, so the point at the limit
    // compares exactly equal. From longitude 179.9, a reach of 0.1 radians (about 5.7 degrees)
    // passes 180 and needs points near -175 as well.
    const Case cases[] = {
        {{10, 20}, sphereDistanceDegrees(Point(10, 20), Point(13, 24))},  // exactly at the limit
        {{0, 0}, 0.3},
        {{0, 89.5}, 0.2},  // near the north pole
        {{-100, -88}, 0.3},  // near the south pole
        {{20, -30}, std::numeric_limits<double>::max()},
        {{179.9, -2}, 0.1},  // across the antimeridian
        {{-179.9, 5}, std::numeric_limits<double>::max()},
    };
    for (const Case& c : cases) {
        TwoDNearParams params = nearParams(c.origin, true);
        params.maxDistance = c.maxDistance;
        expectNearest(params);
    }
}

// Planned and run as a query: the nearest 100 by default, or the number to
// return, nearest first.
TEST_F(TwoDNearTest, ANearQueryReturnsTheNearestHundredByDefault) {
    loadPoints();
    // An ntoreturn of 0 stands for the default of 100 results.
    for (int ntoreturn : {0, 10}) {
        const std::vector<int> got = numbersOf(runQuery("{loc: {$near: [3, 4]}}", ntoreturn));
        std::vector<double> distances;
        for (int n : got)
            distances.push_back(flatDistance(Point(3, 4), _points[n]));
        std::vector<double> expected;
        for (Point p : _points)
            expected.push_back(flatDistance(Point(3, 4), p));
        std::sort(expected.begin(), expected.end());
        // resize would pad a shorter list with zeros, so the fixture has to load at least 100
        // points.
        expected.resize(ntoreturn == 0 ? 100 : ntoreturn);
        EXPECT_EQ(distances, expected) << ntoreturn;
    }
}

TEST_F(TwoDNearTest, DocumentsWithoutIdComeBackOnceEach) {
    loadPoints(false);
    expectNearest(nearParams(Point(1, 2), false));
}

TEST_F(TwoDNearTest, ADocumentComesBackOnceAtItsNearestPoint) {
    addIndex(DOC("loc" << "2d"));
    // Its locations lie about 12.7, 1 and 7.1 from the origin. The nearest is neither first nor
    // last in the array, and the other document, at distance 2, falls between them, so a repeat
    // would show up as a third result.
    insert(shellDoc("{ _id: 1, n: 1, loc: [ [ 9, 9 ], [ 1, 0 ], [ 5, 5 ] ] }"));
    insert(shellDoc("{ _id: 2, n: 2, loc: [ 2, 0 ] }"));
    TwoDNearParams params = nearParams(Point(0, 0), false);
    params.wantDistance = true;
    params.wantPoint = true;
    WorkingSet ws;
    TwoDNear stage(params, &ws);
    WorkingSetID id = WorkingSet::INVALID_ID;
    ASSERT_EQ(stage.work(&id), PlanStage::ADVANCED);
    const WorkingSetMember* first = ws.get(id);
    EXPECT_EQ(first->obj.getField("n").numberInt(), 1);
    EXPECT_EQ(static_cast<const GeoDistanceComputedData*>(first->getComputed(COMPUTED_GEO_DISTANCE))->getDist(), 1);
    const Point nearest(
        static_cast<const GeoNearPointComputedData*>(first->getComputed(COMPUTED_GEO_NEAR_POINT))->getPoint());
    EXPECT_EQ(nearest.x, 1);
    EXPECT_EQ(nearest.y, 0);
    ASSERT_EQ(stage.work(&id), PlanStage::ADVANCED);
    EXPECT_EQ(ws.get(id)->obj.getField("n").numberInt(), 2);
    // The end comes after two results, so the farther locations of the first document produced
    // nothing.
    EXPECT_EQ(stage.work(&id), PlanStage::IS_EOF);
    const std::unique_ptr<PlanStageStats> stats = stage.getStats();
    EXPECT_EQ(stats->stageType, STAGE_GEO_NEAR_2D);
    EXPECT_EQ(stats->common.advanced, 2u);
    ASSERT_NE(dynamic_cast<const TwoDNearStats*>(stats->specific.get()), nullptr);
}

TEST_F(TwoDNearTest, OfResultsAtOneDistanceTheSmallerRecordLocationsAreKept) {
    addIndex(DOC("loc" << "2d"));
    std::vector<DiskLoc> locs;
    // Every document is at distance 5 (3-4-5 triangle), which leaves the record location as the
    // only thing that can decide which three stay.
    for (int n = 1; n <= 5; ++n)
        locs.push_back(insert(shellDoc("{ _id: " + std::to_string(n) + ", n: " + std::to_string(n) + ", loc: [ 3, 4 ] }")));
    std::sort(locs.begin(), locs.end());
    TwoDNearParams params = nearParams(Point(0, 0), false);
    params.maxResults = 3;
    WorkingSet ws;
    TwoDNear stage(params, &ws);
    std::vector<DiskLoc> got;
    WorkingSetID id = WorkingSet::INVALID_ID;
    while (stage.work(&id) == PlanStage::ADVANCED)
        got.push_back(ws.get(id)->loc);
    // Sorted because the test is about which records are kept, not the order they leave in.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, std::vector<DiskLoc>(locs.begin(), locs.begin() + 3));
}

TEST_F(TwoDNearTest, NoResultsWantedOrNoIndexEndAtOnce) {
    insert(shellDoc("{ _id: 1, n: 1, loc: [ 1, 1 ] }"));
    TwoDNearParams params = nearParams(Point(0, 0), false);
    // There is no index yet, so the stage ends without an error. The last check finds the same
    // document, which shows that the empty results came from the missing index and the zero cap.
    EXPECT_TRUE(near(params).empty());
    addIndex(DOC("loc" << "2d"));
    params.maxResults = 0;
    EXPECT_TRUE(near(params).empty());
    params.maxResults = 100;
    EXPECT_EQ(near(params).size(), 1u);
}

TEST_F(TwoDNearTest, AQueryPointOutsideEarthBoundsFailsASphericalSearch) {
    // The wide index bounds make longitude 200 valid for the index, so the error can only come
    // from the earth-like bounds of a spherical search.
    addIndex(DOC("loc" << "2d"), DOC("min" << -500 << "max" << 500));
    insert(shellDoc("{ _id: 1, n: 1, loc: [ 1, 1 ] }"));
    WorkingSet ws;
    // Built outside the try block: the constructor must not throw, as the error belongs to the
    // first work.
    TwoDNear stage(nearParams(Point(200, 0), true), &ws);
    WorkingSetID id = WorkingSet::INVALID_ID;
    try {
        stage.work(&id);
        FAIL() << "no error";
    } catch (const UserException& e) {
        EXPECT_EQ(e.getCode(), 14808);
    }
}

TEST_F(TwoDNearTest, AResultWhoseRecordGoesAwayIsStillReturnedOwned) {
    addIndex(DOC("loc" << "2d"));
    insert(shellDoc("{ _id: 1, n: 1, loc: [ 1, 1 ] }"));
    const DiskLoc second = insert(shellDoc("{ _id: 2, n: 2, loc: [ 2, 2 ] }"));
    WorkingSet ws;
    TwoDNear stage(nearParams(Point(0, 0), false), &ws);
    WorkingSetID id = WorkingSet::INVALID_ID;
    ASSERT_EQ(stage.work(&id), PlanStage::ADVANCED);
    EXPECT_EQ(ws.get(id)->obj.getField("n").numberInt(), 1);
    // The first work already ran the whole search, so the second result is waiting in the stage
    // when this arrives. The record itself is not deleted; only the notice is given, and it must
    // turn the member into an owned one without losing it.
    stage.invalidate(second, INVALIDATION_DELETION);
    ASSERT_EQ(stage.work(&id), PlanStage::ADVANCED);
    EXPECT_EQ(ws.get(id)->state, WorkingSetMember::OWNED_OBJ);
    EXPECT_EQ(ws.get(id)->obj.getField("n").numberInt(), 2);
    EXPECT_EQ(stage.work(&id), PlanStage::IS_EOF);
}

}  // namespace
}  // namespace telvo
