// The shape records a parsed geometry fills: one plain record per GeoJSON or
// legacy form, each tagged with the coordinate system its numbers are in.
// GeometryParser (geoparser.h) writes them; the geo query container reads
// them. Records are not shared between threads while they are being filled.
//
// This header names no S2 type whole: the whole program reads the flat
// parts of points, boxes, circles and polygons (the planner, the 2d
// stages), while only the spherical geometry module (geo_s2_module.h) makes
// and reads their S2 shapes, which the records hold through pointers to
// types declared here only. The records of lines, multi-geometries and
// collections are the module's alone (spherical_records.h).

#pragma once

#include <memory>

#include "telvo/db/geo/shapes.h"

class S2Cap;
class S2Polygon;

namespace telvo {

// FLAT: legacy plane coordinates; SPHERE: longitude and latitude in degrees
// on the sphere.
enum CRS { FLAT = 0, SPHERE = 1 };

// A point of the unit sphere: the x, y and z of the S2 point that the
// spherical geometry code makes of a longitude and latitude.
struct SpherePoint {
    double x = 0;
    double y = 0;
    double z = 0;
};

struct PointWithCRS {
    // The zero vector until a spherical form is parsed.
    SpherePoint point;
    // The two numbers as written.
    Point flatPoint;
    CRS crs = FLAT;
    // A FLAT point whose numbers are a valid longitude and latitude, and which
    // therefore also carries `point`.
    bool flatUpgradedToSphere = false;
};

// Only the member that matches `crs` is filled: `polygon` for SPHERE,
// `flatPolygon` for FLAT. `polygon` is null until a spherical form is
// parsed, and is not changed once its record is parsed.
struct PolygonWithCRS {
    std::shared_ptr<S2Polygon> polygon;
    Polygon flatPolygon;
    CRS crs = FLAT;
};

// Always FLAT.
struct BoxWithCRS {
    Box box;
    CRS crs = FLAT;
};

// `circle` holds the center and radius as written; `cap` is filled for the
// spherical form only (else null), with the radius as an angle in radians.
struct CapWithCRS {
    std::shared_ptr<const S2Cap> cap;
    Circle circle;
    CRS crs = FLAT;
};

// The spherical geometry module's records (spherical_records.h).
struct LineWithCRS;
struct MultiPointWithCRS;
struct MultiLineWithCRS;
struct MultiPolygonWithCRS;
struct GeometryCollection;

}  // namespace telvo
