// GeometryParser turns a geometry document into the shape records of
// geometry_records.h. A geometry document is a GeoJSON object (longitude and
// latitude in degrees, parsed into S2 shapes on the sphere) or a legacy shape
// (plain plane coordinates, parsed into the planar shapes of shapes.h; a
// legacy point that is also a valid longitude/latitude pair gets its S2 form
// too).
//
// The operations come in pairs. The is-operation of a form answers whether a
// document is a well-formed instance of it and never fails on client input;
// the only message it gives is the warning "Invalid CRS: " followed by the
// document, for a GeoJSON form with an unaccepted "crs". The parse operation
// fills a freshly constructed record and may be called only on a document
// its is-operation accepted (a broken contract is a verify failure); it
// returns false when the shape cannot be built (an S2 polygon that is not
// valid, a hole outside its shell, a GeometryCollection member that fails),
// leaving the record partly filled for the caller to discard. Bad client
// geometry is always an answer, never an abort of the process: every S2
// shape is checked before S2 sees it, with S2's own debug checks off.
//
// The parser holds no state; any thread may call it. It is code of the
// spherical geometry module (geo_s2_module.h): only the module and the tests
// that link it call it directly; the rest of the program asks the module's
// face.

#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/geo/geometry_records.h"

namespace telvo {

class GeometryParser {
public:
    // A GeoJSON "Point" or a legacy point (an object or array of exactly two
    // numbers).
    static bool isPoint(const BSONObj& obj);
    // GeoJSON: a SPHERE point. Legacy: a FLAT point, also carrying its S2
    // point (flatUpgradedToSphere) when it is a valid longitude/latitude
    // pair. Always true.
    static bool parsePoint(const BSONObj& obj, PointWithCRS& out);

    // A GeoJSON "LineString".
    static bool isLine(const BSONObj& obj);
    // The positions without consecutive duplicates; SPHERE.
    static bool parseLine(const BSONObj& obj, LineWithCRS& out);

    // A GeoJSON "Polygon" or a legacy {$polygon: [point, point, point, ...]}.
    static bool isPolygon(const BSONObj& obj);
    // GeoJSON: the S2 polygon of the rings, SPHERE, false when it cannot be
    // built; each ring bounds the smaller of its two regions, whatever its
    // winding order. Legacy: the planar polygon, FLAT.
    static bool parsePolygon(const BSONObj& obj, PolygonWithCRS& out);

    // A legacy {$box: [corner, corner]}.
    static bool isBox(const BSONObj& obj);
    // The corners in the order written; FLAT; true.
    static bool parseBox(const BSONObj& obj, BoxWithCRS& out);

    // A legacy {$center: [point, radius]} or {$centerSphere: [point, radius]}.
    static bool isCap(const BSONObj& obj);
    // "$center": the circle, FLAT, true. "$centerSphere": the circle and the
    // S2 cap of the radius in radians, SPHERE; false when the radius is
    // negative or not a number, which no cap has.
    static bool parseCap(const BSONObj& obj, CapWithCRS& out);

    static bool isMultiPoint(const BSONObj& obj);
    // One S2 point and its leaf cell per position, duplicates kept; true.
    static bool parseMultiPoint(const BSONObj& obj, MultiPointWithCRS& out);

    static bool isMultiLine(const BSONObj& obj);
    // One polyline per line, without consecutive duplicate positions.
    static bool parseMultiLine(const BSONObj& obj, MultiLineWithCRS& out);

    static bool isMultiPolygon(const BSONObj& obj);
    // One S2 polygon per polygon; false at the first that cannot be built.
    static bool parseMultiPolygon(const BSONObj& obj, MultiPolygonWithCRS& out);

    // A GeoJSON "GeometryCollection" of at least one member, every member a
    // simple GeoJSON form (no legacy shape, no nested collection).
    static bool isGeometryCollection(const BSONObj& obj);
    // Every member into its list; false at the first member that fails.
    static bool parseGeometryCollection(const BSONObj& obj, GeometryCollection& out);

    // Any document: true only for exactly three numbers [x, y, distance],
    // giving a FLAT point (upgraded when a valid longitude/latitude pair) and
    // the distance unchanged. Nothing is written when false.
    static bool parseLegacyPointAndDistance(const BSONObj& obj, PointWithCRS& out,
                                            double& distance);
};

}  // namespace telvo
