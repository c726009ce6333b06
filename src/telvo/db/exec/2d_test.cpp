/*
 * Compares the 2d index stage with a brute-force oracle: a shape is run over the loaded points,
 * and the numbers of the documents returned must equal those whose points satisfy a geometric
 * predicate. The helpers build the query as BSON and parse it, TwoDTest::within runs it through a
 * bare stage, and runQuery takes query text instead. The later tests cover documents with several
 * points, a filter, the sequence of stage states and invalidation during a yield.
 */
#include "telvo/db/exec/2d.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/shell_document.h"
#include "telvo/db/runner/2d_test_support.h"
#include "telvo/db/matcher/expression_parser.h"

namespace telvo {
namespace {

using unittest::shellDoc;
using unittest::TwoDStageTest;

// Appends [x, y].
void appendPair(BSONArrayBuilder& array, Point p) {
    BSONArrayBuilder pair;
    pair.append(p.x);
    pair.append(p.y);
    array.appendArray(pair.obj());
}

// The parsed {$within: {<op>: <shape>}} of a legacy shape.
GeoQuery withinQuery(const char* op, const BSONObj& shape) {
    BSONObjBuilder within;
    within.appendArray(op, shape);
    BSONObjBuilder query;
    query.append("$within", within.obj());
    GeoQuery gq("loc");
    // EXPECT and not ASSERT, because the fatal macros return without a value and so cannot stand
    // in a function that returns one.
    EXPECT_TRUE(gq.parseFrom(query.obj()));
    return gq;
}

// The corners are written in the order given, not sorted, so that reversed boxes reach the stage
// as such.
GeoQuery boxShape(Point lo, Point hi) {
    BSONArrayBuilder corners;
    appendPair(corners, lo);
    appendPair(corners, hi);
    return withinQuery("$box", corners.obj());
}

// The radius goes in unconverted: coordinate units for $center, radians for $centerSphere.
GeoQuery circleShape(Point center, double radius, CRS crs) {
    BSONArrayBuilder circle;
    appendPair(circle, center);
    circle.append(radius);
    return withinQuery(crs == SPHERE ? "$centerSphere" : "$center", circle.obj());
}

GeoQuery polygonShape(const std::vector<Point>& vertices) {
    BSONArrayBuilder points;
    for (Point p : vertices)
        appendPair(points, p);
    return withinQuery("$polygon", points.obj());
}

class TwoDTest : public TwoDStageTest {
protected:
    // The filter is kept as a bare pointer, so it must outlive the stage built from these
    // parameters.
    static TwoDParams paramsFor(const GeoQuery& gq, const MatchExpression* filter = nullptr) {
        TwoDParams params;
        params.gq = gq;
        params.filter = filter;
        params.indexKeyPattern = DOC("loc" << "2d");
        params.ns = kNs;
        return params;
    }

