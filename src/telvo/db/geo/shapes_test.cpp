/*
 * Checks the flat shapes and the distance functions, mostly through tables of cases run in a loop
 * that prints the failing input. Expected failures come in two kinds: failsVerify is given the
 * text of the broken verify condition, and thrownException hands back a user error whose code is
 * compared. Several expectations pin exact rounding, boundary answers and message text, so a
 * rewrite that is equal only in mathematics can fail here.
 */
#include "telvo/db/geo/shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/json_array.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::failsVerify;
using unittest::jsonArray;
using unittest::thrownException;

// Every ordered comparison with this value is false, which the cases below use to check that such
// a point is never taken as inside or in range.
const double kShapeNaN = std::numeric_limits<double>::quiet_NaN();

// Lets a test write its vertices as nested braces; the first vertex need not be repeated at the
// end.
Polygon polygonOf(std::initializer_list<Point> points) {
    return Polygon(std::vector<Point>(points));
}

TEST(GeoPoint, ReadsTheFirstTwoElementsWhateverTheirNames) {
    struct Case {
        const char* json;
        double x;
        double y;
    };
    const Case cases[] = {
        {"[1, 2]", 1, 2},
        {"{lng: 3.5, lat: -4}", 3.5, -4},
        {"{a: NumberLong(7), b: 8, c: 9}", 7, 8},
        {"['text', 2]", 0, 2},
        {"[5]", 5, 0},
    };
    for (const Case& c : cases) {
        // The first character of the text picks the parser, so arrays and objects share one table.
        const Point p(c.json[0] == '[' ? jsonArray(c.json) : fromjson(c.json));
        EXPECT_EQ(c.x, p.x) << c.json;
        EXPECT_EQ(c.y, p.y) << c.json;
    }
    // The braces matter: with parentheses this would declare a function named p and construct
    // nothing.
    EXPECT_TRUE(failsVerify([] { Point p{BSONObj()}; }, "_pos <= _theend"));

    const BSONObj holder = fromjson("{loc: [1, 2], n: 5}");
    const Point fromElement(holder.getField("loc"));
    EXPECT_EQ(1, fromElement.x);
    EXPECT_EQ(2, fromElement.y);
    auto notAPair = thrownException([&] { Point p(holder.getField("n")); });
    // A fatal assertion, because the next line reads through notAPair.
    ASSERT_TRUE(notAPair);
    EXPECT_EQ(10065, notAPair->code);
}

TEST(GeoPoint, TextUsesTheShortNumberFormat) {
    EXPECT_EQ("(200,0)", Point(200, 0).toString());
    EXPECT_EQ("(-1.5,1e+20)", Point(-1.5, 1e20).toString());
    EXPECT_EQ("(0,0) -->> (1,2.5)", Box(Point(0, 0), Point(1, 2.5)).toString());
    const BSONObj corners = Box(Point(0, 0), Point(1, 2.5)).toBSON();
    EXPECT_EQ(0, corners.woCompare(fromjson("{'0': [0.0, 0.0], '1': [1.0, 2.5]}")));
    // The types are asserted on their own: a corner is an array, and whole values such as 0 are
    // still stored as doubles.
    EXPECT_EQ(Array, corners.getField("1").type());
    EXPECT_EQ(NumberDouble, corners.getField("1").Obj().getField("0").type());
}

