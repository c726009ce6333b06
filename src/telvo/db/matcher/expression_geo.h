// The geo leaves of a predicate tree: GeoMatchExpression for $geoWithin,
// $within and $geoIntersects, GeoNearMatchExpression for $near, $nearSphere
// and $geoNear. Each carries its parsed query (geoquery.h) for the planner
// and the geo stages, and its raw document: {path: the whole operator
// document}. A within/intersects node tests the geometry of each value; a
// near node accepts every value it is offered (the near stages do the
// searching).
//
// Unlike the other leaves a geo node owns its path: it is the field name of
// its raw document, whose buffer the node (and its clones) share. Nodes are
// read-only after init and may be matched from several threads.
//
// parseGeoOperator is the matcher's geo hook, installed by the start-up
// initializer "MatchExpressionParserGeo".
#pragma once

#include <memory>

#include "telvo/db/geo/geoquery.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/matcher/expression_parser.h"

namespace telvo {

class GeoMatchExpression : public LeafMatchExpression {
public:
    GeoMatchExpression() : LeafMatchExpression(GEO) {}

    // Copies the query (sharing its shapes) and shares the raw document.
    Status init(StringData path, const GeoQuery& query, const BSONObj& rawObj);

    // False for a value that is no document or array, or no geometry; else
    // whether the query's predicate holds for its geometry.
    bool matchesSingleElement(const BSONElement& element) const override;
    // Always false: geo predicates are never merged.
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    const GeoQuery& getGeoQuery() const {
        return _query;
    }
    const BSONObj& getRawObj() const {
        return _rawObj;
    }

private:
    BSONObj _rawObj;
    GeoQuery _query;
};

class GeoNearMatchExpression : public LeafMatchExpression {
public:
    GeoNearMatchExpression() : LeafMatchExpression(GEO_NEAR) {}

    Status init(StringData path, const NearQuery& query, const BSONObj& rawObj);

    bool matchesSingleElement(const BSONElement&) const override {
        return true;
    }
    // Always false.
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    const NearQuery& getData() const {
        return _query;
    }
    const BSONObj& getRawObj() const {
        return _rawObj;
    }

private:
    BSONObj _rawObj;
    NearQuery _query;
};

// The geo hook: type 19 (near) gives a GEO_NEAR node, 20 (within) and 22
// (intersects) a GEO node; BadValue "bad geo near query" / "bad geo query"
// when the operator document is no such query, and "bad geo near query" for
// any other type (an operator document led by $maxDistance or
// $minDistance). The query parsers' UserExceptions pass through.
StatusWithMatchExpression parseGeoOperator(const char* path, int type, const BSONObj& section);

}  // namespace telvo
