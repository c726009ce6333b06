#include "telvo/db/geo/geoparser.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/db/geo/spherical_records.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

// S2's own validity checks abort the process on invalid geometry while its
// debug flag is on, as the packaged library has it by default. The flag is
// turned off for the whole process at start-up: every shape is checked here
// before S2 builds it (and the objects built for it are made with
// S2Debug::DISABLE as well), so client geometry can only ever be refused.
const bool kS2DebugChecksOff = [] {
    FLAGS_s2debug = false;
    return true;
}();

constexpr double kParserRadiansPerDegree = 0.017453292519943295;

const StringData kTypeField("type");
const StringData kCoordinatesField("coordinates");
const StringData kGeometriesField("geometries");
const StringData kPointType("Point");
const StringData kLineStringType("LineString");
const StringData kPolygonType("Polygon");
const StringData kMultiPointType("MultiPoint");
const StringData kMultiLineStringType("MultiLineString");
const StringData kMultiPolygonType("MultiPolygon");
const StringData kGeometryCollectionType("GeometryCollection");

bool isValidLngLat(double lng, double lat) {
    return lat >= -90 && lat <= 90 && lng >= -180 && lng <= 180;
}

S2Point lngLatToS2Point(double lng, double lat) {
    verify(isValidLngLat(lng, lat));
    const S2LatLng normalized =
        S2LatLng::FromRadians(lat * kParserRadiansPerDegree, lng * kParserRadiansPerDegree).Normalized();
    if (!normalized.is_valid()) {
        std::ostringstream message;
        message << "coords invalid after normalization, lng = " << lng << " lat = " << lat
                << std::endl;
        uassertFailed(17125, message.str());
    }
    return normalized.ToPoint();
}

// The text of a String element over its whole length (embedded zero bytes
// included), or nothing for any other type.
bool isStringEqualTo(const BSONElement& element, StringData expected) {
    return element.type() == String &&
        StringData(element.valuestr(), element.valuestrsize() - 1) == expected;
}

bool isAcceptedCrs(const BSONObj& obj) {
    const BSONElement crs = obj.getField("crs");
    if (crs.eoo())
        return true;
    if (!crs.isABSONObj())
        return false;
    const BSONObj crsObj = crs.embeddedObject();
    if (!isStringEqualTo(crsObj.getField("type"), "name"))
        return false;
    const BSONElement properties = crsObj.getField("properties");
    if (!properties.isABSONObj())
        return false;
    const BSONElement name = properties.embeddedObject().getField("name");
    return isStringEqualTo(name, "urn:ogc:def:crs:OGC:1.3:CRS84") ||
        isStringEqualTo(name, "EPSG:4326");
}

// A GeoJSON document of the given type with an accepted "crs": its
// "coordinates" array, or an EOO element when it is not one.
BSONElement geoJSONCoordinates(const BSONObj& obj, StringData type) {
    if (!isStringEqualTo(obj.getFieldByDottedPath(kTypeField), type))
        return BSONElement();
    if (!isAcceptedCrs(obj)) {
        warning() << "Invalid CRS: " << obj.toString() << std::endl;
        return BSONElement();
    }
    const BSONElement coordinates = obj.getFieldByDottedPath(kCoordinatesField);
    return coordinates.type() == Array ? coordinates : BSONElement();
}

std::vector<BSONElement> elementsOf(const BSONObj& obj) {
    std::vector<BSONElement> elements;
    BSONObjIterator it(obj);
    while (it.hasMore())
        elements.push_back(it.next());
    return elements;
}

// An array of exactly two numbers that is a valid longitude/latitude pair.
bool isPosition(const BSONElement& element) {
    if (element.type() != Array)
        return false;
    const std::vector<BSONElement> pair = elementsOf(element.embeddedObject());
    return pair.size() == 2 && pair[0].isNumber() && pair[1].isNumber() &&
        isValidLngLat(pair[0].numberDouble(), pair[1].numberDouble());
}

bool isPositionArray(const BSONObj& list) {
    BSONObjIterator it(list);
    while (it.hasMore()) {
        if (!isPosition(it.next()))
            return false;
    }
    return true;
}

// The two numbers of a two-number object or array, through the checked read.
Point parseLegacyPoint(const BSONObj& obj) {
    BSONObjIterator it(obj);
    const double x = it.next().checkedNumber();
    const double y = it.next().checkedNumber();
    return Point(x, y);
}

