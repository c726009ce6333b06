// GeoQuery and NearQuery: the parsed forms of a geo predicate that the query
// planner carries into its solution nodes and the geo stages read. GeoQuery
// is a $geoWithin or $geoIntersects predicate, NearQuery a $near,
// $nearSphere or $geoNear predicate. Plain values, copied freely; the
// geometry itself is kept as the predicate's operand document.
#pragma once

#include <limits>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class GeoQuery {
public:
    enum Predicate {
        WITHIN,
        INTERSECT,
        INVALID,
    };

    std::string field;
    Predicate predicate = INVALID;
    // The geometry operand as the query gave it (owned).
    BSONObj geometry;
};

class NearQuery {
public:
    // One line for logs: field, centre, distances, spherical flag.
    std::string toString() const;

    std::string field;
    // The centre point as the query gave it (owned).
    BSONObj centroid;
    double minDistance = 0;
    double maxDistance = std::numeric_limits<double>::max();
    bool isNearSphere = false;
};

}  // namespace telvo
