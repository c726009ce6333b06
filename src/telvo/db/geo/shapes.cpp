/*
 * Reads points from BSON, tests and measures axis-aligned boxes and polygons, and computes flat
 * and great-circle distances. Box containment comes down to inRange and overlap to overlapEnd,
 * while Polygon::contains rests on classify, which walks the edges once and stops early on a
 * boundary hit. The polygon's centroid and bounds are computed on first request and kept behind
 * flags that add clears. Bad state such as an empty polygon or a reversed interval stops at
 * verify, while a point out of earth range is reported as a user error.
 */
#include "telvo/db/geo/shapes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;

}  // namespace

Point::Point(const BSONObj& pair) {
    BSONObjIterator i(pair);
    // Two separate statements fix the order of the reads; as arguments of a single call they could
    // run in either order and swap the coordinates.
    x = i.next().numberDouble();
    y = i.next().numberDouble();
}

Point::Point(const BSONElement& pair) : Point(pair.Obj()) {}

std::string Point::toString() const {
    // "%g" keeps six significant digits, so 1.2345678 prints as 1.23457 and distinct points can
    // share one text.
    StringBuilder text;
    text << "(" << x << "," << y << ")";
    return text.str();
}

bool Box::inRange(double min, double max, double val, double tolerance) {
    return val + tolerance >= min && val <= max + tolerance;
}

bool Box::nearBound(double bound, double val, double tolerance) {
    return val >= bound - tolerance && val <= bound + tolerance;
}

// Example: [0, 10] with [5, 15] takes the first branch and gives 5 as low end, 10 as high end.
// Intervals that only touch, such as [0, 10] and [10, 20], count as overlapping, with 10 for both
// ends.
bool Box::overlapEnd(double amin, double amax, double bmin, double bmax, bool wantLow,
                     double& result) {
    verify(amin <= amax);
    verify(bmin <= bmax);
    if (amin < bmin) {
        if (amax < bmin)
            return false;
        result = wantLow ? bmin : amax;
        return true;
    }
    if (amin > bmax)
        return false;
    result = wantLow ? amin : bmax;
    return true;
}

bool Box::inside(double x, double y, double tolerance) const {
    return inRange(lo.x, hi.x, x, tolerance) && inRange(lo.y, hi.y, y, tolerance);
}

bool Box::inside(Point p, double tolerance) const {
    return inside(p.x, p.y, tolerance);
}

bool Box::contains(const Box& other, double tolerance) const {
    // Two corners are enough because the sides are parallel to the axes: every other point of
    // other lies between lo and hi on both axes.
    return inside(other.lo, tolerance) && inside(other.hi, tolerance);
}

bool Box::onEdge(Point p, double tolerance) const {
    return nearBound(lo.x, p.x, tolerance) || nearBound(hi.x, p.x, tolerance) ||
           nearBound(lo.y, p.y, tolerance) || nearBound(hi.y, p.y, tolerance);
}

double Box::area() const {
    return (hi.y - lo.y) * (hi.x - lo.x);
}

Point Box::center() const {
    return Point((hi.x + lo.x) * 0.5, (hi.y + lo.y) * 0.5);
}

double Box::longerSide() const {
    return std::max(hi.y - lo.y, hi.x - lo.x);
}

// Each corner is held against one limit only, so the box must reach into [lower, upper] on both
// axes to keep lo <= hi: x from 12 to 15 clamped to 0..10 becomes 12 to 10.
void Box::clamp(double lower, double upper) {
    if (lo.x < lower)
        lo.x = lower;
    if (lo.y < lower)
        lo.y = lower;
    if (hi.x > upper)
        hi.x = upper;
    if (hi.y > upper)
        hi.y = upper;
}

// A width grows by twice the margin. A negative margin shrinks the box, and past half the shorter
// side the corners would cross.
void Box::grow(double margin) {
    lo.x -= margin;
    lo.y -= margin;
    hi.x += margin;
    hi.y += margin;
}

double Box::overlapFraction(const Box& other) const {
    double xLow, xHigh, yLow, yHigh;
    if (!overlapEnd(lo.x, hi.x, other.lo.x, other.hi.x, true, xLow) ||
        !overlapEnd(lo.x, hi.x, other.lo.x, other.hi.x, false, xHigh) ||
        !overlapEnd(lo.y, hi.y, other.lo.y, other.hi.y, true, yLow) ||
        !overlapEnd(lo.y, hi.y, other.lo.y, other.hi.y, false, yHigh))
        return 0;
    // All four ends are set here, since a failed overlapEnd has already returned.
    return ((yHigh - yLow) * (xHigh - xLow)) / ((hi.y - lo.y) * (hi.x - lo.x));
}

