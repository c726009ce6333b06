/*
 * Turns S2 cells into the text the index stores, builds queries that match that text, and measures
 * distances on the sphere. For keys, a geometry is parsed, covered within the index's levels and
 * written out cell by cell; for queries, the cells of a covering become prefix patterns plus the
 * exact texts of their ancestors. Both sides go through cellIdText, and must, or stored keys and
 * queries would no longer meet. Distances are worked out as angles and scaled to meters only at
 * the end, with two special values: a huge one for nothing to measure and a negative one for
 * failure.
 */
#include "telvo/db/index/s2_keys.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/geo/geometry_records.h"
#include "telvo/db/geo/geoparser.h"
#include "telvo/db/geo/geoquery.h"
#include "telvo/db/geo/spherical_records.h"

namespace telvo {

namespace {

// No real angle exceeds pi, so this loses every std::min against a measured one and is a fitting
// start for each minimum.
constexpr double kNoDistance = std::numeric_limits<double>::max();

// Level arithmetic may leave S2's range of 0 to 30: two levels finer than 30 is 32, which comes
// back as 30.
int clampLevel(int level) {
    return std::max(0, std::min(S2CellId::kMaxLevel, level));
}

// Each element is dereferenced to reach the minDistance overload of its shape, so the list must
// hold no null pointer.
template <class List>
double minOverOwned(const S2Point& point, const List& shapes) {
    double best = kNoDistance;
    for (const auto& shape : shapes)
        best = std::min(best, S2KeyUtil::minDistance(point, *shape));
    return best;
}

// The smallest angle from point to any shape of a geometry collection,
// the members of its multi-geometries included.
double minDistanceToCollection(const S2Point& point, const GeometryCollection& collection) {
    // One running minimum goes through all six lists. Overload resolution picks the measure, and
    // an empty list leaves the minimum as it was.
    double best = kNoDistance;
    for (const PointWithCRS& member : collection.points)
        best = std::min(best, S2KeyUtil::minDistance(point, toS2Point(member.point)));
    for (const auto& line : collection.lines)
        best = std::min(best, S2KeyUtil::minDistance(point, line->line));
    for (const auto& polygon : collection.polygons)
        best = std::min(best, S2KeyUtil::minDistance(point, *polygon->polygon));
    for (const auto& multiPoint : collection.multiPoints)
        best = std::min(best, S2KeyUtil::minDistance(point, multiPoint->points));
    for (const auto& multiLine : collection.multiLines)
        best = std::min(best, S2KeyUtil::minDistance(point, multiLine->lines));
    for (const auto& multiPolygon : collection.multiPolygons)
        best = std::min(best, S2KeyUtil::minDistance(point, multiPolygon->polygons));
    return best;
}

// Negative, so it cannot be mistaken for an angle; zero would mean that the point lies on the
// geometry.
constexpr double kUnmeasurable = -1;

// When `is` accepts the geometry: true, with *radians the measure of its
// parse, or kUnmeasurable when the parse fails or measure refuses it.
template <class Record, class Measure>
bool measureKind(bool (*is)(const BSONObj&), bool (*parse)(const BSONObj&, Record&), const BSONObj& geometry,
                 Measure measure, double* radians) {
    // The result says whether the kind matched, not whether measuring worked. A geometry of this
    // kind that fails to parse still returns true, which keeps the caller from trying it as
    // another kind.
    if (!is(geometry))
        return false;
    Record record;
    *radians = parse(geometry, record) ? measure(record) : kUnmeasurable;
    return true;
}

// The angle from point to the geometry in radians, or kUnmeasurable when
// the geometry is of no measurable kind or does not parse. The kinds are
// tried from the most to the least specific.
double angleToGeometry(const S2Point& point, const BSONObj& geometry) {
    // Remains the answer when none of the kinds below accepts the geometry.
    double radians = kUnmeasurable;
    auto toList = [&](const auto& record) { return S2KeyUtil::minDistance(point, record.points); };
    // The || chain stops at the first kind that accepts the geometry, so the order decides which
    // parser reads a document that more than one check would accept. The combined result is not
    // needed, as the answer is left in radians.
    measureKind(&GeometryParser::isGeometryCollection, &GeometryParser::parseGeometryCollection, geometry,
                [&](const GeometryCollection& c) { return minDistanceToCollection(point, c); }, &radians) ||
        measureKind(&GeometryParser::isMultiPoint, &GeometryParser::parseMultiPoint, geometry, toList, &radians) ||
        measureKind(&GeometryParser::isMultiLine, &GeometryParser::parseMultiLine, geometry,
                    [&](const MultiLineWithCRS& m) { return S2KeyUtil::minDistance(point, m.lines); }, &radians) ||
        measureKind(&GeometryParser::isMultiPolygon, &GeometryParser::parseMultiPolygon, geometry,
                    [&](const MultiPolygonWithCRS& m) { return S2KeyUtil::minDistance(point, m.polygons); },
                    &radians) ||
        // A legacy $polygon has no spherical form to measure.
        measureKind(&GeometryParser::isPolygon, &GeometryParser::parsePolygon, geometry,
                    [&](const PolygonWithCRS& p) {
                        return p.crs == SPHERE ? S2KeyUtil::minDistance(point, *p.polygon) : kUnmeasurable;
                    },
                    &radians) ||
        measureKind(&GeometryParser::isLine, &GeometryParser::parseLine, geometry,
                    [&](const LineWithCRS& l) { return S2KeyUtil::minDistance(point, l.line); }, &radians) ||
        // A legacy pair that is no longitude/latitude has no place on the
        // sphere.
        measureKind(&GeometryParser::isPoint, &GeometryParser::parsePoint, geometry,
                    [&](const PointWithCRS& p) {
                        // The conditional operator binds more loosely than ||, so either condition
                        // is enough for the distance to be measured.
                        return p.crs == SPHERE || p.flatUpgradedToSphere ? S2KeyUtil::minDistance(point, toS2Point(p.point))
                                                                         : kUnmeasurable;
                    },
                    &radians);
    return radians;
}

}  // namespace

// Finer cells have higher level numbers, so the coarsest level becomes the coverer's minimum and
// the finest its maximum.
void S2IndexSettings::applyToCoverer(S2RegionCoverer* coverer) const {
    S2RegionCoverer::Options* options = coverer->mutable_options();
    options->set_min_level(clampLevel(coarsestIndexedLevel));
    options->set_max_level(clampLevel(finestIndexedLevel));
    options->set_max_cells(maxCoveringCells);
}

int S2KeyUtil::closestLevel(double radians) {
    // Written as a negation so that NaN, which fails every comparison, takes this branch too.
    if (!(radians > 0))
        return S2CellId::kMaxLevel;
    // For 0.01 radians the limit is about 0.0141: the average edge at level 6, about 0.0228, is
    // too long, and at level 7, about 0.0114, it fits, so the result is 7.
    return S2::kAvgEdge.GetClosestLevel(radians);
}

std::string S2KeyUtil::cellIdText(const S2CellId& id) {
    if (!id.is_valid()) {
        // Sixteen hex digits and the terminating zero.
        char hex[17];
        std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(id.id()));
        return std::string("Invalid: ") + hex;
    }
    std::string text;
    text.reserve(2 + id.level());
    text += static_cast<char>('0' + id.face());
    text += 'f';
    // Digits run from the coarsest level to the finest, which makes a parent's text a prefix of
    // its children's. Face 0 with child 2 and then child 0 gives "0f20", inside "0f2". Each
    // position is 0 to 3, so one character per level is enough.
    for (int level = 1; level <= id.level(); ++level)
        text += static_cast<char>('0' + id.child_position(level));
    return text;
}

