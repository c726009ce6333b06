/*
 * Checks the geo query classes through their public calls, with most queries and documents written
 * as JSON text. Tables of rows pair a query with a document or with the state expected after
 * parsing, and loops parse each row afresh and compare. Helpers at the top turn text into parsed
 * objects and report a failed parse with its text. Other tests look at exceptions, warnings,
 * verify failures and shared copies, and one compares $centerSphere with great-circle distances
 * computed separately.
 */
#include "telvo/db/geo/geoquery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/json_array.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using unittest::thrownException;

// A geometry written as JSON: a document, or a top-level array (a legacy
// point pair).
BSONObj geometry(const std::string& json) {
    // The first character alone decides, so an array must start with its bracket; a leading space
    // would send it to fromjson.
    return json[0] == '[' ? unittest::jsonArray(json) : fromjson(json);
}

GeometryContainer container(const std::string& json) {
    GeometryContainer parsed;
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns one. After a failed parse the caller still gets a container, and
    // the test is already marked as failed.
    EXPECT_TRUE(parsed.parseFrom(geometry(json))) << json;
    return parsed;
}

// The field name plays no part in parsing or in the predicate, so one name serves all queries made
// here.
GeoQuery query(const std::string& json) {
    GeoQuery parsed("loc");
    EXPECT_TRUE(parsed.parseFrom(fromjson(json))) << json;
    return parsed;
}

// Positions are longitude first, and the ring is closed by repeating its first corner. The sides
// at longitude 0 and 10 follow meridians, so rows can use [0, 5] and [10, 5] as points on the
// boundary.
const char* const kSquare =
    "{type: 'Polygon', coordinates: [[[0, 0], [0, 10], [10, 10], [10, 0], [0, 0]]]}";
// Lies wholly inside kSquare, 2 to 4 on both axes, so it can be both contained and met.
const char* const kSmallSquare =
    "{type: 'Polygon', coordinates: [[[2, 2], [2, 4], [4, 4], [4, 2], [2, 2]]]}";
// Shares no point with kSquare. The gap from 10 to 20 between them is where rows put points that
// belong to neither.
const char* const kFarSquare =
    "{type: 'Polygon', coordinates: [[[20, 20], [20, 30], [30, 30], [30, 20], [20, 20]]]}";

// Gives the GeoJSON form. Legacy shapes such as $box are written out in full in the rows, because
// they do not sit under $geometry.
std::string within(const std::string& geoJson) {
    return "{$geoWithin: {$geometry: " + geoJson + "}}";
}
std::string intersecting(const std::string& geoJson) {
    return "{$geoIntersects: {$geometry: " + geoJson + "}}";
}

// One row: the operator document, the document's geometry and the expected answer. The geometry
// may be a GeoJSON document, a legacy pair or a legacy shape.
struct PredicateCase {
    std::string query;
    std::string document;
    bool satisfied;
};

