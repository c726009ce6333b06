// The geo query container's parsing and shape tests: code of the spherical
// geometry module (geo_s2_module.h), which GeometryContainer's calls reach
// through the module's face.
#include "telvo/db/geo/geoquery.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/geo/geoparser.h"
#include "telvo/db/geo/spherical_records.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

// Tolerance of the polygon-contains-line test: the one clipped piece must
// cover the whole line within this angle.
const S1Angle kLineCoverTolerance = S1Angle::Degrees(1e-10);

// Says whether a point has a place on the sphere. The flat pair [1, 2] does through its upgrade
// flag; [500, 2] does not. Parsing, region lookup and piece building all use this one rule.
bool isSpherical(const PointWithCRS& point) {
    return point.crs == SPHERE || point.flatUpgradedToSphere;
}

bool polygonContainsPoint(const S2Polygon& polygon, const S2Cell& cell, const S2Point& point) {
    // A point on an edge or a vertex is not strictly inside; the leaf cell
    // around it still meets the polygon, so boundary points count.
    return polygon.Contains(point) || polygon.MayIntersect(cell);
}

// Clipping yields the parts of the line inside the polygon. No part means the line is outside, and
// several mean it leaves and comes back. A single part may still be too short: the line from [1,
// 1] to [15, 5] against a square of 0 to 10 gives one part that stops at the edge, so the cover
// test refuses it.
bool polygonContainsLine(const S2Polygon& polygon, const S2Polyline& line) {
    const std::vector<std::unique_ptr<S2Polyline>> pieces = polygon.IntersectWithPolyline(line);
    return pieces.size() == 1 && pieces[0]->NearlyCovers(line, kLineCoverTolerance);
}

bool lineMeetsPolygon(const S2Polyline& line, const S2Polygon& polygon) {
    return !polygon.IntersectWithPolyline(line).empty();
}

}  // namespace

namespace {

// A parsed point and its leaf cell, made in one allocation that the
// container's point and cell share.
struct PointAndCell {
    PointWithCRS point;
    S2Cell cell;
};

// A fresh record in the slot, filled by the parse.
template <class Record>
bool parseInto(const BSONObj& obj, bool (*parse)(const BSONObj&, Record&), std::shared_ptr<Record>* slot) {
    *slot = std::make_shared<Record>();
    return parse(obj, **slot);
}

}  // namespace

bool GeometryContainer::parseFromShapes(const BSONObj& obj) {
    *this = GeometryContainer();
    // The first form that recognises the document decides. If its parse then fails, that failure
    // is the answer and no later form is tried.
    if (GeometryParser::isPolygon(obj))
        return parseInto(obj, &GeometryParser::parsePolygon, &_polygon);
    if (GeometryParser::isPoint(obj)) {
        const auto record = std::make_shared<PointAndCell>();
        // Both pointers alias into the one record and share its count, so the point and its cell
        // stay alive until the last copy of either pointer is gone.
        _point = std::shared_ptr<PointWithCRS>(record, &record->point);
        const bool parsed = GeometryParser::parsePoint(obj, record->point);
        // Must follow the parse, which sets the crs and the upgrade flag read here. A flat point
        // off the sphere gets no cell, and collectPieces later takes the null pointer as its sign.
        if (isSpherical(record->point)) {
            record->cell = leafCellOf(toS2Point(record->point.point));
            _pointCell = std::shared_ptr<const S2Cell>(record, &record->cell);
        }
        return parsed;
    }
    if (GeometryParser::isLine(obj))
        return parseInto(obj, &GeometryParser::parseLine, &_line);
    if (GeometryParser::isBox(obj))
        return parseInto(obj, &GeometryParser::parseBox, &_box);
    if (GeometryParser::isCap(obj))
        return parseInto(obj, &GeometryParser::parseCap, &_cap);
    bool parsed = false;
    if (GeometryParser::isMultiPoint(obj))
        parsed = parseInto(obj, &GeometryParser::parseMultiPoint, &_multiPoint);
    else if (GeometryParser::isMultiLine(obj))
        parsed = parseInto(obj, &GeometryParser::parseMultiLine, &_multiLine);
    else if (GeometryParser::isMultiPolygon(obj))
        parsed = parseInto(obj, &GeometryParser::parseMultiPolygon, &_multiPolygon);
    else if (GeometryParser::isGeometryCollection(obj))
        parsed = parseInto(obj, &GeometryParser::parseGeometryCollection, &_geometryCollection);
    else
        return false;
    // The union is built from the slot just filled, so it has to come after the parse. Single
    // shapes need none, as getRegionShapes returns their own region.
    if (parsed)
        buildRegion();
    return parsed;
}