bool S2KeyUtil::keysForGeometry(const BSONObj& geometry, const S2IndexSettings& params,
                                std::vector<std::string>* out) {
    S2RegionCoverer coverer;
    params.applyToCoverer(&coverer);
    GeometryContainer container;
    // The region is asked for only after a successful parse. On failure nothing has been appended
    // to out.
    if (!container.parseFrom(geometry) || !container.hasS2Region())
        return false;
    coverToKeys(&coverer, container.getRegion(), out);
    return true;
}

void S2KeyUtil::coverToKeys(S2RegionCoverer* coverer, const S2Region& region, std::vector<std::string>* out) {
    // The covering goes into a local list, so texts already in out are kept and the new ones
    // follow them.
    std::vector<S2CellId> covering;
    coverer->GetCovering(region, &covering);
    for (const S2CellId& cell : covering)
        out->push_back(cellIdText(cell));
}

std::vector<S2CellId> S2KeyUtil::coarserAncestors(const std::vector<S2CellId>& cells, int coarsestIndexedLevel) {
    std::vector<S2CellId> ancestors;
    // When every cell is already at the coarsest level or above it, no coarser indexed cell could
    // contain one, and the set below is never built.
    const bool considerCoarser = std::any_of(cells.begin(), cells.end(), [&](const S2CellId& cell) {
        return cell.level() > coarsestIndexedLevel;
    });
    if (!considerCoarser)
        return ancestors;
    // Neighbouring cells share ancestors. For "0f20" and "0f21" with coarsest level 0, both walks
    // meet "0f2" and "0f", and each is returned once.
    std::unordered_set<std::uint64_t> seen;
    for (const S2CellId& cell : cells) {
        // A level-0 cell has no parent: the walk stops there.
        for (int level = cell.level() - 1; level >= std::max(coarsestIndexedLevel, 0); --level) {
            const S2CellId ancestor = cell.parent(level);
            if (seen.insert(ancestor.id()).second)
                ancestors.push_back(ancestor);
        }
    }
    return ancestors;
}

