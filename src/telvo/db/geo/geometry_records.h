// The shape records a parsed geometry fills: one plain record per GeoJSON or
// legacy form, each tagged with the coordinate system its numbers are in.
// GeometryParser (geoparser.h) writes them; the geo query container reads
// them. A record owns the shapes of its lists of owned shapes (unique_ptr)
// and frees them when it is destroyed. Records are not shared between
// threads while they are being filled.

#pragma once

#include <memory>
#include <vector>

#include "telvo/db/geo/s2.h"
#include "telvo/db/geo/shapes.h"

namespace telvo {

// FLAT: legacy plane coordinates; SPHERE: longitude and latitude in degrees
// on the sphere.
enum CRS { FLAT = 0, SPHERE = 1 };

struct PointWithCRS {
    // The zero vector until a spherical form is parsed.
    S2Point point;
    // The leaf cell that contains `point`.
    S2Cell cell;
    // The two numbers as written.
    Point flatPoint;
    CRS crs = FLAT;
    // A FLAT point whose numbers are a valid longitude and latitude, and which
    // therefore also carries `point` and `cell`.
    bool flatUpgradedToSphere = false;
};

struct LineWithCRS {
    S2Polyline line;
    CRS crs = FLAT;
};

// Only the member that matches `crs` is filled: `polygon` for SPHERE,
// `flatPolygon` for FLAT.
struct PolygonWithCRS {
    S2Polygon polygon;
    Polygon flatPolygon;
    CRS crs = FLAT;
};

// Always FLAT.
struct BoxWithCRS {
    Box box;
    CRS crs = FLAT;
};

// `circle` holds the center and radius as written; `cap` is filled for the
// spherical form only, with the radius as an angle in radians.
struct CapWithCRS {
    S2Cap cap;
    Circle circle;
    CRS crs = FLAT;
};

// The three multi-geometries are spherical by construction: their `crs` is
// never set and never read.
struct MultiPointWithCRS {
    std::vector<S2Point> points;
    // One leaf cell per point, in the order of `points`.
    std::vector<S2Cell> cells;
    CRS crs = SPHERE;
};

struct MultiLineWithCRS {
    std::vector<std::unique_ptr<S2Polyline>> lines;
    CRS crs = SPHERE;
};

struct MultiPolygonWithCRS {
    std::vector<std::unique_ptr<S2Polygon>> polygons;
    CRS crs = SPHERE;
};

struct GeometryCollection {
    std::vector<PointWithCRS> points;
    std::vector<std::unique_ptr<LineWithCRS>> lines;
    std::vector<std::unique_ptr<PolygonWithCRS>> polygons;
    std::vector<std::unique_ptr<MultiPointWithCRS>> multiPoints;
    std::vector<std::unique_ptr<MultiLineWithCRS>> multiLines;
    std::vector<std::unique_ptr<MultiPolygonWithCRS>> multiPolygons;
};

}  // namespace telvo