TEST(GeoQueryTest, QueryShapesAnswerForDocumentGeometries) {
    // Two separate squares, which let the rows tell a point in either one from a point in the gap
    // at [15, 15], and show that the points of one multi-point may lie in different squares.
    const std::string multiPolygon = "{type: 'MultiPolygon', coordinates: [[[[0, 0], [0, 10], [10, 10], [10, 0], "
                                     "[0, 0]]], [[[20, 20], [20, 30], [30, 30], [30, 20], [20, 20]]]]}";
    // Mixes a lone point with an area. The point at [50, 50] meets the collection, but it is not
    // within it, as only the polygon member can contain anything.
    const std::string collection = "{type: 'GeometryCollection', geometries: [{type: 'Point', coordinates: "
                                   "[50, 50]}, " +
        std::string(kSquare) + "]}";
    // Some numbers behind the rows: in the triangle the long side is x + y = 10, so [5, 5] is on
    // it and [6, 6] is out. A radius of 0.1 radians is about 5.73 degrees, so [5, 0] is in the cap
    // round [0, 0] and [6, 0] is out; round the pole, latitude 85 is 5 degrees away and in. Round
    // [180, 0] the point at longitude -178 is little more than 2 degrees off, though the
    // longitudes differ by 358.
    const PredicateCase cases[] = {
        // Legacy box: bounds inclusive, points only.
        {"{$within: {$box: [[0, 0], [10, 10]]}}", "[10, 10]", true},
        {"{$within: {$box: [[0, 0], [10, 10]]}}", "[5, 5]", true},
        {"{$within: {$box: [[0, 0], [10, 10]]}}", "{x: 5, y: 5}", true},
        {"{$within: {$box: [[0, 0], [10, 10]]}}", "[11, 5]", false},
        {"{$within: {$box: [[0, 0], [10, 10]]}}", "{type: 'LineString', coordinates: [[1, 1], [2, 2]]}", false},
        {"{$within: {$box: [[0, 0], [10, 10]]}}", kSmallSquare, false},
        // Legacy polygon: its boundary counts.
        {"{$within: {$polygon: [[0, 0], [0, 10], [10, 0]]}}", "[0, 0]", true},
        {"{$within: {$polygon: [[0, 0], [0, 10], [10, 0]]}}", "[0, 5]", true},
        {"{$within: {$polygon: [[0, 0], [0, 10], [10, 0]]}}", "[5, 0]", true},
        {"{$within: {$polygon: [[0, 0], [0, 10], [10, 0]]}}", "[5, 5]", true},
        {"{$within: {$polygon: [[0, 0], [0, 10], [10, 0]]}}", "[6, 6]", false},
        {"{$within: {$polygon: [[0, 0], [0, 10], [10, 0]]}}", "{type: 'Point', coordinates: [1, 1]}", true},
        // Legacy circle: the radius counts.
        {"{$within: {$center: [[0, 0], 5]}}", "[3, 4]", true},
        {"{$within: {$center: [[0, 0], 5]}}", "[3, 4.0001]", false},
        {"{$within: {$center: [[0, 0], 5]}}", "{type: 'LineString', coordinates: [[1, 1], [2, 2]]}", false},
        // Legacy spherical cap, radius in radians.
        {"{$within: {$centerSphere: [[0, 0], 0.1]}}", "[5, 0]", true},
        {"{$within: {$centerSphere: [[0, 0], 0.1]}}", "[6, 0]", false},
        {"{$within: {$centerSphere: [[0, 0], 0.1]}}", "{type: 'Point', coordinates: [0, 5]}", true},
        {"{$within: {$centerSphere: [[0, 0], 0.1]}}", "[500, 0]", false},
        {"{$within: {$centerSphere: [[0, 0], 0.1]}}", "{type: 'LineString', coordinates: [[0, 0], [1, 1]]}",
         false},
        // GeoJSON polygon: points on edges and vertices count.
        {within(kSquare), "{type: 'Point', coordinates: [5, 5]}", true},
        {within(kSquare), "{type: 'Point', coordinates: [0, 0]}", true},
        {within(kSquare), "{type: 'Point', coordinates: [0, 5]}", true},
        {within(kSquare), "[5, 5]", true},
        {within(kSquare), "{type: 'Point', coordinates: [15, 5]}", false},
        // A flat point that is no longitude/latitude is never within a spherical shape.
        {within(kSquare), "[500, 5]", false},
        {within(kSquare), "{type: 'LineString', coordinates: [[1, 1], [9, 9]]}", true},
        {within(kSquare), "{type: 'LineString', coordinates: [[1, 1], [15, 5]]}", false},
        {within(kSquare), kSmallSquare, true},
        {within(kSquare), kFarSquare, false},
        // Multi-geometries are within when every member is.
        {within(kSquare), "{type: 'MultiPoint', coordinates: [[1, 1], [2, 2]]}", true},
        {within(kSquare), "{type: 'MultiPoint', coordinates: [[1, 1], [20, 20]]}", false},
        {within(kSquare), "{type: 'MultiLineString', coordinates: [[[1, 1], [2, 2]], [[3, 3], [4, 4]]]}", true},
        {within(kSquare), "{type: 'MultiLineString', coordinates: [[[1, 1], [2, 2]], [[3, 3], [14, 4]]]}", false},
        {within(kSquare), "{type: 'GeometryCollection', geometries: [{type: 'Point', coordinates: [1, 1]}, " +
             std::string(kSmallSquare) + "]}",
         true},
        {within(kSquare), "{type: 'GeometryCollection', geometries: [{type: 'Point', coordinates: [11, 1]}, " +
             std::string(kSmallSquare) + "]}",
         false},
        // Aggregate query shapes.
        {within(multiPolygon), "{type: 'Point', coordinates: [25, 25]}", true},
        {within(multiPolygon), "{type: 'Point', coordinates: [15, 15]}", false},
        {within(multiPolygon), "{type: 'MultiPoint', coordinates: [[5, 5], [25, 25]]}", true},
        {within(multiPolygon), kSmallSquare, true},
        {within(collection), "{type: 'Point', coordinates: [5, 5]}", true},
        {within(collection), "{type: 'Point', coordinates: [50, 50]}", false},
        {within(collection), "{type: 'LineString', coordinates: [[1, 1], [2, 2]]}", true},
        // Shapes without a spherical form are never within a spherical shape.
        {within(kSquare), "{$box: [[1, 1], [2, 2]]}", false},
        {within(kSquare), "{$center: [[1, 1], 1]}", false},
        {within(kSquare), "{$polygon: [[1, 1], [1, 2], [2, 2]]}", false},

        // Across the antimeridian and round a pole.
        {within("{type: 'Polygon', coordinates: [[[170, -10], [-170, -10], [-170, 10], [170, 10], [170, -10]]]}"),
         "{type: 'Point', coordinates: [180, 0]}", true},
        {within("{type: 'Polygon', coordinates: [[[170, -10], [-170, -10], [-170, 10], [170, 10], [170, -10]]]}"),
         "{type: 'Point', coordinates: [-175, 5]}", true},
        {within("{type: 'Polygon', coordinates: [[[170, -10], [-170, -10], [-170, 10], [170, 10], [170, -10]]]}"),
         "{type: 'Point', coordinates: [0, 0]}", false},
        {within("{type: 'Polygon', coordinates: [[[170, -10], [-170, -10], [-170, 10], [170, 10], [170, -10]]]}"),
         "{type: 'LineString', coordinates: [[175, 0], [-175, 0]]}", true},
        {within("{type: 'Polygon', coordinates: [[[0, 80], [90, 80], [180, 80], [-90, 80], [0, 80]]]}"),
         "{type: 'Point', coordinates: [45, 90]}", true},
        {within("{type: 'Polygon', coordinates: [[[0, 80], [90, 80], [180, 80], [-90, 80], [0, 80]]]}"),
         "{type: 'Point', coordinates: [45, 70]}", false},
        {"{$within: {$centerSphere: [[0, 90], 0.1]}}", "{type: 'Point', coordinates: [123, 85]}", true},
        {"{$within: {$centerSphere: [[180, 0], 0.1]}}", "{type: 'Point', coordinates: [-178, 1]}", true},
        {"{$within: {$centerSphere: [[180, 0], 0.1]}}", "{type: 'Point', coordinates: [170, 1]}", false},

        // Intersections.
        {intersecting(kSquare), "{type: 'Point', coordinates: [5, 5]}", true},
        {intersecting(kSquare), "{type: 'Point', coordinates: [10, 5]}", true},
        {intersecting(kSquare), "{type: 'Point', coordinates: [15, 5]}", false},
        {intersecting(kSquare), "[5, 5]", true},
        {intersecting(kSquare), "[500, 5]", false},
        {intersecting(kSquare), "{type: 'LineString', coordinates: [[5, 5], [15, 5]]}", true},
        {intersecting(kSquare), "{type: 'LineString', coordinates: [[15, 5], [16, 5]]}", false},
        {intersecting(kSquare), kFarSquare, false},
        {intersecting(kSquare), "{type: 'Polygon', coordinates: [[[5, 5], [5, 15], [15, 15], [15, 5], [5, 5]]]}",
         true},
        {intersecting(kSquare), "{type: 'MultiPoint', coordinates: [[20, 20], [5, 5]]}", true},
        {intersecting(kSquare), "{type: 'MultiPoint', coordinates: [[20, 20], [25, 25]]}", false},
        {intersecting(kSquare), "{type: 'MultiPolygon', coordinates: [[[[20, 20], [20, 30], [30, 30], [30, 20], "
                                "[20, 20]]], [[[2, 2], [2, 4], [4, 4], [4, 2], [2, 2]]]]}",
         true},
        {intersecting(kSquare), "{type: 'GeometryCollection', geometries: [{type: 'Point', coordinates: [50, "
                                "50]}, {type: 'LineString', coordinates: [[5, 5], [5, 6]]}]}",
         true},
        {intersecting(kSquare), "{$box: [[1, 1], [2, 2]]}", false},
        {intersecting(kSquare), "{$center: [[1, 1], 1]}", false},
        {intersecting(kSquare), "{$polygon: [[1, 1], [1, 2], [2, 2]]}", false},
        {intersecting("{type: 'Point', coordinates: [5, 5]}"), "{type: 'Point', coordinates: [5, 5]}", true},
        {intersecting("{type: 'Point', coordinates: [5, 5]}"), "{type: 'Point', coordinates: [5, 6]}", false},
        {intersecting("{type: 'Point', coordinates: [5, 5]}"), kSquare, true},
        {intersecting("{type: 'LineString', coordinates: [[0, 0], [10, 10]]}"),
         "{type: 'LineString', coordinates: [[0, 10], [10, 0]]}", true},
        {intersecting("{type: 'LineString', coordinates: [[0, 0], [10, 10]]}"),
         "{type: 'LineString', coordinates: [[20, 20], [30, 20]]}", false},
        {intersecting("{type: 'LineString', coordinates: [[-5, 5], [15, 5]]}"), kSquare, true},
        {intersecting("{type: 'MultiPoint', coordinates: [[50, 50], [5, 5]]}"), kSquare, true},
        {intersecting(collection), "{type: 'Point', coordinates: [50, 50]}", true},
        {intersecting(collection), "{type: 'Point', coordinates: [40, 40]}", false},
    };
    for (const PredicateCase& c : cases) {
        // Parsed anew for each row, so nothing carries over from the query before.
        const GeoQuery parsed = query(c.query);
        // The streamed texts name the failing row, since the line number is the same for all of
        // them.
        EXPECT_EQ(c.satisfied, parsed.satisfiesPredicate(container(c.document)))
            << c.query << " / " << c.document;
    }
}

