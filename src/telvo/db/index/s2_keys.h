// The operations on S2 cell coverings that the 2dsphere index and the
// spherical query code share: the stored text of a cell, a geometry's
// covering as index key texts, a covering as query bounds, the levels a
// query covering uses, and the distance from a point to a stored geometry.
//
// The stored text of a cell is binding for every index on disk: the face
// digit "0" to "5", the letter "f", then one digit "0" to "3" per level (the
// cell's child position at that level), so that a cell's text is a prefix of
// the texts of all cells inside it.
//
// S2IndexSettings is a plain value fixed when an index is opened; S2KeyUtil
// holds no state. Every call makes its own coverer, so any thread may call
// them at once. This is code of the spherical geometry module
// (geo/geo_s2_module.h), included only by the module and its tests.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/geo/spherical_records.h"

namespace telvo {

// Earth's radius as the spherical geo code measures distances, in meters.
constexpr double kRadiusOfEarthInMeters = 6378100.0;

struct S2IndexSettings {
    // A document with more keys than this is logged (and still indexed).
    std::uint64_t keysWarningThreshold = 200;
    int maxCoveringCells = 50;
    // The coverer's maximum and minimum cell levels (0 to 30).
    int finestIndexedLevel = 14;
    int coarsestIndexedLevel = 7;
    double earthRadiusMeters = kRadiusOfEarthInMeters;

    // Sets the coverer's minimum level, maximum level and maximum cell count.
    void applyToCoverer(S2RegionCoverer* coverer) const;
};

class S2KeyUtil {
public:
    // The level whose average cell edge is closest to `radians`: the smallest
    // level whose average edge is at most sqrt(2) times the angle; 30 when no
    // level is, or when the angle is not positive (or not a number).
    static int closestLevel(double radians);

    // The stored text of a cell (see above); "Invalid: " and the id as 16
    // lower-case hex digits for an id that is no cell.
    static std::string cellIdText(const S2CellId& id);

    // The cell texts of the covering of the geometry document, in covering
    // order; false when the document is no geometry with a spherical region.
    static bool keysForGeometry(const BSONObj& geometry, const S2IndexSettings& params,
                                std::vector<std::string>* out);

    // Appends the text of each cell of the coverer's covering of region.
    static void coverToKeys(S2RegionCoverer* coverer, const S2Region& region, std::vector<std::string>* out);

    // The ancestors of the cells from their parents down to level
    // coarsestIndexedLevel, each once, in no particular order; none when no
    // cell is finer than that level. Indexed cells this coarse or finer
    // that contain a cell are among them.
    static std::vector<S2CellId> coarserAncestors(const std::vector<S2CellId>& cells, int coarsestIndexedLevel);

    // {field: {$in: [...]}}: the regular expression "^" + text of every cell
    // in order, then, when some cell is finer than coarsestIndexedLevel, the
    // plain texts of the cells' ancestors down to that level (each once, in
    // no particular order), which match coarser keys that contain a cell.
    static BSONObj coverAsQuery(const std::vector<S2CellId>& cells, const std::string& field,
                                int coarsestIndexedLevel);

    // The shortest distance in meters on the earth from point (a unit
    // vector) to the stored geometry; false when the document is no point,
    // line, polygon, multi-geometry or geometry collection that parses.
    static bool distanceTo(const S2Point& point, const BSONObj& geometry, double* meters);

    // Sets the coverer's levels for a query region of `area` steradians: the
    // minimum level is the smaller of coarsestIndexedLevel and two levels
    // finer than the closest level of sqrt(area), the maximum four above the
    // minimum (at most 30).
    static void setCoverLimitsForArea(double area, S2RegionCoverer* coverer, int coarsestIndexedLevel);

    // The smallest angle in radians from point to the target; the largest
    // double for an empty list (and for a line or polygon without vertices).
    static double minDistance(const S2Point& point, const S2Point& target);
    static double minDistance(const S2Point& point, const S2Polyline& line);
    static double minDistance(const S2Point& point, const S2Polygon& polygon);
    static double minDistance(const S2Point& point, const std::vector<S2Point>& points);
    static double minDistance(const S2Point& point, const std::vector<std::unique_ptr<S2Polyline>>& lines);
    static double minDistance(const S2Point& point, const std::vector<std::unique_ptr<S2Polygon>>& polygons);
};

}  // namespace telvo