bool parsePositions(const BSONObj& list, std::vector<S2Point>& out) {
    BSONObjIterator it(list);
    while (it.hasMore()) {
        const Point position = parseLegacyPoint(it.next().embeddedObject());
        if (!isValidLngLat(position.x, position.y))
            return false;
        out.push_back(lngLatToS2Point(position.x, position.y));
    }
    return true;
}

// Exact equality of the three coordinates.
bool isSamePoint(const S2Point& a, const S2Point& b) {
    return a.x() == b.x() && a.y() == b.y() && a.z() == b.z();
}

void removeConsecutiveDuplicates(std::vector<S2Point>& points) {
    if (points.empty())
        return;
    std::size_t kept = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (!isSamePoint(points[i], points[kept]))
            points[++kept] = points[i];
    }
    points.resize(kept + 1);
}

// Two points a degree-to-radian rounding away from exactly opposite: S2
// checks only for exact opposites, but no GeoJSON position converts to the
// exact opposite of another, and the edge between such points has no
// defined path.
constexpr double kAntipodalTolerance = 1e-14;

bool isNearlyAntipodal(const S2Point& a, const S2Point& b) {
    return (a + b).Norm() <= kAntipodalTolerance;
}

// Whether some vertex is nearly the opposite of the next one (the last one's
// next being the first when `closed`).
bool hasAntipodalNeighbours(const std::vector<S2Point>& vertices, bool closed) {
    for (std::size_t i = 1; i < vertices.size(); ++i) {
        if (isNearlyAntipodal(vertices[i - 1], vertices[i]))
            return true;
    }
    return closed && vertices.size() > 1 && isNearlyAntipodal(vertices.back(), vertices.front());
}

bool isRingClosed(const BSONObj& ring) {
    const std::vector<BSONElement> positions = elementsOf(ring);
    const Point first = parseLegacyPoint(positions.front().embeddedObject());
    const Point last = parseLegacyPoint(positions.back().embeddedObject());
    return std::fabs(first.x - last.x) < 1e-6 && std::fabs(first.y - last.y) < 1e-6;
}

bool isPolygonRingArray(const BSONObj& rings) {
    if (rings.isEmpty())
        return false;
    BSONObjIterator it(rings);
    while (it.hasMore()) {
        const BSONElement ring = it.next();
        if (ring.type() != Array)
            return false;
        const BSONObj positions = ring.embeddedObject();
        if (positions.nFields() < 4 || !isPositionArray(positions) || !isRingClosed(positions))
            return false;
    }
    return true;
}

bool isValidLineCoordinates(const BSONObj& list) {
    if (list.nFields() < 2 || !isPositionArray(list))
        return false;
    std::vector<S2Point> vertices;
    if (!parsePositions(list, vertices))
        return false;
    removeConsecutiveDuplicates(vertices);
    // Unit-length vertices, no two adjacent ones identical or antipodal.
    return !hasAntipodalNeighbours(vertices, false) &&
        S2Polyline(vertices, S2Debug::DISABLE).IsValid();
}

// A valid S2 loop of a ring's positions, normalised to the smaller of the two
// regions the ring bounds; null when the ring has fewer than three distinct
// vertices or its loop is not valid (crossing or touching edges, repeated or
// antipodal adjacent vertices).
std::unique_ptr<S2Loop> ringToLoop(const BSONObj& ring) {
    std::vector<S2Point> points;
    if (!parsePositions(ring, points))
        return nullptr;
    removeConsecutiveDuplicates(points);
    // The closing repeat of the first position.
    points.pop_back();
    if (points.size() < 3 || hasAntipodalNeighbours(points, true))
        return nullptr;
    auto loop = std::make_unique<S2Loop>(points, S2Debug::DISABLE);
    // Validity is checked before normalising, which relies on a valid loop.
    if (!loop->IsValid())
        return nullptr;
    loop->Normalize();
    return loop;
}

// The shell is the first ring, each further ring a hole inside it. The edges
// are assembled as directed edges with the interior on their left (the holes
// inverted), unsnapped, and the result is validated.
bool buildS2Polygon(const BSONObj& rings, S2Polygon& out) {
    BSONObjIterator it(rings);
    const std::unique_ptr<S2Loop> shell = ringToLoop(it.next().embeddedObject());
    if (!shell)
        return false;

    s2builderutil::S2PolygonLayer::Options layerOptions(S2Builder::EdgeType::DIRECTED);
    layerOptions.set_validate(true);
    S2Builder builder{S2Builder::Options()};
    builder.StartLayer(std::make_unique<s2builderutil::S2PolygonLayer>(&out, layerOptions));
    builder.AddLoop(*shell);

    while (it.hasMore()) {
        const std::unique_ptr<S2Loop> hole = ringToLoop(it.next().embeddedObject());
        if (!hole || !shell->Contains(*hole))
            return false;
        hole->Invert();
        builder.AddLoop(*hole);
    }
    S2Error error;
    return builder.Build(&error);
}