// One row: the operator document and what the query should report afterwards. The last three
// values are compared only in rows that parse; the refused rows fill them with INVALID and false.
struct ParseCase {
    std::string query;
    bool parsed;
    GeoQuery::Predicate predicate;
    bool hasS2Region;
    bool hasFlatRegion;
};

TEST(GeoQueryTest, ParsesTheLegacyAndGeoJsonForms) {
    // The rows with $gt show how the two forms differ. Beside a $geometry operand it is ignored,
    // as the GeoJSON form reads only the first field. Beside a $box operand the legacy form
    // refuses the document for having two fields, and the GeoJSON form then finds no $geometry.
    // The last row has a longitude of 500, which a GeoJSON point may not have.
    const ParseCase cases[] = {
        {"{$within: {$box: [[0, 0], [10, 10]]}}", true, GeoQuery::WITHIN, false, true},
        {"{$geoWithin: {$box: [[0, 0], [10, 10]]}}", true, GeoQuery::WITHIN, false, true},
        {"{$within: {$center: [[0, 0], 5]}}", true, GeoQuery::WITHIN, false, true},
        {"{$within: {$centerSphere: [[0, 0], 0.5]}}", true, GeoQuery::WITHIN, true, false},
        {"{$within: {$polygon: [[0, 0], [0, 10], [10, 0]]}}", true, GeoQuery::WITHIN, false, true},
        {"{$within: {$box: [[0, 0], [10, 10]], $uniqueDocs: true}}", true, GeoQuery::WITHIN, false, true},
        {"{$within: {$geometry: " + std::string(kSquare) + "}}", true, GeoQuery::WITHIN, true, false},
        {"{$geoWithin: {$geometry: " + std::string(kSquare) + "}}", true, GeoQuery::WITHIN, true, false},
        {"{$geoIntersects: {$geometry: {type: 'Point', coordinates: [1, 2]}}}", true, GeoQuery::INTERSECT, true,
         false},
        {"{$geoIntersects: {$geometry: {type: 'LineString', coordinates: [[1, 2], [3, 4]]}}}", true,
         GeoQuery::INTERSECT, true, false},
        // The new form reads the first field only.
        {"{$geoWithin: {$geometry: " + std::string(kSquare) + "}, $gt: 1}", true, GeoQuery::WITHIN, true, false},
        {"{$geoWithin: {$box: [[0, 0], [10, 10]]}, $gt: 1}", false, GeoQuery::INVALID, false, false},
        {"{$geoWithin: {$box: [[0, 0], [10, 10]], foo: 1}}", false, GeoQuery::INVALID, false, false},
        {"{$geoWithin: {$box: 5}}", false, GeoQuery::INVALID, false, false},
        {"{$geoWithin: {}}", false, GeoQuery::INVALID, false, false},
        {"{$geoWithin: 5}", false, GeoQuery::INVALID, false, false},
        {"{$near: [1, 2]}", false, GeoQuery::INVALID, false, false},
        {"{$geoIntersects: {$geometry: {type: 'Point', coordinates: [500, 2]}}}", false, GeoQuery::INVALID,
         false, false},
    };
    for (const ParseCase& c : cases) {
        GeoQuery parsed("loc");
        ASSERT_EQ(c.parsed, parsed.parseFrom(fromjson(c.query))) << c.query;
        // Checked before the refused rows are left, because the field name has to survive a failed
        // parse too.
        EXPECT_EQ("loc", parsed.getField());
        if (!c.parsed)
            continue;
        EXPECT_EQ(c.predicate, parsed.getPred()) << c.query;
        EXPECT_EQ(c.hasS2Region, parsed.hasS2Region()) << c.query;
        // Asked through getGeometry, as GeoQuery forwards the S2 region calls but not the flat
        // one.
        EXPECT_EQ(c.hasFlatRegion, parsed.getGeometry().hasFlatRegion()) << c.query;
    }
}

