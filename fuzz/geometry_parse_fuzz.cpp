// Fuzz target: untrusted bytes as a geometry document. The bytes are
// validated first (a document validateBSON refuses is not a geometry); a
// valid one goes through every recognition test of the geometry parser, and
// each form that accepts it is parsed into a fresh record. Nothing may crash
// or abort: bad geometry is a false answer. A shape that parses must be one
// S2 accepts as valid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/geo/geoparser.h"
#include "telvo/db/geo/spherical_records.h"

namespace {

using telvo::BSONObj;
using telvo::GeometryParser;

void requireValid(bool valid) {
    if (!valid)
        std::abort();
}

void parseEveryForm(const BSONObj& geometry) {
    if (GeometryParser::isPoint(geometry)) {
        telvo::PointWithCRS point;
        requireValid(GeometryParser::parsePoint(geometry, point));
    }
    if (GeometryParser::isLine(geometry)) {
        telvo::LineWithCRS line;
        if (GeometryParser::parseLine(geometry, line))
            requireValid(line.line.IsValid());
    }
    if (GeometryParser::isPolygon(geometry)) {
        telvo::PolygonWithCRS polygon;
        if (GeometryParser::parsePolygon(geometry, polygon) && polygon.crs == telvo::SPHERE)
            requireValid(polygon.polygon->IsValid());
    }
    if (GeometryParser::isBox(geometry)) {
        telvo::BoxWithCRS box;
        requireValid(GeometryParser::parseBox(geometry, box));
    }
    if (GeometryParser::isCap(geometry)) {
        telvo::CapWithCRS cap;
        if (GeometryParser::parseCap(geometry, cap) && cap.crs == telvo::SPHERE)
            requireValid(cap.cap->is_valid());
    }
    if (GeometryParser::isMultiPoint(geometry)) {
        telvo::MultiPointWithCRS multiPoint;
        requireValid(GeometryParser::parseMultiPoint(geometry, multiPoint));
    }
    if (GeometryParser::isMultiLine(geometry)) {
        telvo::MultiLineWithCRS multiLine;
        if (GeometryParser::parseMultiLine(geometry, multiLine)) {
            for (const auto& line : multiLine.lines)
                requireValid(line->IsValid());
        }
    }
    if (GeometryParser::isMultiPolygon(geometry)) {
        telvo::MultiPolygonWithCRS multiPolygon;
        if (GeometryParser::parseMultiPolygon(geometry, multiPolygon)) {
            for (const auto& polygon : multiPolygon.polygons)
                requireValid(polygon->IsValid());
        }
    }
    if (GeometryParser::isGeometryCollection(geometry)) {
        telvo::GeometryCollection collection;
        (void)GeometryParser::parseGeometryCollection(geometry, collection);
    }
    telvo::PointWithCRS centroid;
    double distance = 0;
    (void)GeometryParser::parseLegacyPointAndDistance(geometry, centroid, distance);
}

}  // namespace

// The "Invalid CRS: " warnings would otherwise fill the run's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::initLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj document(bytes.get());
    parseEveryForm(document);
    // A geometry usually sits in a field of a document or of a query.
    telvo::BSONObjIterator fields(document);
    while (fields.hasMore()) {
        const telvo::BSONElement field = fields.next();
        if (field.isABSONObj())
            parseEveryForm(field.embeddedObject());
    }
    return 0;
}