// A legacy shape object: its first field is named `op` and holds an object
// or array, its value; later fields are not looked at.
bool legacyShapeValue(const BSONObj& obj, StringData op, BSONObj& value) {
    const BSONElement first = obj.firstElement();
    if (first.fieldNameSlice() != op || !first.isABSONObj())
        return false;
    value = first.embeddedObject();
    return true;
}

bool isLegacyPointObj(const BSONObj& obj) {
    const std::vector<BSONElement> elements = elementsOf(obj);
    return elements.size() == 2 && elements[0].isNumber() && elements[1].isNumber();
}

bool isLegacyPointElement(const BSONElement& element) {
    return element.isABSONObj() && isLegacyPointObj(element.embeddedObject());
}

// A legacy shape whose value is [point, number], the point accepted by
// `pointTest`.
template <typename PointTest>
bool isLegacyPointAndNumber(const BSONObj& obj, StringData op, PointTest pointTest) {
    BSONObj value;
    if (!legacyShapeValue(obj, op, value))
        return false;
    BSONObjIterator it(value);
    if (!it.hasMore() || !pointTest(it.next()))
        return false;
    return it.hasMore() && it.next().isNumber();
}

bool isLegacyCenter(const BSONObj& obj) {
    return isLegacyPointAndNumber(obj, "$center", isLegacyPointElement);
}

bool isLegacyCenterSphere(const BSONObj& obj) {
    return isLegacyPointAndNumber(obj, "$centerSphere", [](const BSONElement& element) {
        if (!isLegacyPointElement(element))
            return false;
        const Point center = parseLegacyPoint(element.embeddedObject());
        return isValidLngLat(center.x, center.y);
    });
}

bool isLegacyPolygon(const BSONObj& obj) {
    BSONObj value;
    if (!legacyShapeValue(obj, "$polygon", value))
        return false;
    int vertices = 0;
    BSONObjIterator it(value);
    while (it.hasMore()) {
        if (!isLegacyPointElement(it.next()))
            return false;
        ++vertices;
    }
    return vertices >= 3;
}

bool isGeoJSONPoint(const BSONObj& obj) {
    const BSONElement coordinates = geoJSONCoordinates(obj, kPointType);
    return !coordinates.eoo() && isPosition(coordinates);
}

bool isGeoJSONPolygon(const BSONObj& obj) {
    const BSONElement coordinates = geoJSONCoordinates(obj, kPolygonType);
    return !coordinates.eoo() && isPolygonRingArray(coordinates.embeddedObject());
}

// A GeoJSON multi-geometry: at least one member, each an array passing
// `memberTest`.
template <typename MemberTest>
bool isGeoJSONMulti(const BSONObj& obj, StringData type, MemberTest memberTest) {
    const BSONElement coordinates = geoJSONCoordinates(obj, type);
    if (coordinates.eoo())
        return false;
    const BSONObj members = coordinates.embeddedObject();
    if (members.isEmpty())
        return false;
    BSONObjIterator it(members);
    while (it.hasMore()) {
        const BSONElement member = it.next();
        if (member.type() != Array || !memberTest(member.embeddedObject()))
            return false;
    }
    return true;
}

void setUpgradedPoint(double lng, double lat, PointWithCRS& out) {
    out.flatUpgradedToSphere = true;
    out.point = toSpherePoint(lngLatToS2Point(lng, lat));
}

}  // namespace

bool GeometryParser::isPoint(const BSONObj& obj) {
    return isGeoJSONPoint(obj) || isLegacyPointObj(obj);
}

bool GeometryParser::parsePoint(const BSONObj& obj, PointWithCRS& out) {
    if (isGeoJSONPoint(obj)) {
        const Point lngLat =
            parseLegacyPoint(obj.getFieldByDottedPath(kCoordinatesField).embeddedObject());
        out.point = toSpherePoint(lngLatToS2Point(lngLat.x, lngLat.y));
        out.flatPoint = lngLat;
        out.crs = SPHERE;
    } else if (isLegacyPointObj(obj)) {
        out.flatPoint = parseLegacyPoint(obj);
        out.crs = FLAT;
        if (isValidLngLat(out.flatPoint.x, out.flatPoint.y))
            setUpgradedPoint(out.flatPoint.x, out.flatPoint.y, out);
    }
    return true;
}