TEST(GeoQueryTest, WithinRefusesAGeometryThatBoundsNoArea) {
    // A point, a line and a multi-point, all of which parse well as geometries, so the refusal
    // comes from the area check and not from the parser.
    for (const char* geoJson : {"{type: 'Point', coordinates: [1, 2]}",
                                "{type: 'LineString', coordinates: [[1, 2], [3, 4]]}",
                                "{type: 'MultiPoint', coordinates: [[1, 2], [3, 4]]}"}) {
        const std::string operatorDocument = within(geoJson);
        GeoQuery parsed("loc");
        // The parse runs inside the lambda, so its exception is caught and handed back for the
        // code and message to be compared.
        const auto thrown = thrownException([&] { parsed.parseFrom(fromjson(operatorDocument)); });
        ASSERT_TRUE(thrown) << operatorDocument;
        EXPECT_EQ(16672, thrown->code);
        // The expected text is printed from the same document by toString, so the test does not
        // fix how BSON is printed. It holds the whole operator document, not just the geometry.
        EXPECT_EQ("$within not supported with provided geometry: " + fromjson(operatorDocument).toString(),
                  thrown->message);
    }
}

TEST(GeoQueryTest, LegacyFormKeepsTheLastShapeAndWarnsOfStrayFields) {
    {
        // Both shapes parse, and the circle comes second. [9, 9] is about 12.7 from the origin,
        // outside radius 5 but inside the box, so it tells which shape was kept; [3, 4] lies at
        // exactly 5 and is contained.
        const GeoQuery parsed = query("{$within: {$box: [[0, 0], [10, 10]], $center: [[0, 0], 5]}}");
        // [9, 9] is in the box but not the circle.
        EXPECT_FALSE(parsed.satisfiesPredicate(container("[9, 9]")));
        EXPECT_TRUE(parsed.satisfiesPredicate(container("[3, 4]")));
    }
    {
        // The capture is made before the parse it watches, and the block ends it before the next
        // case starts its own.
        unittest::LogCapture logs;
        const std::string text = "{$within: {$box: [[0, 0], [10, 10]], foo: 1}}";
        GeoQuery parsed("loc");
        EXPECT_FALSE(parsed.parseFrom(fromjson(text)));
        // Exactly one warning: the GeoJSON attempt that follows the legacy refusal must not add a
        // second.
        EXPECT_EQ(1, logs.count("bad geo query: " + fromjson(text).toString()));
    }
    {
        unittest::LogCapture logs;
        const std::string text = "{$within: {$box: [[0, 0], [10, 10]], $uniqueDocs: true}}";
        // The returned query is dropped. The helper has already checked that the parse succeeded,
        // so the option is warned of and not refused.
        query(text);
        EXPECT_EQ(1, logs.count("deprecated $uniqueDocs option: " + fromjson(text).toString()));
    }
}