TEST(GeoBox, InsideAndContainsIncludeTheBoundaryAndTheTolerance) {
    const Box unit(Point(0, 0), Point(1, 1));
    struct Case {
        Point p;
        double tolerance;
        bool inside;
    };
    // 0.5 is exact in binary, so 1.5 lands right on the widened side and is inside, while -0.6 +
    // 0.5 stays below 0 and is outside.
    const Case cases[] = {
        {{1, 1}, 0, true},     {{0, 0}, 0, true},      {{0.5, 0.5}, 0, true},
        {{1.5, 0.5}, 0, false}, {{1.5, 0.5}, 0.5, true}, {{-0.5, 0.5}, 0.5, true},
        {{0.5, -0.6}, 0.5, false}, {{kShapeNaN, 0.5}, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.inside, unit.inside(c.p, c.tolerance)) << c.p.toString() << " " << c.tolerance;

    // With lo at 10 and hi at 0, a value would have to be at least 10 and at most 0, so not even
    // the corners are inside.
    const Box reversed(Point(10, 10), Point(0, 0));
    for (Point p : {Point(5, 5), Point(0, 0), Point(10, 10)})
        EXPECT_FALSE(reversed.inside(p, 0)) << p.toString();

    EXPECT_TRUE(unit.contains(Box(Point(0.2, 0.2), Point(1, 1))));
    EXPECT_FALSE(unit.contains(Box(Point(0.2, 0.2), Point(1.1, 1))));
    EXPECT_TRUE(unit.contains(Box(Point(0.2, 0.2), Point(1.1, 1)), 0.1));
}

TEST(GeoBox, OnEdgeUsesTheSideLines) {
    const Box box(Point(0, 0), Point(5, 1));
    // (5, 100) is far above the box but on the line x = 5; (-50, 1.05) is within 0.1 of the line y
    // = 1.
    EXPECT_TRUE(box.onEdge(Point(5, 100), 0.1));
    EXPECT_TRUE(box.onEdge(Point(-50, 1.05), 0.1));
    EXPECT_TRUE(box.onEdge(Point(2, 0), 0));
    EXPECT_FALSE(box.onEdge(Point(2, 0.5), 0.1));
}

TEST(GeoBox, MeasuresMovesAndClamps) {
    // The corners are (1, 2) and (4, 5), hence area 3 * 3 and center (2.5, 3.5).
    Box box(1, 2, 3);
    EXPECT_EQ(1, box.lo.x);
    EXPECT_EQ(5, box.hi.y);
    EXPECT_EQ(9, box.area());
    EXPECT_EQ(2.5, box.center().x);
    EXPECT_EQ(3.5, box.center().y);

    Box wide(Point(0, 0), Point(4, 1));
    EXPECT_EQ(4, wide.longerSide());
    wide.grow(1);
    EXPECT_EQ(-1, wide.lo.x);
    EXPECT_EQ(-1, wide.lo.y);
    EXPECT_EQ(5, wide.hi.x);
    EXPECT_EQ(2, wide.hi.y);
    // hi.y stays 2 because it is already under the upper limit of 3.
    wide.clamp(0, 3);
    EXPECT_EQ(0, wide.lo.x);
    EXPECT_EQ(0, wide.lo.y);
    EXPECT_EQ(3, wide.hi.x);
    EXPECT_EQ(2, wide.hi.y);
}

TEST(GeoBox, OverlapFractionKeepsTheLegacyUpperEnds) {
    const Box box(Point(0, 0), Point(10, 10));
    struct Case {
        Box other;
        double fraction;
    };
    // The divisor is this box's area, 100. For the box from 2 to 5 the high end is 10, so 8 * 8 /
    // 100 = 0.64; for the one from -5 to 20 it is 20, so 20 * 20 / 100 = 4. The last box shares
    // just the side x = 10: an overlap of zero width.
    const Case cases[] = {
        {Box(Point(5, 5), Point(15, 15)), 0.25},
        {Box(Point(2, 2), Point(5, 5)), 0.64},
        {Box(Point(20, 20), Point(30, 30)), 0},
        {Box(Point(-5, -5), Point(20, 20)), 4},
        {Box(Point(10, 0), Point(20, 10)), 0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(c.fraction, box.overlapFraction(c.other)) << c.other.toString();

    // The overlap ends give 10 * 10, divided by an area of 0.
    EXPECT_FALSE(std::isfinite(Box(Point(0, 0), Point(0, 10)).overlapFraction(box)));

    double end = -1;
    EXPECT_TRUE(Box::overlapEnd(0, 10, 2, 5, false, end));
    EXPECT_EQ(10, end);
    EXPECT_FALSE(Box::overlapEnd(0, 1, 2, 5, true, end));
    // Still 10 from the call before, which shows that a disjoint pair leaves the result untouched.
    EXPECT_EQ(10, end);
    EXPECT_TRUE(failsVerify([&] { Box::overlapEnd(1, 0, 2, 5, true, end); }, "amin <= amax"));
    EXPECT_TRUE(failsVerify([&] { Box::overlapEnd(0, 1, 5, 2, true, end); }, "bmin <= bmax"));
    EXPECT_TRUE(failsVerify([&] { box.overlapFraction(Box(Point(10, 10), Point(0, 0))); },
                            "bmin <= bmax"));
}

TEST(GeoPolygon, ContainsCountsTheBoundaryByTheCrossingRule) {
    const Polygon square = polygonOf({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    struct Case {
        Point p;
        bool contained;
    };
    // (-1, 5) is left of both vertical sides and counts two crossings, so it is outside; (11, 5)
    // is right of both and counts none.
    const Case squareCases[] = {
        {{5, 5}, true},  {{0, 0}, true},   {{10, 0}, true}, {{10, 10}, true}, {{0, 10}, true},
        {{5, 0}, true},  {{5, 10}, true},  {{0, 5}, true},  {{10, 5}, true},  {{11, 5}, false},
        {{-1, 5}, false}, {{5, 10.5}, false}, {{kShapeNaN, 5}, false},
    };
    for (const Case& c : squareCases)
        EXPECT_EQ(c.contained, square.contains(c.p)) << c.p.toString();

    // A point on a sloped edge is inside where the polygon lies to its left.
    EXPECT_TRUE(polygonOf({{0, 0}, {10, 0}, {0, 10}}).contains(Point(5, 5)));
    // The side x = 10 counts once and the slope, met at exactly x = 5, counts again: two
    // crossings, so outside. In the triangle before, only the slope counts.
    EXPECT_FALSE(polygonOf({{0, 0}, {10, 0}, {10, 10}}).contains(Point(5, 5)));
    // The closing edge is implied.
    EXPECT_TRUE(polygonOf({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}).contains(Point(5, 5)));
}

TEST(GeoPolygon, ClassifyWithToleranceFindsTheBoundary) {
    const Polygon square = polygonOf({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    const Polygon sliver = polygonOf({{0, 0}, {100, 1}, {100, 10}, {0, 10}});
    struct Case {
        const Polygon* polygon;
        Point p;
        double tolerance;
        int result;
    };
    // (50, 0.5) on the sliver needs the left and right side test: at y = 0.6 and 0.4 the edge is
    // at x = 60 and 40, outside the box, but at x = 50.1 it is at y = 0.501, inside. The last
    // row's negative tolerance goes by the crossing count alone.
    const Case cases[] = {
        {&square, {10.3, 5}, 0.5, 0},  {&square, {5, 5}, 0.5, 1},   {&square, {20, 5}, 0.5, -1},
        {&square, {10.2, 10.2}, 0.5, 0}, {&square, {5, 0}, 0, 1},    {&square, {5, -0.4}, 0.5, 0},
        {&sliver, {50, 0.5}, 0.1, 0},  {&sliver, {50, 5}, 0.1, 1},  {&square, {5, 5}, -1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.polygon->classify(c.p, c.tolerance))
            << c.p.toString() << " tolerance " << c.tolerance;
}

TEST(GeoPolygon, CentroidAndBoundsAreCachedUntilAdd) {
    Polygon polygon = polygonOf({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    // This first call fills the cache, so the checks after add prove that the old values were
    // dropped.
    EXPECT_EQ(5, polygon.centroid().x);
    EXPECT_EQ(5, polygon.centroid().y);
    EXPECT_EQ("(0,0) -->> (10,10)", polygon.bounds().toString());

    polygon.add(Point(-10, 10));
    EXPECT_EQ(5, polygon.size());
    EXPECT_EQ("(-10,0) -->> (10,10)", polygon.bounds().toString());
    const Point moved = polygon.centroid();
    // The new vertex raises the area to 150 and moves the centroid's x to 2000 / 900, about 2.22.
    EXPECT_LT(moved.x, 5);
    // Points on one line have zero signed area, so the division is 0 / 0.
    EXPECT_TRUE(std::isnan(polygonOf({{0, 0}, {1, 1}, {2, 2}}).centroid().x));
    EXPECT_TRUE(failsVerify([] { Polygon().bounds(); }, "size() > 0"));
}

TEST(GeoDistance, FlatDistancesAreExactOnTheAxes) {
    EXPECT_EQ(5, flatDistance(Point(0, 0), Point(3, 4)));
    EXPECT_EQ(3, flatDistance(Point(1, 1), Point(1, -2)));
    // Compared exactly, since a distance along one axis involves no root.
    EXPECT_EQ(0.1, flatDistance(Point(0, 0), Point(0.1, 0)));

    struct Case {
        Point a;
        Point b;
        double radius;
        bool within;
    };
    // The radius 0.2 against 0.1 and 0.3 sits on the boundary, where 0.1 + 0.2 rounds to just
    // above 0.3. The swapped pair shows that the order of the points makes no difference.
    const Case cases[] = {
        {{0, 0}, {3, 4}, 5, true},       {{0, 0}, {3, 4}, 4.999999, false},
        {{1, 0.1}, {1, 0.3}, 0.2, true}, {{0.1, 7}, {0.3, 7}, 0.2, true},
        {{0.3, 7}, {0.1, 7}, 0.2, true}, {{0, 0}, {0, 0}, 0, true},
        {{0, 0}, {0, 1}, 0.5, false},    {{0, 0}, {kShapeNaN, 1}, 100, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.within, flatDistanceWithin(c.a, c.b, c.radius))
            << c.a.toString() << " " << c.b.toString() << " " << c.radius;
}

TEST(GeoDistance, SphereDistancesAtAntipodesPolesAndTheAntimeridian) {
    const double pi = std::numbers::pi;
    struct Case {
        Point a;
        Point b;
        double radians;
    };
    // Crossing the antimeridian from 179 to -179 is 2 degrees, pi / 90, with no special case,
    // because sine and cosine are periodic. At a pole the longitude has no effect: 0 and 123 are
    // the same place.
    const Case cases[] = {
        {{0, 0}, {180, 0}, pi},          {{0, 0}, {90, 0}, pi / 2},      {{0, 0}, {0, 0}, 0},
        {{0, 90}, {0, -90}, pi},         {{0, 90}, {123, 90}, 0},        {{0, 0}, {77, 90}, pi / 2},
        {{179, 0}, {-179, 0}, pi / 90},  {{-180, 10}, {180, 10}, 0},     {{10, 0}, {20, 0}, pi / 18},
    };
    // Near 0 and pi, acos magnifies rounding: a product short of 1 by 1.1e-16 gives an angle of
    // about 1.5e-8, so a much tighter tolerance would fail.
    for (const Case& c : cases)
        EXPECT_NEAR(c.radians, sphereDistanceDegrees(c.a, c.b), 1e-7)
            << c.a.toString() << " " << c.b.toString();

    // Exact equality holds because the product rounds to -1 and takes the branch that returns pi
    // itself.
    EXPECT_EQ(pi, sphereDistanceDegrees(Point(0, 0), Point(180, 0)));
    EXPECT_EQ(0, sphereDistanceDegrees(Point(0, 0), Point(0, 0)));
    // The dot product of a point with itself rounds to just below 1.
    EXPECT_NEAR(1.49e-8, sphereDistanceDegrees(Point(45, 45), Point(45, 45)), 1e-10);
    // A coordinate that is not a number leaves no dot product to clamp.
    EXPECT_TRUE(failsVerify([] { sphereDistanceDegrees(Point(kShapeNaN, 0), Point(0, 0)); },
                            "fabs(cross_prod)-1 < 1e-6"));
    // Exact as well: the degree version must only convert its input and then run the same
    // arithmetic.
    EXPECT_EQ(sphereDistanceRadians(Point(pi / 4, 0.2), Point(-1, -0.3)),
              sphereDistanceDegrees(Point(45, 0.2 * 180 / pi), Point(-180 / pi, -0.3 * 180 / pi)));
}

TEST(GeoDistance, EarthBoundsIncludeTheirEnds) {
    for (Point p : {Point(180, -90), Point(-180, 90), Point(0, 0)})
        EXPECT_NO_THROW(requireEarthBounds(p)) << p.toString();
    // One case for each way out: longitude too large, latitude just too low, and a value that is
    // not a number.
    for (Point p : {Point(180.5, 0), Point(0, -90.01), Point(kShapeNaN, 0), Point(200, 0)}) {
        auto e = thrownException([&] { requireEarthBounds(p); });
        ASSERT_TRUE(e) << p.toString();
        EXPECT_EQ(14808, e->code);
    }
    // Pins the whole message, including the odd spacing around the colons and the space at the
    // end.
    EXPECT_EQ("point (200,0) must be in earth-like bounds of long : [-180, 180], lat : [-90, 90] ",
              thrownException([] { requireEarthBounds(Point(200, 0)); })->message);
}

}  // namespace
}  // namespace telvo