bool GeometryParser::isLine(const BSONObj& obj) {
    const BSONElement coordinates = geoJSONCoordinates(obj, kLineStringType);
    return !coordinates.eoo() && isValidLineCoordinates(coordinates.embeddedObject());
}

bool GeometryParser::parseLine(const BSONObj& obj, LineWithCRS& out) {
    std::vector<S2Point> vertices;
    if (!parsePositions(obj.getFieldByDottedPath(kCoordinatesField).embeddedObject(), vertices))
        return false;
    removeConsecutiveDuplicates(vertices);
    out.line.set_s2debug_override(S2Debug::DISABLE);
    out.line.Init(vertices);
    out.crs = SPHERE;
    return true;
}

bool GeometryParser::isPolygon(const BSONObj& obj) {
    return isGeoJSONPolygon(obj) || isLegacyPolygon(obj);
}

bool GeometryParser::parsePolygon(const BSONObj& obj, PolygonWithCRS& out) {
    if (isGeoJSONPolygon(obj)) {
        out.polygon = std::make_shared<S2Polygon>();
        if (!buildS2Polygon(obj.getFieldByDottedPath(kCoordinatesField).embeddedObject(),
                            *out.polygon))
            return false;
        out.crs = SPHERE;
        return true;
    }
    std::vector<Point> points;
    BSONObjIterator it(obj.firstElement().embeddedObject());
    while (it.hasMore())
        points.push_back(parseLegacyPoint(it.next().embeddedObject()));
    out.flatPolygon = Polygon(std::move(points));
    out.crs = FLAT;
    return true;
}

bool GeometryParser::isBox(const BSONObj& obj) {
    BSONObj value;
    if (!legacyShapeValue(obj, "$box", value))
        return false;
    BSONObjIterator it(value);
    if (!it.hasMore() || !isLegacyPointElement(it.next()))
        return false;
    return it.hasMore() && isLegacyPointElement(it.next());
}

bool GeometryParser::parseBox(const BSONObj& obj, BoxWithCRS& out) {
    BSONObjIterator it(obj.firstElement().embeddedObject());
    const Point lo = parseLegacyPoint(it.next().embeddedObject());
    const Point hi = parseLegacyPoint(it.next().embeddedObject());
    out.box = Box(lo, hi);
    out.crs = FLAT;
    return true;
}

bool GeometryParser::isCap(const BSONObj& obj) {
    return isLegacyCenter(obj) || isLegacyCenterSphere(obj);
}

bool GeometryParser::parseCap(const BSONObj& obj, CapWithCRS& out) {
    if (isLegacyCenter(obj)) {
        BSONObjIterator it(obj.firstElement().embeddedObject());
        out.circle.center = parseLegacyPoint(it.next().embeddedObject());
        out.circle.radius = it.next().checkedNumber();
        out.crs = FLAT;
        return true;
    }
    verify(isLegacyCenterSphere(obj));
    BSONObjIterator it(obj.firstElement().embeddedObject());
    const Point center = parseLegacyPoint(it.next().embeddedObject());
    const double radius = it.next().checkedNumber();
    // A cap needs an angle of at least 0.
    if (!(radius >= 0))
        return false;
    out.cap = std::make_shared<const S2Cap>(lngLatToS2Point(center.x, center.y), S1Angle::Radians(radius));
    out.circle = Circle(radius, center);
    out.crs = SPHERE;
    return true;
}

bool GeometryParser::isMultiPoint(const BSONObj& obj) {
    const BSONElement coordinates = geoJSONCoordinates(obj, kMultiPointType);
    if (coordinates.eoo())
        return false;
    const BSONObj positions = coordinates.embeddedObject();
    return !positions.isEmpty() && isPositionArray(positions);
}

bool GeometryParser::parseMultiPoint(const BSONObj& obj, MultiPointWithCRS& out) {
    out.points.clear();
    out.cells.clear();
    BSONObjIterator it(obj.getFieldByDottedPath(kCoordinatesField).embeddedObject());
    while (it.hasMore()) {
        const Point position = parseLegacyPoint(it.next().embeddedObject());
        out.points.push_back(lngLatToS2Point(position.x, position.y));
        out.cells.push_back(leafCellOf(out.points.back()));
    }
    return true;
}

bool GeometryParser::isMultiLine(const BSONObj& obj) {
    return isGeoJSONMulti(obj, kMultiLineStringType, isValidLineCoordinates);
}