bool GeometryContainer::supportsContainsShapes() const {
    if (_polygon || _cap || _multiPolygon)
        return true;
    return _geometryCollection &&
        (!_geometryCollection->polygons.empty() || !_geometryCollection->multiPolygons.empty());
}

// A parse fills one shape slot at most, so the order of these tests does not affect the answer. A
// container with no shape falls through to false.
bool GeometryContainer::hasS2RegionShapes() const {
    if (_point)
        return isSpherical(*_point);
    if (_line || _multiPoint || _multiLine || _multiPolygon || _geometryCollection)
        return true;
    if (_polygon)
        return _polygon->crs == SPHERE;
    if (_cap)
        return _cap->crs == SPHERE;
    return false;
}

bool GeometryContainer::hasFlatRegionShapes() const {
    if (_polygon)
        return _polygon->crs == FLAT;
    if (_cap)
        return _cap->crs == FLAT;
    return _box != nullptr;
}

const S2Region& GeometryContainer::getRegionShapes() const {
    if (_point) {
        if (_point->crs == FLAT)
            verify(_point->flatUpgradedToSphere);
        // A SPHERE point skips the check above, so this one guards the dereference for both kinds.
        verify(_pointCell);
        return *_pointCell;
    }
    if (_line)
        return _line->line;
    if (_cap && _cap->crs == SPHERE)
        return *_cap->cap;
    if (_multiPoint || _multiLine || _multiPolygon || _geometryCollection) {
        verify(_region);
        return *_region;
    }
    // Whatever found no region above ends here: a box, a FLAT cap or an empty container fails this
    // check, and a FLAT polygon fails the next one.
    verify(NULL != _polygon);
    verify(SPHERE == _polygon->crs);
    return *_polygon->polygon;
}

// The line and polygon are borrowed pointers, so a piece must not outlive the container it came
// from. The cell and point are held by value because ofPoint makes them on the spot.
struct GeometryContainer::Piece {
    enum Kind { CELL, LINE, POLYGON, NO_SPHERE };
    Kind kind = NO_SPHERE;
    // CELL: the point and its leaf cell, copies.
    S2Cell cell;
    S2Point point;
    const S2Polyline* line = nullptr;
    const S2Polygon* polygon = nullptr;

    static Piece ofCell(const S2Cell& c, const S2Point& p) {
        // The braces fill the fields in declared order: kind, cell, point, line, polygon.
        // Reordering the fields means changing each of these factories.
        return Piece{CELL, c, p, nullptr, nullptr};
    }
    // NO_SPHERE for a flat point that is no longitude/latitude.
    static Piece ofPoint(const PointWithCRS& p) {
        if (!isSpherical(p))
            return Piece();
        const S2Point point = toS2Point(p.point);
        return ofCell(leafCellOf(point), point);
    }
    static Piece ofLine(const S2Polyline& l) {
        return Piece{LINE, S2Cell(), S2Point(), &l, nullptr};
    }
    static Piece ofPolygon(const S2Polygon& p) {
        return Piece{POLYGON, S2Cell(), S2Point(), nullptr, &p};
    }
};