TEST(GeoQueryTest, AnUnparsedQueryFailsVerifyWhenAsked) {
    const GeoQuery unparsed("loc");
    // The expected text is the verify expression in satisfiesPredicate, written with its local
    // variable's name; renaming that variable breaks this test.
    EXPECT_TRUE(unittest::failsVerify([&] { unparsed.satisfiesPredicate(container("[1, 1]")); },
                                      "predicate == WITHIN || predicate == INTERSECT"));
}

// One row: a geometry and three separate answers. None follows from the others: a box has a flat
// region and yet does not support contains.
struct ContainerKindCase {
    std::string geometry;
    bool supportsContains;
    bool hasS2Region;
    bool hasFlatRegion;
};

TEST(GeometryContainerTest, EachKindTellsWhichRegionItHas) {
    // The pair [1, 2] is a valid longitude and latitude and so has an S2 region, while [500, 2] is
    // not and has neither region. $center and $centerSphere differ only in which region they have.
    // A collection always has an S2 region, but it supports contains only through a polygon among
    // its members, as the last two rows show.
    const ContainerKindCase cases[] = {
        {"{type: 'Point', coordinates: [1, 2]}", false, true, false},
        {"[1, 2]", false, true, false},
        {"[500, 2]", false, false, false},
        {"{type: 'LineString', coordinates: [[1, 2], [3, 4]]}", false, true, false},
        {kSquare, true, true, false},
        {"{$polygon: [[0, 0], [0, 10], [10, 0]]}", true, false, true},
        {"{$center: [[0, 0], 5]}", true, false, true},
        {"{$centerSphere: [[0, 0], 0.5]}", true, true, false},
        {"{$box: [[0, 0], [10, 10]]}", false, false, true},
        {"{type: 'MultiPoint', coordinates: [[1, 2], [3, 4]]}", false, true, false},
        {"{type: 'MultiLineString', coordinates: [[[1, 2], [3, 4]]]}", false, true, false},
        {"{type: 'MultiPolygon', coordinates: [[[[0, 0], [0, 1], [1, 1], [1, 0], [0, 0]]]]}", true, true, false},
        {"{type: 'GeometryCollection', geometries: [{type: 'Point', coordinates: [1, 2]}]}", false, true, false},
        {"{type: 'GeometryCollection', geometries: [" + std::string(kSquare) + "]}", true, true, false},
    };
    for (const ContainerKindCase& c : cases) {
        const GeometryContainer parsed = container(c.geometry);
        EXPECT_EQ(c.supportsContains, parsed.supportsContains()) << c.geometry;
        EXPECT_EQ(c.hasS2Region, parsed.hasS2Region()) << c.geometry;
        EXPECT_EQ(c.hasFlatRegion, parsed.hasFlatRegion()) << c.geometry;
    }
}

TEST(GeometryContainerTest, RegionsCoverTheirShapes) {
    // FromDegrees takes the latitude first, the reverse of the JSON positions: the point named
    // elsewhere, (-40, 100) here, is written [100, -40] in the geometries below.
    const S2Point inSquare = S2LatLng::FromDegrees(5, 5).ToPoint();
    const S2Point inFarSquare = S2LatLng::FromDegrees(25, 25).ToPoint();
    const S2Point elsewhere = S2LatLng::FromDegrees(-40, 100).ToPoint();
    const GeometryContainer square = container(kSquare);
    EXPECT_TRUE(square.getRegion().Contains(inSquare));
    EXPECT_FALSE(square.getRegion().Contains(elsewhere));

    // The union of an aggregate holds every member's region.
    const GeometryContainer collection = container(
        "{type: 'GeometryCollection', geometries: [" + std::string(kSquare) + ", " + kFarSquare +
        ", {type: 'Point', coordinates: [100, -40]}]}");
    EXPECT_TRUE(collection.getRegion().Contains(inSquare));
    EXPECT_TRUE(collection.getRegion().Contains(inFarSquare));
    // A point's region is its leaf cell, so the question is put with the leaf cell of the same
    // position and MayIntersect, and not with Contains.
    EXPECT_TRUE(collection.getRegion().MayIntersect(S2Cell(S2CellId(elsewhere))));
    // [15, 15] lies between the two squares. The union must hold its members only, not the space
    // they span.
    EXPECT_FALSE(collection.getRegion().Contains(S2LatLng::FromDegrees(15, 15).ToPoint()));

    const GeometryContainer multiPoint = container("{type: 'MultiPoint', coordinates: [[5, 5], [100, -40]]}");
    EXPECT_TRUE(multiPoint.getRegion().MayIntersect(S2Cell(S2CellId(elsewhere))));
    // The counterpart of the check above: a union that answered true for any cell would fail here.
    EXPECT_FALSE(multiPoint.getRegion().MayIntersect(S2Cell(S2CellId(inFarSquare))));

    // Each kind stops at a different check in getRegion, and the expected texts tell them apart:
    // the flat point at its upgrade flag, the box at the missing polygon, the flat polygon at its
    // crs.
    EXPECT_TRUE(unittest::failsVerify([] { container("[500, 2]").getRegion(); },
                                      "_point->flatUpgradedToSphere"));
    EXPECT_TRUE(unittest::failsVerify([] { container("{$box: [[0, 0], [1, 1]]}").getRegion(); },
                                      "NULL != _polygon"));
    EXPECT_TRUE(unittest::failsVerify([] { container("{$polygon: [[0, 0], [0, 1], [1, 1]]}").getRegion(); },
                                      "SPHERE == _polygon->crs"));
}

