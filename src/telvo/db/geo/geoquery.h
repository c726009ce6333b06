// The parsed forms of a geo query and the spatial questions asked of them.
//
// GeometryContainer holds one parsed geometry (a point, line, polygon, circle
// or cap, box, multi-shape or geometry collection: the records of
// geometry_records.h and spherical_records.h) and tests whether it contains
// or intersects another container. Its shapes are immutable once parsed and
// shared between copies through reference-counted pointers (atomic counts),
// so a container is a cheap value; the last copy to go frees them. Its
// parsing and its shape tests are the spherical geometry module's
// (geo_s2_module.h): the first of them loads the module.
//
// GeoQuery is a parsed $geoWithin, $within or $geoIntersects condition on one
// field; NearQuery a parsed $near, $nearSphere or $geoNear condition. Their
// parseFrom answers false for a document that is no such query; a few
// malformed forms raise a UserException with their code instead (a negative
// or non-numeric distance, a $near $geometry that is no GeoJSON point, a
// $geoWithin shape that bounds no area). A query is built and used by one
// thread.

#pragma once

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/geo/geometry_records.h"

class S2Cell;
class S2Region;
class S2RegionUnion;

namespace telvo {

class GeometryContainer {
public:
    // Resets the container, then parses the first geometry form that accepts
    // `obj`, trying polygon, point, line, box, cap, multi-point, multi-line,
    // multi-polygon and geometry collection in that order. False when no form
    // accepts it or its shape cannot be built (the container then holds no
    // usable geometry).
    bool parseFrom(const BSONObj& obj);

    // True for a shape that bounds an area: a polygon, a cap, a multi-polygon,
    // or a geometry collection with a polygon or multi-polygon member (a box
    // does not count).
    bool supportsContains() const;

    // True when getRegion has an S2 region to give: a SPHERE point (or a FLAT
    // one upgraded to the sphere), any line, a SPHERE polygon or cap, and the
    // four multi-geometry kinds.
    bool hasS2Region() const;
    // True for a FLAT polygon or cap, and for a box.
    bool hasFlatRegion() const;

    // The S2 region to cover; callable only when hasS2Region holds (else a
    // verify failure). The region lives as long as this container's shapes.
    const S2Region& getRegion() const;

    // Whether this (query) geometry contains, or meets, the `other`
    // (document) geometry. Flat query shapes contain only points and meet
    // nothing; a flat document point that is no valid longitude/latitude is
    // never contained by, nor meets, a spherical shape.
    bool contains(const GeometryContainer& other) const;
    bool intersects(const GeometryContainer& other) const;

    // The circle of a $center or $centerSphere geometry; null for any other.
    const CapWithCRS* getCapGeometry() const {
        return _cap.get();
    }
    // The box of a $box geometry; null for any other.
    const BoxWithCRS* getBoxGeometry() const {
        return _box.get();
    }
    // The polygon of a polygon geometry (legacy or GeoJSON); null for any
    // other.
    const PolygonWithCRS* getPolygonGeometry() const {
        return _polygon.get();
    }

    // One spherical shape of a container: the leaf cell of a point, a line,
    // a polygon, or a shape with no spherical form (a flat point that is no
    // longitude/latitude, a FLAT polygon, a cap, a box).
    struct Piece;

private:
    // The shapes of this container in order; an aggregate gives its members.
    void collectPieces(std::vector<Piece>* out) const;
    // Whether this spherical query geometry contains, or meets, one shape.
    bool containsPiece(const Piece& piece) const;
    bool meetsPiece(const Piece& piece) const;
    // The region union of an aggregate kind, from its own shapes.
    void buildRegion();

    // The module's side of the calls above (geo_s2_module.h), defined by
    // the module: the public calls forward to them through its face.
    friend class GeoS2ModuleFace;
    bool parseFromShapes(const BSONObj& obj);
    bool supportsContainsShapes() const;
    bool hasS2RegionShapes() const;
    bool hasFlatRegionShapes() const;
    const S2Region& getRegionShapes() const;
    bool containsShapes(const GeometryContainer& other) const;
    bool intersectsShapes(const GeometryContainer& other) const;

    std::shared_ptr<PointWithCRS> _point;
    std::shared_ptr<LineWithCRS> _line;
    std::shared_ptr<PolygonWithCRS> _polygon;
    std::shared_ptr<CapWithCRS> _cap;
    std::shared_ptr<MultiPointWithCRS> _multiPoint;
    std::shared_ptr<MultiLineWithCRS> _multiLine;
    std::shared_ptr<MultiPolygonWithCRS> _multiPolygon;
    std::shared_ptr<GeometryCollection> _geometryCollection;
    std::shared_ptr<BoxWithCRS> _box;
    // The leaf cell of a spherical point (a FLAT point that is no
    // longitude/latitude has none), sharing the point's allocation.
    std::shared_ptr<const S2Cell> _pointCell;
    // The union of the member regions of the four aggregate kinds: copies of
    // the shapes (S2's union owns what it holds).
    std::shared_ptr<S2RegionUnion> _region;
};

class GeoQuery {
public:
    enum Predicate { WITHIN = 0, INTERSECT = 1, INVALID = 2 };

    explicit GeoQuery(std::string field = std::string()) : _field(std::move(field)) {}

    // The legacy form ({$within: {$box: ...}} and the other legacy shapes),
    // else the GeoJSON form ({$geoWithin | $geoIntersects: {$geometry: ...}}).
    // UserException 16672 for a $geoWithin geometry that bounds no area.
    bool parseFrom(const BSONObj& operatorDocument);

    // WITHIN: the query geometry contains `other`; INTERSECT: it meets it.
    // Verify failure on an unparsed query.
    bool satisfiesPredicate(const GeometryContainer& other) const;

    bool hasS2Region() const {
        return _geometry.hasS2Region();
    }
    const S2Region& getRegion() const {
        return _geometry.getRegion();
    }

    const std::string& getField() const {
        return _field;
    }
    Predicate getPred() const {
        return _predicate;
    }
    const GeometryContainer& getGeometry() const {
        return _geometry;
    }

private:
    bool parseLegacyQuery(const BSONObj& obj);
    bool parseNewQuery(const BSONObj& obj);

    std::string _field;
    GeometryContainer _geometry;
    Predicate _predicate = INVALID;
};

class NearQuery {
public:
    NearQuery() = default;
    explicit NearQuery(std::string field) : field(std::move(field)) {}

    // The legacy form ({$near: point, $maxDistance: d, ...}), else the
    // GeoJSON form ({$near: {$geometry: point, $maxDistance: d, ...}}).
    // Distances are stored as given: their unit follows from the centroid's
    // crs and isNearSphere. UserException for a negative or non-numeric
    // distance and for a $geometry that is no GeoJSON point.
    bool parseFrom(const BSONObj& operatorDocument);

    // " field=<field> maxdist=<maxDistance> isNearSphere=<0|1>".
    std::string toString() const;

    std::string field;
    PointWithCRS centroid;
    double minDistance = 0;
    double maxDistance = std::numeric_limits<double>::max();
    // The legacy form used $nearSphere.
    bool isNearSphere = false;

private:
    bool parseLegacyQuery(const BSONObj& obj);
    bool parseNewQuery(const BSONObj& obj);
};

}  // namespace telvo