BSONObj S2KeyUtil::coverAsQuery(const std::vector<S2CellId>& cells, const std::string& field,
                                int coarsestIndexedLevel) {
    BSONObjBuilder in;
    // The counter runs on through both loops, because its values are the field names of one array
    // and must not repeat.
    int position = 0;
    for (const S2CellId& cell : cells)
        in.appendRegex(std::to_string(position++), "^" + cellIdText(cell), "");
    // A prefix pattern finds keys at or inside its cell, not larger ones around it. With cell
    // "0f20" and coarsest level 1, the list is the pattern ^0f20 and then the exact text "0f2",
    // which catches a large shape indexed by the parent cell.
    for (const S2CellId& ancestor : coarserAncestors(cells, coarsestIndexedLevel))
        in.append(std::to_string(position++), cellIdText(ancestor));
    BSONObjBuilder condition;
    condition.appendArray("$in", in.obj());
    BSONObjBuilder query;
    query.append(field, condition.obj());
    return query.obj();
}

bool S2KeyUtil::distanceTo(const S2Point& point, const BSONObj& geometry, double* meters) {
    const double radians = angleToGeometry(point, geometry);
    // On failure meters is left as the caller had it.
    if (radians < 0)
        return false;
    *meters = radians * kRadiusOfEarthInMeters;
    return true;
}

void S2KeyUtil::setCoverLimitsForArea(double area, S2RegionCoverer* coverer, int coarsestIndexedLevel) {
    // Takes the region as a square, whose side is the root of its area. An area of 0.0001 gives a
    // side of 0.01 and level 7, then 9 with the two added.
    const int level = 2 + closestLevel(std::sqrt(area));
    // A small region is held at the coarsest indexed level: 9 against 7 gives levels 7 to 11. A
    // large one goes coarser: an area of 1 gives 3, so levels 3 to 7. The cell limit of the
    // coverer is not touched.
    const int minLevel = clampLevel(std::min(level, coarsestIndexedLevel));
    S2RegionCoverer::Options* options = coverer->mutable_options();
    options->set_min_level(minLevel);
    options->set_max_level(clampLevel(minLevel + 4));
}

double S2KeyUtil::minDistance(const S2Point& point, const S2Point& target) {
    return S1Angle(point, target).radians();
}

double S2KeyUtil::minDistance(const S2Point& point, const S2Polyline& line) {
    // Project needs at least one vertex, so an empty line must be answered before the call.
    if (line.num_vertices() == 0)
        return kNoDistance;
    // Project requires somewhere to put the index of the next vertex; the distance does not use
    // it.
    int nextVertex = 0;
    return S1Angle(point, line.Project(point, &nextVertex)).radians();
}

double S2KeyUtil::minDistance(const S2Point& point, const S2Polygon& polygon) {
    if (polygon.is_empty())
        return kNoDistance;
    // Project returns the point itself when the polygon contains it, so the distance inside is
    // zero; inside a hole it is the distance to the boundary.
    return S1Angle(point, polygon.Project(point)).radians();
}

double S2KeyUtil::minDistance(const S2Point& point, const std::vector<S2Point>& points) {
    double best = kNoDistance;
    for (const S2Point& target : points)
        best = std::min(best, minDistance(point, target));
    return best;
}

double S2KeyUtil::minDistance(const S2Point& point, const std::vector<std::unique_ptr<S2Polyline>>& lines) {
    return minOverOwned(point, lines);
}

double S2KeyUtil::minDistance(const S2Point& point, const std::vector<std::unique_ptr<S2Polygon>>& polygons) {
    return minOverOwned(point, polygons);
}

}  // namespace telvo
