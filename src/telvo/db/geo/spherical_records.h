// The shape records of the spherical geometry module (geo_s2_module.h): the
// lines, multi-geometries and collections, which only the module makes and
// reads, and the conversions between the records' SpherePoint and S2's
// point. Included only by code of the module and by the tests that link it:
// any other code that included S2's headers would link S2 at start. A record
// owns the shapes of its lists of owned shapes (unique_ptr) and frees them
// when it is destroyed.

#pragma once

#include <memory>
#include <vector>

#include "telvo/db/geo/geometry_records.h"
#include "telvo/db/geo/s2.h"

namespace telvo {

inline S2Point toS2Point(const SpherePoint& point) {
    return S2Point(point.x, point.y, point.z);
}

inline SpherePoint toSpherePoint(const S2Point& point) {
    return SpherePoint{point.x(), point.y(), point.z()};
}

// The leaf cell that contains the point.
inline S2Cell leafCellOf(const S2Point& point) {
    return S2Cell(S2CellId(point));
}

struct LineWithCRS {
    S2Polyline line;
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