namespace {

using Piece = GeometryContainer::Piece;

// Relies on cells running parallel to points, with cells[i] the cell of points[i]; a shorter cells
// list would be read past its end.
void addMultiPoint(const MultiPointWithCRS& multiPoint, std::vector<Piece>* out) {
    for (std::size_t i = 0; i < multiPoint.points.size(); ++i)
        out->push_back(Piece::ofCell(multiPoint.cells[i], multiPoint.points[i]));
}

void addMultiLine(const MultiLineWithCRS& multiLine, std::vector<Piece>* out) {
    for (const auto& line : multiLine.lines)
        out->push_back(Piece::ofLine(*line));
}

void addMultiPolygon(const MultiPolygonWithCRS& multiPolygon, std::vector<Piece>* out) {
    for (const auto& polygon : multiPolygon.polygons)
        out->push_back(Piece::ofPolygon(*polygon));
}

// The single tests of one shape of the query geometry with one shape of the
// document geometry.
bool pieceContains(const Piece& area, const Piece& piece) {
    // The caller filters for POLYGON, as the other kinds have no area and leave the polygon
    // pointer null.
    verify(area.kind == Piece::POLYGON);
    switch (piece.kind) {
        case Piece::CELL:
            return polygonContainsPoint(*area.polygon, piece.cell, piece.point);
        case Piece::LINE:
            return polygonContainsLine(*area.polygon, *piece.line);
        case Piece::POLYGON:
            return area.polygon->Contains(*piece.polygon);
        case Piece::NO_SPHERE:
            return false;
    }
    return false;
}

bool piecesMeet(const Piece& a, const Piece& b) {
    // Has to come first. The default branches below take whatever kind is left as a POLYGON, and a
    // NO_SPHERE piece would have them dereference a null pointer.
    if (a.kind == Piece::NO_SPHERE || b.kind == Piece::NO_SPHERE)
        return false;
    // The three blocks cover the nine pairs of kinds. MayIntersect takes a cell as its argument,
    // so a point is always the argument, whichever side it came from; two points meet when their
    // leaf cells do.
    if (a.kind == Piece::CELL) {
        switch (b.kind) {
            case Piece::CELL:
                return a.cell.MayIntersect(b.cell);
            case Piece::LINE:
                return b.line->MayIntersect(a.cell);
            default:
                return b.polygon->MayIntersect(a.cell);
        }
    }
    if (a.kind == Piece::LINE) {
        switch (b.kind) {
            case Piece::CELL:
                return a.line->MayIntersect(b.cell);
            case Piece::LINE:
                return a.line->Intersects(*b.line);
            default:
                return lineMeetsPolygon(*a.line, *b.polygon);
        }
    }
    switch (b.kind) {
        case Piece::CELL:
            return a.polygon->MayIntersect(b.cell);
        case Piece::LINE:
            return lineMeetsPolygon(*b.line, *a.polygon);
        default:
            return a.polygon->Intersects(*b.polygon);
    }
}

}  // namespace

// A shape with no spherical form still adds a NO_SPHERE piece rather than nothing. That matters to
// containsShapes, which wants every piece contained: with an empty list, a box in a document would
// count as being within any spherical query shape.
void GeometryContainer::collectPieces(std::vector<Piece>* out) const {
    if (_point) {
        out->push_back(_pointCell ? Piece::ofCell(*_pointCell, toS2Point(_point->point)) : Piece());
    } else if (_line) {
        out->push_back(Piece::ofLine(_line->line));
    } else if (_polygon) {
        // A FLAT polygon's S2 polygon is empty: it is no spherical shape.
        out->push_back(_polygon->crs == SPHERE ? Piece::ofPolygon(*_polygon->polygon) : Piece());
    } else if (_multiPoint) {
        addMultiPoint(*_multiPoint, out);
    } else if (_multiLine) {
        addMultiLine(*_multiLine, out);
    } else if (_multiPolygon) {
        addMultiPolygon(*_multiPolygon, out);
    } else if (_geometryCollection) {
        const GeometryCollection& collection = *_geometryCollection;
        for (const PointWithCRS& point : collection.points)
            out->push_back(Piece::ofPoint(point));
        for (const auto& line : collection.lines)
            out->push_back(Piece::ofLine(line->line));
        for (const auto& polygon : collection.polygons)
            out->push_back(Piece::ofPolygon(*polygon->polygon));
        for (const auto& multiPoint : collection.multiPoints)
            addMultiPoint(*multiPoint, out);
        for (const auto& multiLine : collection.multiLines)
            addMultiLine(*multiLine, out);
        for (const auto& multiPolygon : collection.multiPolygons)
            addMultiPolygon(*multiPolygon, out);
    } else {
        // A cap or a box.
        out->push_back(Piece());
    }
}