    std::vector<BSONObj> within(const GeoQuery& gq, const MatchExpression* filter = nullptr) {
        const TwoDParams params = paramsFor(gq, filter);
        // Declared before the stage, which keeps a pointer to it, so that it is destroyed after
        // the stage.
        WorkingSet ws;
        TwoD stage(params, &ws);
        return drain(&stage, &ws);
    }
};

TEST_F(TwoDTest, BoxesReturnExactlyThePointsInside) {
    loadPoints();
    struct Case {
        Point lo, hi;
    };
    const Case cases[] = {
        {{-10, -10}, {10, 10}},
        {{10, 20}, {15, 24}},  // corners and edges on points
        {{15, 24}, {10, 20}},  // reversed corners: no point, as the matcher finds
        {{10, 24}, {15, 20}},  // reversed on one axis
        {{-200, 80}, {-100, 100}},  // beyond the index's range: clamped
        {{170, -10}, {180, 10}},  // the index's edge
        {{-180, -90}, {180, 90}},  // everything
        {{0.1, 0.1}, {0.2, 0.2}},  // nothing
    };
    for (const Case& c : cases) {
        const Box box(c.lo, c.hi);
        const std::vector<int> got = numbersOf(within(boxShape(c.lo, c.hi)));
        // The oracle uses the box as given, not clamped, so the case that starts at x -200 must
        // still return its points within the index's range, and the reversed boxes must return
        // none.
        EXPECT_EQ(sorted(got), oracle([&](Point p) { return box.inside(p); })) << box.toString();
        EXPECT_EQ(sorted(got).size(), got.size());
    }
}

TEST_F(TwoDTest, FlatCirclesIncludePointsExactlyAtTheRadius) {
    loadPoints();
    struct Case {
        Point center;
        double radius;
    };
    const Case cases[] = {{{10, 20}, 5}, {{0, 0}, 30}, {{-170, 80}, 25}, {{10, 20}, 0}, {{100, -40}, 0.3}};
    for (const Case& c : cases) {
        const std::vector<int> got = numbersOf(within(circleShape(c.center, c.radius, FLAT)));
        const std::vector<int> expected = oracle([&](Point p) {
            const double dx = p.x - c.center.x;
            const double dy = p.y - c.center.y;
            // Squares are compared so that no square root rounds a point at the radius away: (13,
            // 24) is 3 and 4 from (10, 20), and 9 + 16 equals 5 * 5.
            return dx * dx + dy * dy <= c.radius * c.radius;
        });
        EXPECT_EQ(sorted(got), expected) << c.center.toString() << " r " << c.radius;
        EXPECT_EQ(sorted(got).size(), got.size());
    }
    // (13, 24), (15, 20) and (10, 15) lie exactly 5 from (10, 20).
    const std::vector<int> onCircle = numbersOf(within(circleShape(Point(10, 20), 5, FLAT)));
    // The fixed points are numbered after the random ones; offsets 9 to 11 are the three named
    // above, and a missing one is reported by its number.
    for (int n = kRandomPoints + 9; n <= kRandomPoints + 11; ++n)
        EXPECT_NE(std::find(onCircle.begin(), onCircle.end(), n), onCircle.end()) << n;
}

TEST_F(TwoDTest, SphericalCirclesMatchTheGreatCircleDistance) {
    loadPoints();
    struct Case {
        Point center;
        double radius;  // radians
    };
    // Computed by the function that the stage's exact test uses, on the same two points, so the
    // distance equals the radius and has to pass the <= there.
    const double toEdge = sphereDistanceDegrees(Point(10, 20), Point(13, 24));
    // 0.1 radians is about 5.73 degrees, so the circle at latitude 88 passes the pole and needs a
    // search of all longitudes. The one at (179.5, -3) reaches to about longitude 182.4, so it is
    // searched a second time with a shift of -360.
    const Case cases[] = {
        {{10, 20}, toEdge},  // (13, 24) lies exactly at the radius
        {{0, 0}, 0.5},
        {{30, 88}, 0.1},  // around the north pole
        {{-100, -85}, 0.2},  // around the south pole
        {{0, 90}, 0.05},  // at the pole
        {{45, 80}, 0.1},
        {{179.5, -3}, 0.05},  // across the antimeridian
        {{-179.9, 8}, 0.1},
    };
    for (const Case& c : cases) {
        const std::vector<int> got = numbersOf(within(circleShape(c.center, c.radius, SPHERE)));
        EXPECT_EQ(sorted(got), oracle([&](Point p) { return sphereDistanceDegrees(c.center, p) <= c.radius; }))
            << c.center.toString() << " r " << c.radius;
        EXPECT_EQ(sorted(got).size(), got.size());
    }
    const std::vector<int> atRadius = numbersOf(within(circleShape(Point(10, 20), toEdge, SPHERE)));
    EXPECT_NE(std::find(atRadius.begin(), atRadius.end(), kRandomPoints + 9), atRadius.end());
}

TEST_F(TwoDTest, PolygonsReturnExactlyThePointsInside) {
    loadPoints();
    const std::vector<std::vector<Point>> polygons = {
        {{0, 0}, {40, 0}, {40, 40}},
        {{10, 15}, {15, 20}, {13, 24}, {7, 16}},  // vertices on points
        {{-180, -90}, {180, -90}, {180, 90}, {-180, 90}},
        {{-100, -50}, {-20, -50}, {-60, 10}, {-60, -20}},  // concave
    };
    for (const std::vector<Point>& vertices : polygons) {
        const Polygon polygon(vertices);
        const std::vector<int> got = numbersOf(within(polygonShape(vertices)));
        // The stage decides through classify and the oracle through contains, so the polygon with
        // vertices on points also checks that the two agree on the boundary.
        EXPECT_EQ(sorted(got), oracle([&](Point p) { return polygon.contains(p); }));
        EXPECT_EQ(sorted(got).size(), got.size());
    }
}

// Planned and run as queries.
TEST_F(TwoDTest, WithinQueriesOfEachLegacyShapeReturnTheOraclesSet) {
    loadPoints();
    const Box box(Point(-30, -20), Point(40, 25));
    EXPECT_EQ(sorted(numbersOf(runQuery("{loc: {$within: {$box: [[-30, -20], [40, 25]]}}}"))),
              oracle([&](Point p) { return box.inside(p); }));
    // $geoWithin has to give the same kind of answer as $within.
    EXPECT_EQ(sorted(numbersOf(runQuery("{loc: {$geoWithin: {$center: [[10, 20], 5]}}}"))),
              oracle([&](Point p) { return flatDistance(Point(10, 20), p) <= 5; }));
    EXPECT_EQ(sorted(numbersOf(runQuery("{loc: {$within: {$centerSphere: [[179.5, -3], 0.05]}}}"))),
              oracle([&](Point p) { return sphereDistanceDegrees(Point(179.5, -3), p) <= 0.05; }));
    const Polygon polygon({{0, 0}, {40, 0}, {40, 40}});
    EXPECT_EQ(sorted(numbersOf(runQuery("{loc: {$within: {$polygon: [[0, 0], [40, 0], [40, 40]]}}}"))),
              oracle([&](Point p) { return polygon.contains(p); }));
}

TEST_F(TwoDTest, DocumentsWithoutIdComeBackOnceEach) {
    // Loaded without _id: repeats are recognised by record location, so the field must not be
    // needed.
    loadPoints(false);
    const std::vector<int> got = numbersOf(within(boxShape(Point(-50, -50), Point(50, 50))));
    const Box box(Point(-50, -50), Point(50, 50));
    EXPECT_EQ(sorted(got), oracle([&](Point p) { return box.inside(p); }));
    EXPECT_EQ(sorted(got).size(), got.size());
    // An empty result would equal an empty oracle, so the comparison above needs this to mean
    // anything.
    EXPECT_FALSE(got.empty());
}

TEST_F(TwoDTest, ADocumentWithSeveralPointsComesBackOnce) {
    addIndex(DOC("loc" << "2d"));
    // Document 1 has three points in the box and must still come out once. Document 2 has one
    // point outside and one inside, so the outside point must not rule it out. Document 3 has none
    // inside.
    insert(shellDoc("{ _id: 1, n: 1, loc: [ [ 1, 1 ], [ 2, 2 ], [ 3, 3 ] ] }"));
    insert(shellDoc("{ _id: 2, n: 2, loc: [ [ 50, 50 ], [ 2.5, 2.5 ] ] }"));
    insert(shellDoc("{ _id: 3, n: 3, loc: [ [ 60, 60 ], [ 70, 70 ] ] }"));
    EXPECT_EQ(sorted(numbersOf(within(boxShape(Point(0, 0), Point(5, 5))))), (std::vector<int>{1, 2}));
}

TEST_F(TwoDTest, AFilterOnAnotherFieldIsApplied) {
    loadPoints();
    // n is not part of the index key, so the filter has to read the record.
    const BSONObj query = DOC("n" << DOC("$gte" << 200));
    StatusWithMatchExpression parsed = MatchExpressionParser::parse(query);
    ASSERT_TRUE(parsed.isOK());
    std::unique_ptr<MatchExpression> filter = std::move(parsed.getValue());
    const Box box(Point(-90, -45), Point(90, 45));
    const std::vector<int> got = numbersOf(within(boxShape(box.lo, box.hi), filter.get()));
    std::vector<int> expected;
    for (int n : oracle([&](Point p) { return box.inside(p); })) {
        if (n >= 200)
            expected.push_back(n);
    }
    EXPECT_EQ(sorted(got), expected);
}

TEST_F(TwoDTest, StartsWithNeedTimeAndEndsQuietlyWithoutTheIndex) {
    insert(shellDoc("{ _id: 1, n: 1, loc: [ 1, 1 ] }"));
    const TwoDParams params = paramsFor(boxShape(Point(0, 0), Point(5, 5)));
    {
        WorkingSet ws;
        TwoD stage(params, &ws);
        WorkingSetID id = WorkingSet::INVALID_ID;
        // The index is looked up in the first work, so its absence shows there as a plain end, and
        // a further call must give the same answer.
        EXPECT_EQ(stage.work(&id), PlanStage::IS_EOF);
        EXPECT_TRUE(stage.isEOF());
        EXPECT_EQ(stage.work(&id), PlanStage::IS_EOF);
    }
    addIndex(DOC("loc" << "2d"));
    WorkingSet ws;
    TwoD stage(params, &ws);
    WorkingSetID id = WorkingSet::INVALID_ID;
    EXPECT_EQ(stage.work(&id), PlanStage::NEED_TIME);
    ASSERT_EQ(stage.work(&id), PlanStage::ADVANCED);
    EXPECT_EQ(ws.get(id)->state, WorkingSetMember::LOC_AND_UNOWNED_OBJ);
    EXPECT_EQ(stage.work(&id), PlanStage::IS_EOF);
    const std::unique_ptr<PlanStageStats> stats = stage.getStats();
    EXPECT_EQ(stats->stageType, STAGE_GEO_2D);
    // The three calls were NEED_TIME, ADVANCED and IS_EOF; isEOF and getStats do not count as
    // work.
    EXPECT_EQ(stats->common.works, 3u);
    EXPECT_EQ(stats->common.advanced, 1u);
    EXPECT_TRUE(stats->common.isEOF);
}

TEST_F(TwoDTest, AnInvalidatedResultComesBackFlaggedAndOwned) {
    addIndex(DOC("loc" << "2d"));
    std::vector<DiskLoc> locs;
    for (int n = 0; n < 3; ++n)
        locs.push_back(insert(shellDoc("{ _id: " + std::to_string(n) + ", n: " + std::to_string(n) + ", loc: [ " + std::to_string(n) + ", " + std::to_string(n) + " ] }")));
    const TwoDParams params = paramsFor(boxShape(Point(-1, -1), Point(5, 5)));
    WorkingSet ws;
    TwoD stage(params, &ws);
    WorkingSetID id = WorkingSet::INVALID_ID;
    ASSERT_EQ(stage.work(&id), PlanStage::NEED_TIME);
    ASSERT_EQ(stage.work(&id), PlanStage::ADVANCED);
    // The order of results is not assumed: the number that came out first is noted, and a record
    // not yet returned is picked from it below.
    std::vector<int> seen = {ws.get(id)->obj.getField("n").numberInt()};
    // A record the browse does not hold changes nothing.
    stage.prepareToYield();
    stage.invalidate(DiskLoc(0, 1), INVALIDATION_DELETION);
    EXPECT_TRUE(ws.getFlagged().empty());
    // One it still holds comes back through the flagged set.
    const DiskLoc held = seen[0] == 0 ? locs[1] : locs[0];
    // The notice comes between the yield and the recovery, with the scans saved. The record itself
    // is not removed here, so its document can still be read.
    stage.invalidate(held, INVALIDATION_DELETION);
    stage.recoverFromYield();
    ASSERT_EQ(ws.getFlagged().size(), 1u);
    const WorkingSetMember* flagged = ws.get(*ws.getFlagged().begin());
    EXPECT_EQ(flagged->state, WorkingSetMember::OWNED_OBJ);
    seen.push_back(flagged->obj.getField("n").numberInt());
    for (const BSONObj& doc : drain(&stage, &ws))
        seen.push_back(doc.getField("n").numberInt());
    // The first result, the flagged document and the drained rest must together make up the three
    // inserted.
    EXPECT_EQ(sorted(seen), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace telvo