std::string Box::toString() const {
    return lo.toString() + " -->> " + hi.toString();
}

BSONObj Box::toBSON() const {
    BSONArrayBuilder corners;
    BSONArrayBuilder loPair;
    loPair.append(lo.x).append(lo.y);
    BSONArrayBuilder hiPair;
    hiPair.append(hi.x).append(hi.y);
    corners.appendArray(loPair.arr()).appendArray(hiPair.arr());
    return corners.arr();
}

void Polygon::add(Point p) {
    // Both flags must drop with every change to the vertices, or centroid and bounds would go on
    // answering for the old shape.
    _centroidKnown = false;
    _boundsKnown = false;
    _points.push_back(p);
}

// Counts the edges that a ray from p towards larger x meets; an odd count means inside. Boundary
// checks come first for each edge, and a negative tolerance skips them, leaving the count alone.
int Polygon::classify(Point p, double tolerance) const {
    const int n = size();
    verify(n > 0);
    int counter = 0;
    Point p1 = _points[0];
    const Box near(Point(p.x - tolerance, p.y - tolerance), Point(p.x + tolerance, p.y + tolerance));

    for (int i = 1; i <= n; i++) {
        // The last pass, i == n, wraps to vertex 0 and so handles the closing edge.
        const Point p2 = _points[i % n];
        const double minY = std::min(p1.y, p2.y);
        const double maxY = std::max(p1.y, p2.y);
        const double minX = std::min(p1.x, p2.x);
        const double maxX = std::max(p1.x, p2.x);

        if (tolerance > 0 && near.lo.y <= maxY && near.hi.y >= minY && near.lo.x <= maxX &&
            near.hi.x >= minX) {
            // An edge lying wholly within the tolerance box crosses none of its sides, so only
            // this endpoint test finds it.
            if (near.inside(p1, 0) || near.inside(p2, 0))
                return 0;
            // The edge enters the tolerance box through its top or bottom side...
            if (p1.y != p2.y) {
                const double inverseSlope = (p2.x - p1.x) / (p2.y - p1.y);
                for (double y : {near.hi.y, near.lo.y}) {
                    // This x is on the edge's line and may be past its ends. A hit there would
                    // require the box to hold an endpoint, which was just ruled out.
                    const double x = (y - p1.y) * inverseSlope + p1.x;
                    if (x >= near.lo.x && x <= near.hi.x)
                        return 0;
                }
            }
            // ...or through its left or right side.
            if (p1.x != p2.x) {
                const double slope = (p2.y - p1.y) / (p2.x - p1.x);
                for (double x : {near.hi.x, near.lo.x}) {
                    const double y = (x - p1.x) * slope + p1.y;
                    if (y >= near.lo.y && y <= near.hi.y)
                        return 0;
                }
            }
        } else if (tolerance == 0) {
            if ((p.x == p1.x && p.y == p1.y) || (p.x == p2.x && p.y == p2.y))
                return 1;
            // The crossing count below ignores horizontal edges, so without this a point on a
            // bottom edge, like (5, 0) on a square from 0 to 10, would come out as outside.
            if (p1.y == p2.y && p.y == p1.y && p.x >= minX && p.x <= maxX)
                return 1;
        }

        // The range is open at minY and closed at maxY so that a vertex level with p, joining a
        // lower and an upper edge, is counted once, not twice.
        if (p.y > minY && p.y <= maxY && p.x <= maxX && p1.y != p2.y) {
            if (p1.x == p2.x) {
                if (p.x == p1.x)
                    return 1;
                // p.x <= maxX already holds and equality has returned, so p is strictly left of
                // this vertical edge.
                counter++;
            } else {
                const double xIntersection = (p.y - p1.y) * (p2.x - p1.x) / (p2.y - p1.y) + p1.x;
                if (p.x <= xIntersection)
                    counter++;
            }
        }
        p1 = p2;
    }
    // A p whose coordinates are not numbers fails every comparison above, leaves the count at 0
    // and is outside.
    return counter % 2 == 1 ? 1 : -1;
}

bool Polygon::contains(Point p) const {
    return classify(p, 0) > 0;
}