bool GeometryParser::parseMultiLine(const BSONObj& obj, MultiLineWithCRS& out) {
    out.lines.clear();
    BSONObjIterator it(obj.getFieldByDottedPath(kCoordinatesField).embeddedObject());
    while (it.hasMore()) {
        std::vector<S2Point> vertices;
        if (!parsePositions(it.next().embeddedObject(), vertices))
            return false;
        // As for a LineString: a repeated vertex would make the polyline one
        // that S2 does not accept as valid, though it covers the same points.
        removeConsecutiveDuplicates(vertices);
        out.lines.push_back(std::make_unique<S2Polyline>(vertices, S2Debug::DISABLE));
    }
    return true;
}

bool GeometryParser::isMultiPolygon(const BSONObj& obj) {
    return isGeoJSONMulti(obj, kMultiPolygonType, isPolygonRingArray);
}

bool GeometryParser::parseMultiPolygon(const BSONObj& obj, MultiPolygonWithCRS& out) {
    out.polygons.clear();
    BSONObjIterator it(obj.getFieldByDottedPath(kCoordinatesField).embeddedObject());
    while (it.hasMore()) {
        out.polygons.push_back(std::make_unique<S2Polygon>());
        if (!buildS2Polygon(it.next().embeddedObject(), *out.polygons.back()))
            return false;
    }
    return true;
}

bool GeometryParser::isGeometryCollection(const BSONObj& obj) {
    if (!isStringEqualTo(obj.getFieldByDottedPath(kTypeField), kGeometryCollectionType))
        return false;
    const BSONElement geometries = obj.getFieldByDottedPath(kGeometriesField);
    if (geometries.type() != Array)
        return false;
    const BSONObj members = geometries.embeddedObject();
    if (members.isEmpty())
        return false;
    BSONObjIterator it(members);
    while (it.hasMore()) {
        const BSONElement member = it.next();
        if (member.type() != Object)
            return false;
        const BSONObj geometry = member.embeddedObject();
        if (!isGeoJSONPoint(geometry) && !isLine(geometry) && !isGeoJSONPolygon(geometry) &&
            !isMultiPoint(geometry) && !isMultiPolygon(geometry) && !isMultiLine(geometry))
            return false;
    }
    return true;
}

bool GeometryParser::parseGeometryCollection(const BSONObj& obj, GeometryCollection& out) {
    BSONObjIterator it(obj.getFieldByDottedPath(kGeometriesField).embeddedObject());
    while (it.hasMore()) {
        const BSONObj geoObj = it.next().embeddedObject();
        bool parsed;
        if (isGeoJSONPoint(geoObj)) {
            PointWithCRS point;
            parsed = parsePoint(geoObj, point);
            out.points.push_back(point);
        } else if (isLine(geoObj)) {
            out.lines.push_back(std::make_unique<LineWithCRS>());
            parsed = parseLine(geoObj, *out.lines.back());
        } else if (isGeoJSONPolygon(geoObj)) {
            out.polygons.push_back(std::make_unique<PolygonWithCRS>());
            parsed = parsePolygon(geoObj, *out.polygons.back());
        } else if (isMultiPoint(geoObj)) {
            out.multiPoints.push_back(std::make_unique<MultiPointWithCRS>());
            parsed = parseMultiPoint(geoObj, *out.multiPoints.back());
        } else if (isMultiPolygon(geoObj)) {
            out.multiPolygons.push_back(std::make_unique<MultiPolygonWithCRS>());
            parsed = parseMultiPolygon(geoObj, *out.multiPolygons.back());
        } else {
            verify(isMultiLine(geoObj));
            out.multiLines.push_back(std::make_unique<MultiLineWithCRS>());
            parsed = parseMultiLine(geoObj, *out.multiLines.back());
        }
        if (!parsed)
            return false;
    }
    return true;
}

bool GeometryParser::parseLegacyPointAndDistance(const BSONObj& obj, PointWithCRS& out,
                                                 double& distance) {
    const std::vector<BSONElement> elements = elementsOf(obj);
    if (elements.size() != 3 || !elements[0].isNumber() || !elements[1].isNumber() ||
        !elements[2].isNumber())
        return false;
    out.crs = FLAT;
    out.flatPoint = Point(elements[0].numberDouble(), elements[1].numberDouble());
    distance = elements[2].numberDouble();
    if (isValidLngLat(out.flatPoint.x, out.flatPoint.y))
        setUpgradedPoint(out.flatPoint.x, out.flatPoint.y, out);
    return true;
}

}  // namespace telvo
