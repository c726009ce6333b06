// The planar shapes of legacy (flat) geometry and the distance functions.
//
// Point, Circle, Box and Polygon are plain values in the units of the data,
// copied freely; none shares state with another. When a point stands for
// earth-like coordinates, x is the longitude and y the latitude, in degrees.
// The box and polygon tests take a tolerance that widens every side; 0 gives
// the exact test. A box never reorders its corners: its tests assume lo <= hi
// on both axes.
//
// A Polygon caches its centroid and bounds on first use, so those two calls
// modify it: a polygon shared between threads must be read through copies, or
// have both computed before it is shared. Everything else is safe from any
// thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"

namespace telvo {

class Point {
public:
    Point() = default;
    Point(double xValue, double yValue) : x(xValue), y(yValue) {}
    // x and y are the numeric values of the first two elements, whatever their
    // names; a non-number reads as 0 and a missing second element gives y = 0.
    // An object with no elements fails the document iterator's verify.
    explicit Point(const BSONObj& pair);
    // The same on the element's embedded document or array; any other
    // element is user error 10065.
    explicit Point(const BSONElement& pair);

    // "(x,y)", each number printed with "%g".
    std::string toString() const;

    double x = 0;
    double y = 0;
};

class Circle {
public:
    // The center is (0, 0); the radius is 0 until the caller assigns it.
    Circle() = default;
    Circle(double radiusValue, Point centerValue) : radius(radiusValue), center(centerValue) {}

    double radius = 0;
    Point center;
};

class Box {
public:
    Box() = default;
    // lo = (x, y), hi = (x + size, y + size).
    Box(double x, double y, double size) : lo(x, y), hi(x + size, y + size) {}
    // The corners in the order passed.
    Box(Point loValue, Point hiValue) : lo(loValue), hi(hiValue) {}

    // val + tolerance >= min and val <= max + tolerance.
    static bool inRange(double min, double max, double val, double tolerance);
    // val lies within tolerance of bound, both ends included.
    static bool nearBound(double bound, double val, double tolerance);
    // One end of the overlap of [amin, amax] and [bmin, bmax]: the low end
    // when wantLow, else the high end, which is the true end only when the
    // intervals overlap partly (when one holds the other it is the high end
    // of the interval that starts first). False, leaving result alone, when
    // they are disjoint. A reversed interval fails verify "amin <= amax" or
    // "bmin <= bmax".
    static bool overlapEnd(double amin, double amax, double bmin, double bmax, bool wantLow,
                           double& result);

    // The boundary is inside.
    bool inside(double x, double y, double tolerance = 0) const;
    bool inside(Point p, double tolerance = 0) const;
    // Both corners of other are inside this box.
    bool contains(const Box& other, double tolerance = 0) const;
    // The point lies within tolerance of one of the four side lines, which
    // run on past the box's corners.
    bool onEdge(Point p, double tolerance = 0) const;

    double area() const;
    Point center() const;
    double longerSide() const;
    // Raises lo.x and lo.y to lower where they are below it and lowers hi.x
    // and hi.y to upper where they are above it.
    void clamp(double lower, double upper);
    // Moves every side outward by margin.
    void grow(double margin);
    // The overlap's area over this box's area (the overlap's high ends as
    // overlapEnd gives them); 0 when disjoint, not finite for a box of zero
    // area. A reversed box fails overlapEnd's verify.
    double overlapFraction(const Box& other) const;

    // lo.toString() + " -->> " + hi.toString().
    std::string toString() const;
    // The array [[lo.x, lo.y], [hi.x, hi.y]].
    BSONObj toBSON() const;

    Point lo;
    Point hi;
};

// The vertices in order; the closing edge from the last vertex back to the
// first is implied. centroid, bounds and the tests need at least one vertex.
class Polygon {
public:
    Polygon() = default;
    explicit Polygon(std::vector<Point> points) : _points(std::move(points)) {}

    // Appends a vertex and forgets the cached centroid and bounds.
    void add(Point p);
    int size() const {
        return static_cast<int>(_points.size());
    }
    const std::vector<Point>& points() const {
        return _points;
    }

    // 1 inside, -1 outside, 0 within tolerance of an edge or a vertex, by a
    // crossing-number test. With tolerance 0 it never answers 0: a point on
    // a vertex, a horizontal or a vertical edge is inside, a point on a
    // sloped edge is inside where the polygon lies to the edge's left.
    int classify(Point p, double tolerance) const;
    // classify(p, 0) > 0.
    bool contains(Point p) const;
    // The area centroid; not a number for a polygon of zero signed area.
    Point centroid();
    Box bounds();

private:
    std::vector<Point> _points;
    Point _cachedCentroid;
    bool _centroidKnown = false;
    Box _cachedBounds;
    bool _boundsKnown = false;
};

// The Euclidean distance, exact when the points share a coordinate.
double flatDistance(Point p1, Point p2);
// The Euclidean distance is at most radius (inclusive); no square root when
// the points share a coordinate.
bool flatDistanceWithin(Point p1, Point p2, double radius);
// The great-circle angle on the unit sphere between two (longitude, latitude)
// points in radians; callers multiply by a radius of their own. A dot product
// rounded beyond +-1 by 1e-6 or more fails verify.
double sphereDistanceRadians(Point p1, Point p2);
// The same for points given in degrees; the result is still in radians.
double sphereDistanceDegrees(Point p1, Point p2);
// Returns when -180 <= x <= 180 and -90 <= y <= 90; else user error 14808.
void requireEarthBounds(Point p);

}  // namespace telvo
