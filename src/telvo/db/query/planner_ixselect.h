// PlannerIXSelect: which fields a query uses, which of the collection's
// indexes are relevant to it, and which index fields can answer which
// predicates. The planner calls getFields over the whole tree, then
// findRelevantIndices over the candidate indexes, then rateIndices, which
// attaches a RelevantTag to every indexable predicate.
//
// Stateless functions; the tree being rated is written by the calling
// planning thread only.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/geo/geometry_records.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/query_planner_params.h"

namespace telvo {

// A predicate that an index on its own path can serve: a node with a path
// of kind ELEM_MATCH_VALUE, LTE, LT, EQ, GT, GTE, REGEX, MOD, MATCH_IN,
// TYPE_OPERATOR, GEO, GEO_NEAR or TEXT.
bool usesIndexOnOwnField(const MatchExpression* node);

class PlannerIXSelect {
public:
    // Adds prefix + path of every indexable predicate under node; NOT and
    // NOR end the walk, $all and $elemMatch over objects extend the prefix.
    static void getFields(const MatchExpression* node, std::string prefix,
                          std::unordered_set<std::string>* out);

    // Appends, in order, every index whose first key field is in fields.
    static void findRelevantIndices(const std::unordered_set<std::string>& fields,
                                    const std::vector<IndexEntry>& allIndices,
                                    std::vector<IndexEntry>* out);

    // Whether this key field of index can answer node. A sparse index
    // holds no key for a document without the field, so it refuses any
    // predicate that a missing field satisfies (equality with null, $in
    // holding null, ranges that admit null). A hashed field answers only
    // equality and $in without regular expressions.
    // A 2dsphere field answers a geo query with a spherical region and a
    // near search from a spherical point or with spherical distances; a 2d
    // field a near search from a flat point and a within query of a flat
    // shape or of a spherical circle that sphereCapFitsIn2d.
    static bool compatible(const BSONElement& elt, const IndexEntry& index, MatchExpression* node);

    // Whether the spherical circle, widened by the index's geohash error,
    // stays strictly inside the longitude and latitude bounds, so that a
    // flat scan of the 2d index can answer it.
    static bool sphereCapFitsIn2d(const CapWithCRS& cap, const IndexEntry& index);

    // Attaches a RelevantTag to every indexable predicate under node, which
    // must carry no tags yet. Index numbers are positions in indices.
    static void rateIndices(MatchExpression* node, std::string prefix,
                            const std::vector<IndexEntry>& indices);
};

}  // namespace telvo