TEST(GeometryContainerTest, CopiesShareShapesAndAReparseStartsAfresh) {
    GeometryContainer original = container(kSquare);
    // The copy shares the shapes with the original through reference counts, so it must keep them
    // when the original lets go.
    const GeometryContainer copy = original;
    // No geometry form accepts this document. The parse has dropped the old shapes by then, so the
    // original ends up empty instead of keeping the square.
    EXPECT_FALSE(original.parseFrom(fromjson("{foo: 1}")));
    EXPECT_FALSE(original.hasS2Region());
    EXPECT_TRUE(copy.supportsContains());
    EXPECT_TRUE(copy.getRegion().Contains(S2LatLng::FromDegrees(5, 5).ToPoint()));
}

// The point at `radians` from (lng, lat) along `bearing` (radians from north),
// in degrees, longitude wrapped into [-180, 180].
std::pair<double, double> destination(double lng, double lat, double bearing, double radians) {
    // Solves the spherical triangle for the end point, working in radians. From (0, 0) with a
    // bearing of a quarter turn and a distance of 0.05, the latitude stays 0 and the longitude
    // becomes 0.05 radians, about 2.86 degrees.
    const double toRadians = M_PI / 180;
    const double lat1 = lat * toRadians;
    const double lng1 = lng * toRadians;
    const double lat2 =
        std::asin(std::sin(lat1) * std::cos(radians) + std::cos(lat1) * std::sin(radians) * std::cos(bearing));
    // atan2 keeps the right quadrant, which matters when the path crosses a pole and the longitude
    // jumps to the far side.
    const double lng2 = lng1 + std::atan2(std::sin(bearing) * std::sin(radians) * std::cos(lat1),
                                          std::cos(radians) - std::sin(lat1) * std::sin(lat2));
    double lngDegrees = lng2 / toRadians;
    // From longitude 179.9, a step of 0.01 radians east gives about 180.47, which becomes -179.53
    // here. Without the wrap, the GeoJSON parse of the point could refuse it.
    while (lngDegrees > 180)
        lngDegrees -= 360;
    while (lngDegrees < -180)
        lngDegrees += 360;
    // Rounding in the change back to degrees could put a point at the pole just past 90; the clamp
    // keeps it a valid latitude.
    return {lngDegrees, std::clamp(lat2 / toRadians, -90.0, 90.0)};
}

// Builds the GeoJSON point from the doubles themselves. Going through JSON text could lose digits,
// which would matter for points placed right at the radius.
BSONObj lngLat(double lng, double lat) {
    BSONObjBuilder builder;
    BSONArrayBuilder coordinates(builder.subarrayStart("coordinates"));
    coordinates.append(lng);
    coordinates.append(lat);
    // The array writes into the parent's buffer, so it must be closed before the next field is
    // appended to the parent.
    coordinates.done();
    builder.append("type", "Point");
    return builder.obj();
}

// Builds {$within: {$centerSphere: [[lng, lat], radius]}} with the radius in radians. The nested
// builders are closed from the inside out, and the radius is appended only after the centre's
// array is done.
BSONObj centerSphere(double lng, double lat, double radius) {
    BSONObjBuilder within;
    BSONObjBuilder cap(within.subobjStart("$within"));
    BSONArrayBuilder args(cap.subarrayStart("$centerSphere"));
    BSONArrayBuilder centre(args.subarrayStart());
    centre.append(lng);
    centre.append(lat);
    centre.done();
    args.append(radius);
    args.done();
    cap.done();
    return within.obj();
}

