/*
 * Checks the parser table by table: relaxed JSON text goes through fromjson or jsonArray into a
 * BSONObj, then through an is-operation, a parse operation or both, and the filled record is
 * compared with the expected numbers. Recognition and parsing are tested apart because a document
 * can be well formed and still bound no valid S2 shape, so a parse answering false is an expected
 * result here. Parsed shapes are measured with S2's own functions and, for points, also through
 * GeometryContainer. Where a later step needs an earlier one to have held, an ASSERT stops the
 * test before a parse contract is broken or a null or short result is read.
 */
#include "telvo/db/geo/geoparser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/geo/geoquery.h"
#include "telvo/db/geo/spherical_records.h"
#include "telvo/unittest/json_array.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using IsForm = bool (*)(const BSONObj&);

// One row of the recognition table. The outcome depends on the function pointer, the text and the
// expected answer; the form is only a label for the failure message, so it has to be kept in step
// with the pointer by hand.
struct RecognitionCase {
    const char* form;
    IsForm is;
    const char* json;
    bool accepted;
};

// A static member function has an ordinary function pointer type, so each of these fits IsForm
// without an object or a wrapper. The short names keep a table row on one or two lines.
constexpr IsForm kPoint = &GeometryParser::isPoint;
constexpr IsForm kLine = &GeometryParser::isLine;
constexpr IsForm kPolygon = &GeometryParser::isPolygon;
constexpr IsForm kBox = &GeometryParser::isBox;
constexpr IsForm kCap = &GeometryParser::isCap;
constexpr IsForm kMultiPoint = &GeometryParser::isMultiPoint;
constexpr IsForm kMultiLine = &GeometryParser::isMultiLine;
constexpr IsForm kMultiPolygon = &GeometryParser::isMultiPolygon;
constexpr IsForm kCollection = &GeometryParser::isGeometryCollection;