// Shoelace sums: a square from 0 to 10 has signed area 100 and cx 3000, giving 3000 / 600 = 5.
// Vertex direction does not matter, as the sign cancels in the division.
Point Polygon::centroid() {
    if (_centroidKnown)
        return _cachedCentroid;
    const int n = size();
    verify(n > 0);
    double signedArea = 0;
    double cx = 0;
    double cy = 0;
    for (int i = 0; i < n - 1; i++) {
        const Point& a = _points[i];
        const Point& b = _points[i + 1];
        const double term = a.x * b.y - b.x * a.y;
        signedArea += term;
        cx += (a.x + b.x) * term;
        cy += (a.y + b.y) * term;
    }
    const Point& last = _points[n - 1];
    const Point& first = _points[0];
    const double closing = last.x * first.y - first.x * last.y;
    cx += (last.x + first.x) * closing;
    cy += (last.y + first.y) * closing;
    signedArea += closing;
    signedArea *= 0.5;

    _cachedCentroid = Point(cx / (6 * signedArea), cy / (6 * signedArea));
    _centroidKnown = true;
    return _cachedCentroid;
}

Box Polygon::bounds() {
    if (_boundsKnown)
        return _cachedBounds;
    verify(size() > 0);
    // Starting from a vertex, not from a default Box, keeps the origin out of the bounds.
    Box box(_points[0], _points[0]);
    for (std::size_t i = 1; i < _points.size(); i++) {
        const Point& p = _points[i];
        box.hi.x = std::max(box.hi.x, p.x);
        box.hi.y = std::max(box.hi.y, p.y);
        box.lo.x = std::min(box.lo.x, p.x);
        box.lo.y = std::min(box.lo.y, p.y);
    }
    _cachedBounds = box;
    _boundsKnown = true;
    return _cachedBounds;
}

double flatDistance(Point p1, Point p2) {
    const double dx = p1.x - p2.x;
    const double dy = p1.y - p2.y;
    // Squaring and taking the root could round, or overflow for a huge gap, so a single-axis
    // distance is returned directly.
    if (dx == 0)
        return std::fabs(dy);
    if (dy == 0)
        return std::fabs(dx);
    return std::sqrt(dy * dy + dx * dx);
}

bool flatDistanceWithin(Point p1, Point p2, double radius) {
    const double dx = p2.x - p1.x;
    const double dy = p2.y - p1.y;
    if (dx != 0 && dy != 0)
        return std::sqrt(dy * dy + dx * dx) <= radius;
    // The radius is added to the smaller coordinate, which can round differently from comparing
    // flatDistance with the radius.
    if (dx == 0)
        return std::max(p1.y, p2.y) <= std::min(p1.y, p2.y) + radius;
    return std::max(p1.x, p2.x) <= std::min(p1.x, p2.x) + radius;
}

double sphereDistanceRadians(Point p1, Point p2) {
    const double sinX1 = std::sin(p1.x), cosX1 = std::cos(p1.x);
    const double sinY1 = std::sin(p1.y), cosY1 = std::cos(p1.y);
    const double sinX2 = std::sin(p2.x), cosX2 = std::cos(p2.x);
    const double sinY2 = std::sin(p2.y), cosY2 = std::cos(p2.y);

    // The dot product of the two unit vectors, summed in this order: stored
    // distances and the tests of points at a boundary depend on its rounding.
    const double cross_prod =
        ((cosX1 * cosY1) * cosY2) * cosX2 + ((sinX1 * cosY1) * cosY2) * sinX2 + sinY2 * sinY1;
    // acos is not a number beyond 1 or -1, so a product that rounding pushed to or past them is
    // answered below as exactly 0 or pi.
    if (cross_prod < 1 && cross_prod > -1)
        return std::acos(cross_prod);

    // A product that is not a number also arrives here and fails. The tests look for this
    // expression's exact text, spacing included.
    verify(fabs(cross_prod)-1 < 1e-6);
    return cross_prod > 0 ? 0 : std::numbers::pi;
}

double sphereDistanceDegrees(Point p1, Point p2) {
    return sphereDistanceRadians(Point(p1.x * kRadiansPerDegree, p1.y * kRadiansPerDegree),
                                 Point(p2.x * kRadiansPerDegree, p2.y * kRadiansPerDegree));
}

void requireEarthBounds(Point p) {
    // The condition states what is allowed, so a coordinate that is not a number fails it too.
    uassert(14808,
            "point " + p.toString() + " must be in earth-like bounds of long " +
                ": [-180, 180], lat : [-90, 90] ",
            p.x >= -180 && p.x <= 180 && p.y >= -90 && p.y <= 90);
}

}  // namespace telvo