TEST(GeoQueryTest, CenterSphereAgreesWithGreatCircleDistanceAndCountsItsRadius) {
    // Centre in degrees, radius in radians. The radii decide what each cap covers: 0.02 is about
    // 1.15 degrees, so the cap at latitude 89.5 reaches over the north pole; 0.01 is about 0.57,
    // enough to cross the antimeridian from 179.9; and 0.1 takes the cap at -88 over the south
    // pole.
    struct Centre {
        double lng, lat, radius;
    };
    // Ordinary, near a pole, at the antimeridian, and a cap over a pole.
    const Centre centres[] = {{0, 0, 0.05}, {10, 89.5, 0.02}, {179.9, 0, 0.01}, {-45, -88, 0.1}};
    // A fixed seed gives the same points in each run, so a failure can be repeated.
    std::uint64_t seed = 12345;
    const auto nextUnit = [&seed] {
        // The multiplication is meant to wrap round; for an unsigned type that is defined as
        // arithmetic modulo 2 to the 64.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Keeps the top 53 bits, which a double holds exactly, and divides by 2 to the 53, so the
        // result is at least 0 and less than 1.
        return static_cast<double>(seed >> 11) / static_cast<double>(1ULL << 53);
    };
    for (const Centre& c : centres) {
        GeoQuery parsed("loc");
        ASSERT_TRUE(parsed.parseFrom(centerSphere(c.lng, c.lat, c.radius)));
        const S2LatLng centre = S2LatLng::FromDegrees(c.lat, c.lng);

        // Points exactly at the radius, all round.
        for (int i = 0; i < 36; ++i) {
            // Steps of pi / 18 are 10 degrees, so 36 of them go once round the rim.
            const auto [lng, lat] = destination(c.lng, c.lat, i * M_PI / 18, c.radius);
            GeometryContainer point;
            ASSERT_TRUE(point.parseFrom(lngLat(lng, lat)));
            // Rounding may put such a point a hair outside the radius. It still counts because the
            // cap is tested against the point's leaf cell, which has some extent.
            EXPECT_TRUE(parsed.satisfiesPredicate(point)) << lng << " " << lat;
        }
        // A few hundred points around the cap against the brute-force distance;
        // a thin band at the radius is left to the rows above.
        for (int i = 0; i < 300; ++i) {
            // Distances run from 0 to twice the radius, so about half of the points should fall
            // inside and both answers are well tested.
            const double distance = nextUnit() * c.radius * 2;
            const auto [lng, lat] = destination(c.lng, c.lat, nextUnit() * 2 * M_PI, distance);
            // Measured again from the rounded degrees that the query will see, and not taken from
            // the distance drawn above, so errors in destination do not affect the expected
            // answer.
            const double exact = centre.GetDistance(S2LatLng::FromDegrees(lat, lng)).radians();
            // This close to the rim, rounding in either calculation could tip the answer, so a
            // mismatch would say nothing about the query.
            if (std::abs(exact - c.radius) < 1e-7)
                continue;
            GeometryContainer point;
            ASSERT_TRUE(point.parseFrom(lngLat(lng, lat)));
            EXPECT_EQ(exact <= c.radius, parsed.satisfiesPredicate(point)) << lng << " " << lat;
        }
    }
}

// One row: the operator document and the state expected after parsing. Refused rows carry zeros
// that are not compared.
struct NearCase {
    std::string query;
    bool parsed;
    CRS crs;
    double minDistance;
    double maxDistance;
    bool isNearSphere;
};

TEST(NearQueryTest, ParsesTheLegacyAndGeoJsonForms) {
    // The default maximum, expected wherever a row gives no $maxDistance and no third number in
    // the pair.
    const double kMax = std::numeric_limits<double>::max();
    // The two rows with 9 and [1, 2, 3] differ only in field order: the later field wins, giving 9
    // and then 3. A GeoJSON point directly under $near is taken by the legacy form, hence SPHERE
    // with a $maxDistance beside it. The $nearSphere row with $geometry expects false, since only
    // the legacy form sets that flag. With $geometry inside the operand, a distance beside the
    // operator makes the document no query.
    const NearCase cases[] = {
        {"{$near: [1, 2]}", true, FLAT, 0, kMax, false},
        {"{$near: {a: 1, b: 2}}", true, FLAT, 0, kMax, false},
        {"{$near: [1, 2], $maxDistance: 5, $minDistance: 1}", true, FLAT, 1, 5, false},
        {"{$nearSphere: [1, 2]}", true, FLAT, 0, kMax, true},
        {"{$geoNear: [1, 2], $maxDistance: 3}", true, FLAT, 0, 3, false},
        {"{$near: [1, 2, 3]}", true, FLAT, 0, 3, false},
        {"{$near: [1, 2, 3], $maxDistance: 9}", true, FLAT, 0, 9, false},
        {"{$maxDistance: 9, $near: [1, 2, 3]}", true, FLAT, 0, 3, false},
        {"{$near: [1, 2], $uniqueDocs: true}", true, FLAT, 0, kMax, false},
        {"{$near: {type: 'Point', coordinates: [1, 2]}, $maxDistance: 7}", true, SPHERE, 0, 7, false},
        {"{$near: {$geometry: {type: 'Point', coordinates: [1, 2]}, $maxDistance: 100}}", true, SPHERE, 0, 100,
         false},
        {"{$near: {$geometry: {type: 'Point', coordinates: [1, 2]}, $minDistance: 10, $maxDistance: 100}}", true,
         SPHERE, 10, 100, false},
        {"{$nearSphere: {$geometry: {type: 'Point', coordinates: [1, 2]}}}", true, SPHERE, 0, kMax, false},
        {"{$geoNear: {$geometry: {type: 'Point', coordinates: [1, 2]}}}", true, SPHERE, 0, kMax, false},
        {"{$near: 5}", false, FLAT, 0, 0, false},
        {"{$near: [1]}", false, FLAT, 0, 0, false},
        {"{$near: {$geometry: {type: 'Point', coordinates: [1, 2]}}, $maxDistance: 1}", false, FLAT, 0, 0, false},
        {"{$near: {$geometry: 5}}", false, FLAT, 0, 0, false},
    };
    for (const NearCase& c : cases) {
        NearQuery parsed("loc");
        ASSERT_EQ(c.parsed, parsed.parseFrom(fromjson(c.query))) << c.query;
        if (!c.parsed)
            continue;
        EXPECT_EQ(c.crs, parsed.centroid.crs) << c.query;
        EXPECT_EQ(c.minDistance, parsed.minDistance) << c.query;
        EXPECT_EQ(c.maxDistance, parsed.maxDistance) << c.query;
        EXPECT_EQ(c.isNearSphere, parsed.isNearSphere) << c.query;
        // Each parsed row has its centre at (1, 2), so swapped axes would show. The row {a: 1, b:
        // 2} shows that the order of the fields counts and not their names. GeoJSON centres must
        // fill the flat coordinates as well.
        EXPECT_EQ(1, parsed.centroid.flatPoint.x) << c.query;
        EXPECT_EQ(2, parsed.centroid.flatPoint.y) << c.query;
        // (1, 2) is a valid longitude and latitude, so even the FLAT centres must be marked as
        // usable on the sphere.
        EXPECT_TRUE(parsed.centroid.crs == SPHERE || parsed.centroid.flatUpgradedToSphere) << c.query;
    }
}