// Accepted documents stand beside near misses, so the rows fix where each limit lies. A ring may
// miss its start by 0.0000005 degrees but not by 0.000001. A line is refused when neighbouring
// positions are antipodal, as [0, 0] and [180, 0] are, or the two poles under any longitudes. A
// legacy operator counts only as the first field, while fields after it are ignored. The "$center"
// centre may be [500, 500], but the "$centerSphere" centre must be a longitude/latitude pair. CRS
// names are compared with their case.
TEST(GeometryParserTest, RecognisesTheWellFormedShapesOfEachForm) {
    const RecognitionCase cases[] = {
        {"Point", kPoint, "{type: 'Point', coordinates: [180, 90]}", true},
        {"Point", kPoint, "{type: 'Point', coordinates: [-180, -90]}", true},
        {"Point", kPoint, "{type: 'Point', coordinates: [180.0001, 0]}", false},
        {"Point", kPoint, "{type: 'Point', coordinates: [0, -90.5]}", false},
        {"Point", kPoint, "{type: 'Point', coordinates: [0, NaN]}", false},
        {"Point", kPoint, "{type: 'Point', coordinates: [1, 2, 3]}", false},
        {"Point", kPoint, "{type: 'Point', coordinates: [1, '2']}", false},
        {"Point", kPoint, "{type: 'Point', coordinates: {lng: 1, lat: 2}}", false},
        {"Point", kPoint, "{type: 'point', coordinates: [1, 2]}", false},
        {"Point", kPoint, "{type: 'Point'}", false},
        {"Point", kPoint,
         "{type: 'Point', coordinates: [1, 2], crs: {type: 'name', properties: {name: 'EPSG:4326'}}}",
         true},
        {"Point", kPoint,
         "{type: 'Point', coordinates: [1, 2], crs: {type: 'name', properties: "
         "{name: 'urn:ogc:def:crs:OGC:1.3:CRS84'}}}",
         true},
        {"Point", kPoint,
         "{type: 'Point', coordinates: [1, 2], crs: {type: 'name', properties: {name: 'epsg:4326'}}}",
         false},
        {"Point", kPoint, "{type: 'Point', coordinates: [1, 2], crs: 'EPSG:4326'}", false},
        {"Point", kPoint, "{x: 200, y: 100}", true},
        {"Point", kPoint, "{a: 1, b: 2, c: 3}", false},
        {"Point", kPoint, "{x: 1, y: '2'}", false},

        {"LineString", kLine, "{type: 'LineString', coordinates: [[0, 0]]}", false},
        {"LineString", kLine, "{type: 'LineString', coordinates: [[0, 0], [0, 0]]}", true},
        {"LineString", kLine, "{type: 'LineString', coordinates: [[0, 0], [1, 1], [2, 0]]}", true},
        {"LineString", kLine, "{type: 'LineString', coordinates: [[0, 0], [200, 0]]}", false},
        {"LineString", kLine, "{type: 'LineString', coordinates: [[0, 0], [0, 91]]}", false},
        {"LineString", kLine, "{type: 'LineString', coordinates: [[0, 0], [180, 0]]}", false},
        {"LineString", kLine, "{type: 'LineString', coordinates: [[0, 90], [10, -90]]}", false},
        {"LineString", kLine, "{type: 'LineString', coordinates: [[0, 0], [1, 1, 1]]}", false},

        {"Polygon", kPolygon, "{type: 'Polygon', coordinates: [[[0, 0], [1, 0], [0, 1], [0, 0]]]}",
         true},
        {"Polygon", kPolygon, "{type: 'Polygon', coordinates: [[[0, 0], [1, 0], [0, 0]]]}", false},
        {"Polygon", kPolygon,
         "{type: 'Polygon', coordinates: [[[0, 0], [1, 0], [0, 1], [0.0000005, 0]]]}", true},
        {"Polygon", kPolygon,
         "{type: 'Polygon', coordinates: [[[0, 0], [1, 0], [0, 1], [0.000001, 0]]]}", false},
        {"Polygon", kPolygon, "{type: 'Polygon', coordinates: [[[0, 0], [1, 0], [1, 1], [0, 1]]]}",
         false},
        {"Polygon", kPolygon,
         "{type: 'Polygon', coordinates: [[[0, 0], [181, 0], [0, 1], [0, 0]]]}", false},
        {"Polygon", kPolygon,
         "{type: 'Polygon', coordinates: [[[0, 0], [1, 0], [0, -91], [0, 0]]]}", false},
        {"Polygon", kPolygon, "{type: 'Polygon', coordinates: []}", false},
        {"Polygon", kPolygon, "{type: 'Polygon', coordinates: [[]]}", false},
        {"Polygon", kPolygon, "{type: 'Polygon', coordinates: [[0, 0], [1, 0], [0, 1], [0, 0]]}",
         false},
        {"Polygon", kPolygon, "{$polygon: [[0, 0], [1, 1]]}", false},
        {"Polygon", kPolygon, "{$polygon: [[0, 0], [1, 1], [2, 2]]}", true},
        {"Polygon", kPolygon, "{$polygon: [[0, 0], [1, 1], [2, 'x']]}", false},
        {"Polygon", kPolygon, "{a: 1, $polygon: [[0, 0], [1, 1], [2, 2]]}", false},

        {"$box", kBox, "{$box: [[0, 0], [1, 1]]}", true},
        {"$box", kBox, "{$box: {lo: {x: 0, y: 0}, hi: [1, 1]}, ignored: 1}", true},
        {"$box", kBox, "{$box: [[0, 0], [1, 1], 'ignored']}", true},
        {"$box", kBox, "{$box: [[0, 0]]}", false},
        {"$box", kBox, "{a: 1, $box: [[0, 0], [1, 1]]}", false},

        {"cap", kCap, "{$center: [[0, 0], -1]}", true},
        {"cap", kCap, "{$center: [[500, 500], 10]}", true},
        {"cap", kCap, "{$center: [[0, 0]]}", false},
        {"cap", kCap, "{$centerSphere: [[0, 0], 1]}", true},
        {"cap", kCap, "{$centerSphere: [[200, 0], 1]}", false},
        {"cap", kCap, "{$centerSphere: [[0, 0], '1']}", false},

        {"MultiPoint", kMultiPoint, "{type: 'MultiPoint', coordinates: [[0, 0], [0, 0]]}", true},
        {"MultiPoint", kMultiPoint, "{type: 'MultiPoint', coordinates: []}", false},
        {"MultiPoint", kMultiPoint, "{type: 'MultiPoint', coordinates: [[0, 0], [0, 91]]}", false},

        {"MultiLineString", kMultiLine,
         "{type: 'MultiLineString', coordinates: [[[0, 0], [1, 1]], [[2, 2], [3, 3]]]}", true},
        {"MultiLineString", kMultiLine, "{type: 'MultiLineString', coordinates: []}", false},
        {"MultiLineString", kMultiLine, "{type: 'MultiLineString', coordinates: [[[0, 0]]]}", false},
        {"MultiLineString", kMultiLine,
         "{type: 'MultiLineString', coordinates: [[[0, 0], [1, 1]], 'x']}", false},

        {"MultiPolygon", kMultiPolygon,
         "{type: 'MultiPolygon', coordinates: [[[[0, 0], [1, 0], [0, 1], [0, 0]]]]}", true},
        {"MultiPolygon", kMultiPolygon, "{type: 'MultiPolygon', coordinates: []}", false},
        {"MultiPolygon", kMultiPolygon,
         "{type: 'MultiPolygon', coordinates: [[[[0, 0], [1, 0], [0, 1]]]]}", false},

        {"GeometryCollection", kCollection,
         "{type: 'GeometryCollection', geometries: [{type: 'Point', coordinates: [0, 0]}]}", true},
        {"GeometryCollection", kCollection, "{type: 'GeometryCollection', geometries: []}", false},
        {"GeometryCollection", kCollection,
         "{type: 'GeometryCollection', geometries: [[0, 0]]}", false},
        {"GeometryCollection", kCollection,
         "{type: 'GeometryCollection', geometries: [{$box: [[0, 0], [1, 1]]}]}", false},
        {"GeometryCollection", kCollection,
         "{type: 'GeometryCollection', geometries: [{type: 'GeometryCollection', geometries: "
         "[{type: 'Point', coordinates: [0, 0]}]}]}",
         false},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong row with its form and document.
    for (const RecognitionCase& c : cases)
        EXPECT_EQ(c.is(fromjson(c.json)), c.accepted) << c.form << ": " << c.json;
}

TEST(GeometryParserTest, AnUnacceptedCrsIsRefusedWithAWarning) {
    // The name differs from an accepted one only in its case, so the point itself is fine and the
    // refusal can come only from the "crs".
    const BSONObj point = fromjson(
        "{type: 'Point', coordinates: [1, 2], crs: {type: 'name', properties: {name: 'epsg:4326'}}}");
    // The capture has to exist before isPoint runs, or the warning would be written with nothing
    // there to count it.
    unittest::LogCapture logs;
    EXPECT_FALSE(GeometryParser::isPoint(point));
    // The expected text is built from the same object that was parsed, so it does not depend on
    // how toString prints it. A count of exactly one also catches a warning given twice for one
    // document.
    EXPECT_EQ(logs.count("Invalid CRS: " + point.toString()), 1);
}

// The flag is global to the process and is read here before this test makes any S2 shape, so it
// must already be off by then. With it on, S2 would check a shape as it is constructed and abort
// on an invalid one before the parser could answer false.
TEST(GeometryParserTest, S2sOwnAbortingChecksAreOff) {
    EXPECT_FALSE(FLAGS_s2debug);
}

// Rings that pass the recognition test but bound no valid S2 polygon are a
// parse that answers false, in this process: S2 never gets to abort on them.
TEST(GeometryParserTest, BuildsOnlyValidSphericalPolygons) {
    // Each text is a whole coordinates array, shell first and holes after it. In the bow tie the
    // edges (0, 0)-(1, 1) and (1, 0)-(0, 1) cross near (0.5, 0.5). "Two distinct points" has four
    // positions, enough for recognition, but only two vertices once repeats go. The antipodal edge
    // that isLine refuses passes isPolygon and is turned down in the parse. In "one longitude both
    // ways" 180 and -180 are the same meridian, so the ring is one degree wide, not 359.
    const struct {
        const char* what;
        const char* rings;
        bool builds;
    } cases[] = {
        {"counter-clockwise square", "[[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]", true},
        {"clockwise square", "[[[0, 0], [0, 1], [1, 1], [1, 0], [0, 0]]]", true},
        {"repeated positions", "[[[0, 0], [1, 0], [1, 0], [1, 1], [0, 1], [0, 0], [0, 0]]]", true},
        {"self-intersecting bow tie", "[[[0, 0], [1, 1], [1, 0], [0, 1], [0, 0]]]", false},
        {"one point four times", "[[[0, 0], [0, 0], [0, 0], [0, 0]]]", false},
        {"two distinct points", "[[[0, 0], [1, 0], [1, 0], [0, 0]]]", false},
        {"a vertex visited twice", "[[[0, 0], [1, 0], [1, 1], [0, 0], [0, 1], [-1, 1], [0, 0]]]",
         false},
        {"antipodal adjacent vertices", "[[[0, 0], [180, 0], [90, 10], [0, 0]]]", false},
        {"pole to pole", "[[[0, 90], [0, -90], [10, 0], [0, 90]]]", false},
        {"the pole under two longitudes", "[[[0, 90], [10, 90], [20, 80], [0, 90]]]", true},
        {"around the pole", "[[[0, 80], [90, 80], [180, 80], [-90, 80], [0, 80]]]", true},
        {"across the antimeridian", "[[[170, 0], [-170, 0], [-170, 10], [170, 10], [170, 0]]]", true},
        {"one longitude both ways", "[[[180, 0], [-180, 1], [179, 1], [180, 0]]]", true},
        {"tiny", "[[[0, 0], [1e-12, 0], [0, 1e-12], [0, 0]]]", true},
        {"hole inside the shell",
         "[[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]], [[2, 2], [4, 2], [4, 4], [2, 4], [2, 2]]]",
         true},
        {"hole outside the shell",
         "[[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]], [[5, 5], [6, 5], [6, 6], [5, 6], [5, 5]]]",
         false},
        {"hole across the shell",
         "[[[0, 0], [4, 0], [4, 4], [0, 4], [0, 0]], [[2, 2], [6, 2], [6, 3], [2, 3], [2, 2]]]",
         false},
        {"overlapping holes",
         "[[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]], [[2, 2], [5, 2], [5, 5], [2, 5], [2, 2]], "
         "[[4, 4], [7, 4], [7, 7], [4, 7], [4, 4]]]",
         false},
        {"self-intersecting hole",
         "[[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]], [[2, 2], [4, 4], [4, 2], [2, 4], [2, 2]]]",
         false},
    };
    for (const auto& c : cases) {
        const BSONObj polygon =
            fromjson(std::string("{type: 'Polygon', coordinates: ") + c.rings + "}");
        // Recognition is asserted first for two reasons: the parse may be called only on an
        // accepted document, and a false from the parse then shows that the geometry, not the
        // form, was turned down.
        ASSERT_TRUE(GeometryParser::isPolygon(polygon)) << c.what;
        PolygonWithCRS out;
        EXPECT_EQ(GeometryParser::parsePolygon(polygon, out), c.builds) << c.what;
        // The polygon is looked at only for rows that build; after a false the record may be half
        // filled and its pointer must not be followed.
        if (c.builds) {
            EXPECT_EQ(out.crs, SPHERE) << c.what;
            EXPECT_TRUE(out.polygon->IsValid()) << c.what;
        }

        // The same rings come second, after a small valid triangle near (20, 20) that lies apart
        // from every ring that builds. The row alone therefore decides the answer, and a false
        // shows that a later member's failure fails the whole even after an earlier one succeeded.
        const BSONObj multi =
            fromjson(std::string("{type: 'MultiPolygon', coordinates: [[[[20, 20], [21, 20], "
                                 "[20, 21], [20, 20]]], ") +
                     c.rings + "]}");
        ASSERT_TRUE(GeometryParser::isMultiPolygon(multi)) << c.what;
        MultiPolygonWithCRS multiOut;
        EXPECT_EQ(GeometryParser::parseMultiPolygon(multi, multiOut), c.builds) << c.what;
    }
}

// The rows come in pairs: the same ring in both winding orders, with a probe point inside and one
// outside. The pairs are a plain square, a strip 20 degrees wide across the antimeridian, and a
// ring at latitude 80 around the north pole. For the strip, longitude 180 must be inside and
// longitude 0 outside, which a planar reading of 170 to -170 would get the wrong way round.
TEST(GeometryParserTest, ARingBoundsTheSmallerRegionWhateverItsWindingOrder) {
    const struct {
        const char* ring;
        double insideLng, insideLat;
        double outsideLng, outsideLat;
    } cases[] = {
        {"[[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]", 0.5, 0.5, 100, -40},
        {"[[[0, 0], [0, 1], [1, 1], [1, 0], [0, 0]]]", 0.5, 0.5, 100, -40},
        {"[[[170, 0], [-170, 0], [-170, 10], [170, 10], [170, 0]]]", 180, 5, 0, 5},
        {"[[[170, 0], [170, 10], [-170, 10], [-170, 0], [170, 0]]]", -179, 5, 0, 5},
        {"[[[0, 80], [90, 80], [180, 80], [-90, 80], [0, 80]]]", 45, 89, 45, 70},
        {"[[[0, 80], [-90, 80], [180, 80], [90, 80], [0, 80]]]", 0, 90, 0, -90},
    };
    for (const auto& c : cases) {
        PolygonWithCRS out;
        ASSERT_TRUE(GeometryParser::parsePolygon(
            fromjson(std::string("{type: 'Polygon', coordinates: ") + c.ring + "}"), out))
            << c.ring;
        // The table gives longitude first, as GeoJSON does, while S2LatLng::FromDegrees takes
        // latitude first, hence the swapped arguments. A swap left out would still pass for the
        // square's inside point (0.5, 0.5) but would make (180, 5) an invalid latitude.
        EXPECT_TRUE(out.polygon->Contains(S2LatLng::FromDegrees(c.insideLat, c.insideLng).ToPoint()))
            << c.ring;
        EXPECT_FALSE(
            out.polygon->Contains(S2LatLng::FromDegrees(c.outsideLat, c.outsideLng).ToPoint()))
            << c.ring;
        // The unit sphere has area 4 * pi, so 2 * pi is a hemisphere. A ring taken for its larger
        // region would exceed it even if the probe points happened to agree.
        EXPECT_LT(out.polygon->GetArea(), 2 * M_PI) << c.ring;
    }
}

// The upgraded flag belongs to legacy points only: a GeoJSON point is SPHERE from the start and
// leaves it false. The pair (-180, 90) lies on both limits and still counts as a valid
// longitude/latitude, whereas (200, 100) stays planar.
TEST(GeometryParserTest, ParsesPointsIntoTheirCoordinateSystem) {
    const struct {
        const char* json;
        CRS crs;
        bool upgraded;
        double x, y;
    } cases[] = {
        {"{type: 'Point', coordinates: [10, 20]}", SPHERE, false, 10, 20},
        {"{x: 10, y: 20}", FLAT, true, 10, 20},
        {"{a: -180, b: 90}", FLAT, true, -180, 90},
        {"{x: 200, y: 100}", FLAT, false, 200, 100},
    };
    for (const auto& c : cases) {
        PointWithCRS out;
        ASSERT_TRUE(GeometryParser::parsePoint(fromjson(c.json), out)) << c.json;
        EXPECT_EQ(out.crs, c.crs) << c.json;
        EXPECT_EQ(out.flatUpgradedToSphere, c.upgraded) << c.json;
        // The plane coordinates are expected for GeoJSON points too, with x the longitude and y
        // the latitude, and they are compared exactly because they are carried over without
        // conversion.
        EXPECT_EQ(out.flatPoint.x, c.x) << c.json;
        EXPECT_EQ(out.flatPoint.y, c.y) << c.json;
        if (c.crs == SPHERE || c.upgraded) {
            // The S2 point is compared by angle, not by equality, since the way from degrees to a
            // unit vector involves rounding. The expected point takes y first because y is the
            // latitude.
            EXPECT_LT(S1Angle(toS2Point(out.point), S2LatLng::FromDegrees(c.y, c.x).ToPoint()).degrees(),
                      1e-9)
                << c.json;
            // The region of a spherical point is the leaf cell around it.
            GeometryContainer container;
            ASSERT_TRUE(container.parseFrom(fromjson(c.json))) << c.json;
            ASSERT_TRUE(container.hasS2Region()) << c.json;
            // The region comes back as a base type, so the cast yields null if the container chose
            // some other kind of region; the assertion below has to stand before the cell is used.
            const auto* cell = dynamic_cast<const S2Cell*>(&container.getRegion());
            ASSERT_NE(cell, nullptr) << c.json;
            EXPECT_TRUE(cell->is_leaf()) << c.json;
            EXPECT_TRUE(cell->Contains(toS2Point(out.point))) << c.json;
        } else {
            // A default S2Point is the zero vector, which lies nowhere on the unit sphere, so
            // equality with it shows that no S2 form was filled in for a purely planar point.
            EXPECT_EQ(toS2Point(out.point), S2Point()) << c.json;
        }
    }
}

// The distance starts at -1, a value the first document does not hold, so reading 3 proves it was
// written.
TEST(GeometryParserTest, ReadsALegacyPointWithADistance) {
    PointWithCRS out;
    double distance = -1;
    const BSONObj withDistance = unittest::jsonArray("[1, 2, 3]");
    // Three numbers are not a legacy point, so this form and the plain legacy point do not overlap
    // and a document can match only one of them.
    EXPECT_FALSE(GeometryParser::isPoint(withDistance));
    ASSERT_TRUE(GeometryParser::parseLegacyPointAndDistance(withDistance, out, distance));
    EXPECT_EQ(out.crs, FLAT);
    EXPECT_TRUE(out.flatUpgradedToSphere);
    EXPECT_EQ(out.flatPoint.x, 1);
    EXPECT_EQ(out.flatPoint.y, 2);
    EXPECT_EQ(distance, 3);

    // A negative distance is handed on as it stands; judging it is left to the caller. Only the
    // distance is checked, as the record was already filled by the call above.
    ASSERT_TRUE(GeometryParser::parseLegacyPointAndDistance(fromjson("{x: 500, y: 0, d: -4}"), out,
                                                            distance));
    EXPECT_EQ(distance, -4);

    // The refused arrays have too few numbers, a string in place of the distance, one number too
    // many, and nothing at all. In three of them the first element is 1, so a coordinate written
    // before the whole array was checked would show up as x = 1 instead of 0.
    for (const char* refused : {"[1, 2]", "[1, 2, '3']", "[1, 2, 3, 4]", "[]"}) {
        PointWithCRS untouched;
        double unchanged = 7;
        EXPECT_FALSE(GeometryParser::parseLegacyPointAndDistance(unittest::jsonArray(refused),
                                                                 untouched, unchanged))
            << refused;
        EXPECT_EQ(unchanged, 7) << refused;
        EXPECT_EQ(untouched.flatPoint.x, 0) << refused;
    }
}

TEST(GeometryParserTest, ParsesLinesWithoutTheirRepeatedPositions) {
    LineWithCRS line;
    ASSERT_TRUE(GeometryParser::parseLine(
        fromjson("{type: 'LineString', coordinates: [[0, 0], [0, 0], [1, 1], [0, 0]]}"), line));
    EXPECT_EQ(line.crs, SPHERE);
    // Four positions give three vertices: the second [0, 0] repeats its neighbour and goes, while
    // the last one follows [1, 1] and stays. Only neighbours are compared, so a line may return to
    // an earlier position.
    EXPECT_EQ(line.line.num_vertices(), 3);

    LineWithCRS single;
    ASSERT_TRUE(GeometryParser::parseLine(
        fromjson("{type: 'LineString', coordinates: [[0, 0], [0, 0]]}"), single));
    // Recognition counts positions before repeats are dropped, so two equal positions are accepted
    // and leave a polyline of one vertex. Code that uses a parsed line cannot count on having an
    // edge.
    EXPECT_EQ(single.line.num_vertices(), 1);

    // Each line of a MultiLineString is a valid polyline too.
    MultiLineWithCRS multi;
    ASSERT_TRUE(GeometryParser::parseMultiLine(
        fromjson("{type: 'MultiLineString', coordinates: [[[0, 0], [0, 0], [1, 1]], [[2, 2], [3, 3]]]}"),
        multi));
    ASSERT_EQ(multi.lines.size(), 2u);
    EXPECT_EQ(multi.lines[0]->num_vertices(), 2);
    // S2 calls a polyline with equal adjacent vertices invalid, so this holds only because the
    // repeated [0, 0] was dropped.
    EXPECT_TRUE(multi.lines[0]->IsValid());
    EXPECT_EQ(multi.lines[1]->num_vertices(), 2);
}

// Legacy shapes are neither put in order nor corrected. The box keeps lo at (10, 10) and hi at (0,
// 0), so a reader of the record cannot assume lo <= hi; three collinear points pass as a polygon,
// with no closing point added; and a "$center" radius of -1 is kept.
TEST(GeometryParserTest, ParsesTheLegacyShapesAsWritten) {
    BoxWithCRS box;
    ASSERT_TRUE(GeometryParser::parseBox(fromjson("{$box: [[10, 10], [0, 0]]}"), box));
    EXPECT_EQ(box.crs, FLAT);
    EXPECT_EQ(box.box.lo.x, 10);
    EXPECT_EQ(box.box.lo.y, 10);
    EXPECT_EQ(box.box.hi.x, 0);
    EXPECT_EQ(box.box.hi.y, 0);

    PolygonWithCRS polygon;
    ASSERT_TRUE(GeometryParser::parsePolygon(fromjson("{$polygon: [[0, 0], [1, 1], [2, 2]]}"),
                                             polygon));
    EXPECT_EQ(polygon.crs, FLAT);
    ASSERT_EQ(polygon.flatPolygon.size(), 3);
    EXPECT_EQ(polygon.flatPolygon.points()[2].x, 2);

    CapWithCRS center;
    ASSERT_TRUE(GeometryParser::parseCap(fromjson("{$center: [[1, 2], -1]}"), center));
    EXPECT_EQ(center.crs, FLAT);
    EXPECT_EQ(center.circle.radius, -1);
    EXPECT_EQ(center.circle.center.x, 1);
    EXPECT_EQ(center.circle.center.y, 2);

    CapWithCRS sphere;
    ASSERT_TRUE(GeometryParser::parseCap(fromjson("{$centerSphere: [[10, 20], 0.5]}"), sphere));
    EXPECT_EQ(sphere.crs, SPHERE);
    // The circle keeps the centre in degrees and the radius in radians exactly as given, next to
    // the cap built from them.
    EXPECT_EQ(sphere.circle.radius, 0.5);
    EXPECT_EQ(sphere.circle.center.x, 10);
    // The cap stores its radius as a squared chord length, for 0.5 radians 4 * sin(0.25)^2, about
    // 0.2448, so turning it back into an angle may be off in the last digits and needs a
    // tolerance.
    EXPECT_NEAR(sphere.cap->GetRadius().radians(), 0.5, 1e-12);
    EXPECT_LT(S1Angle(sphere.cap->center(), S2LatLng::FromDegrees(20, 10).ToPoint()).degrees(),
              1e-9);
}

// No cap has a negative or undefined angle: such a $centerSphere is
// recognised but does not parse.
TEST(GeometryParserTest, RefusesASphericalCapWithoutAnAngle) {
    // isCap asks only that the radius is a number, and both -0.1 and NaN are, so the refusal has
    // to come from parseCap.
    for (const char* json : {"{$centerSphere: [[0, 0], -0.1]}", "{$centerSphere: [[0, 0], NaN]}"}) {
        ASSERT_TRUE(GeometryParser::isCap(fromjson(json))) << json;
        CapWithCRS out;
        EXPECT_FALSE(GeometryParser::parseCap(fromjson(json), out)) << json;
    }
    // An infinite radius is no error: S2 limits a cap's angle to pi, which already reaches the
    // antipode of the centre, so the result is the full sphere.
    CapWithCRS whole;
    ASSERT_TRUE(GeometryParser::parseCap(fromjson("{$centerSphere: [[0, 0], Infinity]}"), whole));
    EXPECT_TRUE(whole.cap->is_full());
}

// Points and cells are parallel lists: the entry at one index in both comes from the same
// position, so dropping a duplicate from one alone would break the pairing. Unlike a line, a
// MultiPoint keeps equal neighbours.
TEST(GeometryParserTest, ParsesMultiPointsWithTheirDuplicates) {
    MultiPointWithCRS out;
    ASSERT_TRUE(GeometryParser::parseMultiPoint(
        fromjson("{type: 'MultiPoint', coordinates: [[0, 0], [0, 0], [5, 5]]}"), out));
    ASSERT_EQ(out.points.size(), 3u);
    ASSERT_EQ(out.cells.size(), 3u);
    EXPECT_EQ(out.points[0], out.points[1]);
    EXPECT_TRUE(out.cells[2].Contains(out.points[2]));
}

TEST(GeometryParserTest, SortsCollectionMembersIntoTheirLists) {
    const BSONObj collection = fromjson(
        "{type: 'GeometryCollection', geometries: ["
        "{type: 'Point', coordinates: [0, 0]},"
        "{type: 'LineString', coordinates: [[0, 0], [1, 1]]},"
        "{type: 'Polygon', coordinates: [[[0, 0], [1, 0], [0, 1], [0, 0]]]},"
        "{type: 'MultiPoint', coordinates: [[0, 0]]},"
        "{type: 'MultiPolygon', coordinates: [[[[0, 0], [1, 0], [0, 1], [0, 0]]]]},"
        "{type: 'MultiLineString', coordinates: [[[0, 0], [1, 1]]]},"
        "{type: 'Point', coordinates: [2, 2]}]}");
    ASSERT_TRUE(GeometryParser::isGeometryCollection(collection));
    GeometryCollection out;
    ASSERT_TRUE(GeometryParser::parseGeometryCollection(collection, out));
    ASSERT_EQ(out.points.size(), 2u);
    // Members keep their document order within a list: the point at (2, 2) is the seventh member
    // but the second point, so it lands at index 1.
    EXPECT_EQ(out.points[1].flatPoint.x, 2);
    EXPECT_EQ(out.points[1].crs, SPHERE);
    EXPECT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.polygons.size(), 1u);
    EXPECT_EQ(out.multiPoints.size(), 1u);
    EXPECT_EQ(out.multiPolygons.size(), 1u);
    EXPECT_EQ(out.multiLines.size(), 1u);

    // The polygon is a bow tie, well formed but crossing itself, so the collection is recognised
    // and fails only in the parse, after its first member has already been read. What the record
    // then holds is deliberately not checked.
    const BSONObj withBadPolygon = fromjson(
        "{type: 'GeometryCollection', geometries: ["
        "{type: 'Point', coordinates: [0, 0]},"
        "{type: 'Polygon', coordinates: [[[0, 0], [1, 1], [1, 0], [0, 1], [0, 0]]]}]}");
    ASSERT_TRUE(GeometryParser::isGeometryCollection(withBadPolygon));
    GeometryCollection failed;
    EXPECT_FALSE(GeometryParser::parseGeometryCollection(withBadPolygon, failed));
}

// The document is a proper "$box", so it is the wrong form for parseCap rather than a malformed
// one. The expected text is the source of the failing check, so renaming that predicate or its
// argument in the parser means changing it here as well.
TEST(GeometryParserTest, AParseOutsideItsRecognisedFormFailsVerify) {
    CapWithCRS cap;
    EXPECT_TRUE(unittest::failsVerify(
        [&] { GeometryParser::parseCap(fromjson("{$box: [[0, 0], [1, 1]]}"), cap); },
        "isLegacyCenterSphere(obj)"));
}

}  // namespace
}  // namespace telvo
