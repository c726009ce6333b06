// ParsedProjection: the planner's reading of a find's projection document.
// make() checks the document against the projection language and against
// the query's match tree, and records what planning needs: whether the
// projection needs the whole fetched document or can be computed from
// index keys, which fields it reads in the latter case, and whether it asks
// for the geoNear distance or point. The projection itself is applied by
// the projection stage, not here.
//
// A plain value owned by its caller (the canonical query keeps one); it
// shares the projection document's owned buffer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/foundation/status.h"

namespace telvo {

class ParsedProjection {
public:
    // spec must own its buffer. A refusal is BadValue (or the match parser's
    // status for a bad $elemMatch); *out is written only on success.
    static Status make(const BSONObj& spec, const MatchExpression* query,
                       std::unique_ptr<ParsedProjection>* out);

    // Whether some path predicate under query tests a path whose first
    // part is matchfield.
    static bool hasPositionalOperatorMatch(const MatchExpression* query,
                                           const std::string& matchfield);

    // Filled only when needsWholeDocument is false; serves membership tests
    // ("_id" may be listed twice).
    const std::vector<std::string>& fieldsNeeded() const {
        return _fieldsNeeded;
    }
    bool needsWholeDocument() const {
        return _needsWholeDocument;
    }
    const BSONObj& spec() const {
        return _spec;
    }
    bool returnsGeoNearDistance() const {
        return _returnsGeoNearDistance;
    }
    bool returnsGeoNearPoint() const {
        return _returnsGeoNearPoint;
    }

private:
    ParsedProjection() = default;

    std::vector<std::string> _fieldsNeeded;
    bool _needsWholeDocument = true;
    BSONObj _spec;
    bool _returnsGeoNearDistance = false;
    bool _returnsGeoNearPoint = false;
};

}  // namespace telvo
