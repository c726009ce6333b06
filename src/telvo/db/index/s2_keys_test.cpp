#include "telvo/db/index/s2_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

S2Point keyPointAt(double longitude, double latitude) {
    return S2LatLng::FromDegrees(latitude, longitude).ToPoint();
}

// The cell of `level` that holds the point.
S2CellId cellAt(double longitude, double latitude, int level) {
    return S2CellId(keyPointAt(longitude, latitude)).parent(level);
}

// The cell reached from a face through the child positions, in order.
S2CellId cellOf(int face, const std::vector<int>& positions) {
    S2CellId cell = S2CellId::FromFace(face);
    for (int position : positions)
        cell = cell.child(position);
    return cell;
}

TEST(S2KeyUtilTest, CellTextIsTheFaceTheLetterFAndOneDigitPerLevel) {
    struct Case {
        S2CellId cell;
        const char* text;
    };
    const Case cases[] = {
        {S2CellId::FromFace(3), "3f"},
        {cellOf(3, {2, 1}), "3f21"},
        {cellOf(5, {0, 3, 3, 1}), "5f0331"},
        // Longitude 0, latitude 0 is the unit vector (1, 0, 0): face 0 at
        // u = v = 0, so s = t = 1/2 and i = j = 2^29. At level 1 both top
        // bits are set, the Hilbert position of (1, 1) in the face's
        // starting orientation is 2 and keeps the orientation; every lower
        // bit is 0, position 0 at each level (the orientation flips but
        // (0, 0) stays position 0).
        {cellAt(0, 0, 14), "0f20000000000000"},
        {cellAt(0, 0, 30), "0f200000000000000000000000000000"},
        {S2CellId::None(), "Invalid: 0000000000000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S2KeyUtil::cellIdText(c.cell), c.text) << c.cell.id();
}

TEST(S2KeyUtilTest, CellTextOfAnyCellIsAPrefixOfItsDescendantsAndAgreesWithTheCellId) {
    const double points[][2] = {{1, 2}, {-73.97, 40.77}, {179.99, -0.5}, {-180, 89.9}, {12.5, -89.99}, {100, 30}};
    for (const auto& p : points) {
        const S2CellId leaf(keyPointAt(p[0], p[1]));
        const std::string leafText = S2KeyUtil::cellIdText(leaf);
        EXPECT_EQ(leafText.size(), 32u);
        for (int level = 0; level <= 30; ++level) {
            const S2CellId cell = leaf.parent(level);
            const std::string text = S2KeyUtil::cellIdText(cell);
            ASSERT_EQ(text.size(), static_cast<size_t>(2 + level));
            EXPECT_EQ(leafText.compare(0, text.size(), text), 0) << text << " of " << leafText;
            // S2 writes the same digits with "/" where the stored form has "f".
            std::string s2Form = cell.ToString();
            s2Form[1] = 'f';
            EXPECT_EQ(text, s2Form);
        }
    }
}

TEST(S2KeyUtilTest, ClosestLevelIsTheFirstWhoseAverageEdgeIsAtMostRootTwoTimesTheAngle) {
    struct Case {
        double radians;
        int level;
    };
    const Case cases[] = {
        {500 / kRadiusOfEarthInMeters, 14},
        {100 * 1000.0 / kRadiusOfEarthInMeters, 7},
        {10, 0},
        {1e-30, 30},
        {0, 30},
        {-1, 30},
        {std::nan(""), 30},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S2KeyUtil::closestLevel(c.radians), c.level) << c.radians;
}

TEST(S2KeyUtilTest, CoverLimitsForAnAreaFollowItsEdgeAndStopAtTheCoarsestLevel) {
    struct Case {
        double area;
        int coarsest;
        int minLevel;
        int maxLevel;
    };
    const Case cases[] = {
        // A tiny area would take level 30 + 2: the coarsest level caps it.
        {1e-20, 7, 7, 11},
        {1e-20, 28, 28, 30},
        // The whole sphere: sqrt(4 pi) radians is closest to level 0, + 2.
        {4 * M_PI, 7, 2, 6},
        {0, 3, 3, 7},
    };
    for (const Case& c : cases) {
        S2RegionCoverer coverer;
        S2KeyUtil::setCoverLimitsForArea(c.area, &coverer, c.coarsest);
        EXPECT_EQ(coverer.options().min_level(), c.minLevel) << c.area;
        EXPECT_EQ(coverer.options().max_level(), c.maxLevel) << c.area;
    }
}

TEST(S2KeyUtilTest, CoverAsQueryMatchesTheCellsByPrefixAndTheirCoarserAncestorsExactly) {
    const S2CellId level2 = cellOf(1, {2, 3});
    const S2CellId level3 = level2.child(0);
    ASSERT_EQ(S2KeyUtil::cellIdText(level3), "1f230");

    struct Case {
        int coarsest;
        std::vector<std::string> regexes;
        std::set<std::string> exact;
    };
    const Case cases[] = {
        // The face cell 1f (level 0) is below the coarsest level 1.
        {1, {"^1f23", "^1f230"}, {"1f2", "1f23"}},
        {0, {"^1f23", "^1f230"}, {"1f", "1f2", "1f23"}},
        // No cell is finer than level 3: regular expressions only.
        {3, {"^1f23", "^1f230"}, {}},
    };
    for (const Case& c : cases) {
        const BSONObj query = S2KeyUtil::coverAsQuery({level2, level3}, "loc", c.coarsest);
        ASSERT_EQ(query.nFields(), 1) << query.toString();
        const BSONObj condition = query.getField("loc").Obj();
        ASSERT_EQ(condition.nFields(), 1) << query.toString();
        const BSONObj in = condition.getField("$in").Obj();
        EXPECT_EQ(condition.getField("$in").type(), Array);

        std::vector<std::string> regexes;
        std::set<std::string> exact;
        int position = 0;
        BSONObjIterator it(in);
        while (it.hasMore()) {
            const BSONElement e = it.next();
            EXPECT_EQ(std::string(e.fieldName()), std::to_string(position++));
            if (e.type() == RegEx) {
                EXPECT_TRUE(exact.empty()) << "a regular expression after the strings: " << query.toString();
                EXPECT_EQ(std::string(e.regexFlags()), "");
                regexes.push_back(e.regex());
            } else {
                ASSERT_EQ(e.type(), String) << query.toString();
                EXPECT_TRUE(exact.insert(e.str()).second) << "twice: " << e.str();
            }
        }
        EXPECT_EQ(regexes, c.regexes) << query.toString();
        EXPECT_EQ(exact, c.exact) << query.toString();
    }
}

TEST(S2KeyUtilTest, DistanceToAGeometryIsTheShortestOnTheEarthInMeters) {
    const double oneDegree = M_PI / 180 * kRadiusOfEarthInMeters;
    struct Case {
        const char* geometry;
        double meters;
    };
    const Case cases[] = {
        {"{ type: 'Point', coordinates: [ 0, 0 ] }", 0},
        {"{ type: 'Point', coordinates: [ 1, 0 ] }", oneDegree},
        {"{ x: 0, y: 3 }", 3 * oneDegree},
        // Along a meridian: the nearest point is on the equator.
        {"{ type: 'LineString', coordinates: [ [ 2, -5 ], [ 2, 5 ] ] }", 2 * oneDegree},
        // Inside a polygon the distance is 0; outside it is to the nearest edge.
        {"{ type: 'Polygon', coordinates: [ [ [ -1, -1 ], [ 1, -1 ], [ 1, 1 ], [ -1, 1 ], [ -1, -1 ] ] ] }", 0},
        {"{ type: 'Polygon', coordinates: [ [ [ 2, -1 ], [ 4, -1 ], [ 4, 1 ], [ 2, 1 ], [ 2, -1 ] ] ] }", 2 * oneDegree},
        {"{ type: 'MultiPoint', coordinates: [ [ 0, 5 ], [ 4, 0 ], [ 0, -7 ] ] }", 4 * oneDegree},
        {"{ type: 'MultiLineString', coordinates: [ [ [ 9, -1 ], [ 9, 1 ] ], [ [ 6, -1 ], [ 6, 1 ] ] ] }",
         6 * oneDegree},
        {"{ type: 'MultiPolygon', coordinates: [ [ [ [ 2, -1 ], [ 4, -1 ], [ 4, 1 ], [ 2, 1 ], [ 2, -1 ] ] ] ] }",
         2 * oneDegree},
        // The minimum over the collection's point and its multi-point's points.
        {"{ type: 'GeometryCollection', geometries: [ { type: 'Point', coordinates: [ 0, 5 ] }, "
         "{ type: 'MultiPoint', coordinates: [ [ 3, 0 ], [ 8, 0 ] ] } ] }",
         3 * oneDegree},
    };
    for (const Case& c : cases) {
        double meters = -1;
        ASSERT_TRUE(S2KeyUtil::distanceTo(keyPointAt(0, 0), shellDoc(c.geometry), &meters)) << c.geometry;
        EXPECT_NEAR(meters, c.meters, 1e-3) << c.geometry;
    }
}

TEST(S2KeyUtilTest, DistanceToAnythingButASphericalGeometryIsRefused) {
    const char* const refused[] = {
        "{ foo: 1 }",
        "{ type: 'Point', coordinates: [ 0 ] }",
        // Legacy shapes and pairs that are no longitude/latitude have no
        // place on the sphere.
        "{ x: 200, y: 0 }",
        "{ $polygon: [ [ 0, 0 ], [ 0, 1 ], [ 1, 1 ] ] }",
        "{ $box: [ [ 0, 0 ], [ 1, 1 ] ] }",
        // A self-intersecting ring does not parse.
        "{ type: 'Polygon', coordinates: [ [ [ 0, 0 ], [ 2, 2 ], [ 2, 0 ], [ 0, 2 ], [ 0, 0 ] ] ] }",
    };
    for (const char* geometry : refused) {
        double meters = -1;
        EXPECT_FALSE(S2KeyUtil::distanceTo(keyPointAt(0, 0), shellDoc(geometry), &meters)) << geometry;
        EXPECT_EQ(meters, -1) << geometry;
    }
}

}  // namespace
}  // namespace telvo