TEST(NearQueryTest, RefusesBadDistancesAndCentres) {
    // The codes tell where a value was refused: 16893 to 16896 come from the legacy form, 16897 to
    // 16900 from the GeoJSON form. NaN is a number but fails the test for zero or more, hence the
    // code for a negative value. The row with $maxDistance alone throws although there is no
    // centre, because a distance is checked as soon as it is read.
    const struct {
        std::string query;
        int code;
        std::string message;
    } cases[] = {
        {"{$near: [1, 2], $minDistance: 'x'}", 16893, "$minDistance must be a number"},
        {"{$near: [1, 2], $minDistance: -1}", 16894, "$minDistance must be non-negative"},
        {"{$near: [1, 2], $maxDistance: 'x'}", 16895, "$maxDistance must be a number"},
        {"{$near: [1, 2], $maxDistance: -1}", 16896, "$maxDistance must be non-negative"},
        {"{$near: [1, 2], $maxDistance: NaN}", 16896, "$maxDistance must be non-negative"},
        {"{$near: {$geometry: {type: 'Point', coordinates: [1, 2]}, $minDistance: 'x'}}", 16897,
         "$minDistance must be a number"},
        {"{$near: {$geometry: {type: 'Point', coordinates: [1, 2]}, $minDistance: -1}}", 16898,
         "$minDistance must be non-negative"},
        {"{$near: {$geometry: {type: 'Point', coordinates: [1, 2]}, $maxDistance: 'x'}}", 16899,
         "$maxDistance must be a number"},
        {"{$near: {$geometry: {type: 'Point', coordinates: [1, 2]}, $maxDistance: -1}}", 16900,
         "$maxDistance must be non-negative"},
        {"{$near: {$geometry: [1, 2]}}", 16681,
         "$near requires geojson point, given " + unittest::jsonArray("[1, 2]").toString()},
        {"{$maxDistance: {a: 1}}", 16895, "$maxDistance must be a number"},
        {"{$near: {$geometry: {type: 'LineString', coordinates: [[1, 2], [3, 4]]}}}", 16885,
         "$near requires a point, given " +
             fromjson("{type: 'LineString', coordinates: [[1, 2], [3, 4]]}").toString()},
    };
    for (const auto& c : cases) {
        NearQuery parsed("loc");
        // The query is built outside the lambda, so only the parse can be the source of the
        // exception.
        const auto thrown = thrownException([&] { parsed.parseFrom(fromjson(c.query)); });
        ASSERT_TRUE(thrown) << c.query;
        EXPECT_EQ(c.code, thrown->code) << c.query;
        EXPECT_EQ(c.message, thrown->message) << c.query;
    }
}

TEST(NearQueryTest, PrintsFieldDistanceAndFlag) {
    NearQuery near("loc");
    // Nothing has been parsed yet, so this shows the defaults; six significant digits of the
    // largest double are printed.
    EXPECT_EQ(" field=loc maxdist=1.79769e+308 isNearSphere=0", near.toString());
    ASSERT_TRUE(near.parseFrom(fromjson("{$nearSphere: [1, 2], $maxDistance: 0.25}")));
    EXPECT_EQ(" field=loc maxdist=0.25 isNearSphere=1", near.toString());
    // A default-made query has no field name, so nothing stands between the equals sign and the
    // next space.
    EXPECT_EQ(" field= maxdist=1.79769e+308 isNearSphere=0", NearQuery().toString());
}

}  // namespace
}  // namespace telvo