// A cap is tested against points only. For a line or polygon under a cap the code goes on to
// collectPieces, which gives a cap just one NO_SPHERE piece, so the answer is false even if the
// line lies wholly inside.
bool GeometryContainer::containsPiece(const Piece& piece) const {
    // Testing the leaf cell rather than the bare point makes a point on the cap's rim count.
    if (piece.kind == Piece::CELL && _cap && _cap->crs == SPHERE)
        return _cap->cap->MayIntersect(piece.cell);
    // The areas of this geometry: its SPHERE polygon, or the polygons of a
    // multi-polygon or collection; points and lines bound none.
    std::vector<Piece> own;
    collectPieces(&own);
    // One area has to hold the whole piece. A line that runs from one member polygon into another
    // is not contained, since the polygons are not merged.
    for (const Piece& area : own) {
        if (area.kind == Piece::POLYGON && pieceContains(area, piece))
            return true;
    }
    return false;
}

bool GeometryContainer::meetsPiece(const Piece& piece) const {
    std::vector<Piece> own;
    collectPieces(&own);
    for (const Piece& mine : own) {
        if (piecesMeet(mine, piece))
            return true;
    }
    return false;
}

// The flat shapes are answered first, on the flat coordinates of the document's point; a document
// without a point gives false. The spherical shapes go piece by piece, and the pieces may lie in
// different areas: points [5, 5] and [25, 25] are within a multi-polygon that has one square round
// each.
bool GeometryContainer::containsShapes(const GeometryContainer& other) const {
    // The flat query shapes contain flat points only.
    if (_polygon && _polygon->crs == FLAT)
        return other._point && _polygon->flatPolygon.contains(other._point->flatPoint);
    if (_box) {
        verify(FLAT == _box->crs);
        return other._point && _box->box.inside(other._point->flatPoint, 0);
    }
    if (_cap && _cap->crs == FLAT) {
        // The radius counts: for centre [0, 0] and radius 5, the point [3, 4] lies at exactly 5
        // and is contained.
        return other._point &&
            flatDistanceWithin(_cap->circle.center, other._point->flatPoint, _cap->circle.radius);
    }
    // Every shape of the document geometry (an empty multi-geometry has none).
    std::vector<Piece> pieces;
    other.collectPieces(&pieces);
    for (const Piece& piece : pieces) {
        if (!containsPiece(piece))
            return false;
    }
    return true;
}

// One meeting pair of pieces is enough here, where containsShapes needs every document piece. A
// document without pieces therefore meets nothing.
bool GeometryContainer::intersectsShapes(const GeometryContainer& other) const {
    // Any shape of the document geometry.
    std::vector<Piece> pieces;
    other.collectPieces(&pieces);
    for (const Piece& piece : pieces) {
        if (meetsPiece(piece))
            return true;
    }
    return false;
}

void GeometryContainer::buildRegion() {
    // S2's union owns its regions: it gets copies of this container's shapes.
    std::vector<Piece> pieces;
    collectPieces(&pieces);
    auto region = std::make_shared<S2RegionUnion>();
    for (const Piece& piece : pieces) {
        switch (piece.kind) {
            case Piece::CELL:
                // Clone returns a new object that the unique_ptr takes over and the union then
                // owns, so the region does not depend on the pieces, which end with this call.
                region->Add(std::unique_ptr<S2Region>(piece.cell.Clone()));
                break;
            case Piece::LINE:
                region->Add(std::unique_ptr<S2Region>(piece.line->Clone()));
                break;
            case Piece::POLYGON:
                region->Add(std::unique_ptr<S2Region>(piece.polygon->Clone()));
                break;
            // A member with no place on the sphere adds nothing to the region, but it still counts
            // as a piece in the shape tests.
            case Piece::NO_SPHERE:
                break;
        }
    }
    _region = std::move(region);
}


}  // namespace telvo
