// MatchExpressionParser: turns a query document ({a: 5, b: {$gt: 1}, $or:
// [...]}) into a tree of match expressions. It walks the fields in order,
// builds one node (or small subtree) per field or operator under an AND,
// and stops at the first error, a BadValue with a fixed reason; errors of
// the node initialisers and of the hooks pass through. It never reorders or
// merges nodes, except that a document of one node gives that node itself.
// $and, $or, $nor, $elemMatch and $not nest at most kMaximumTreeDepth levels
// deep, so that no query document can exhaust the stack.
//
// The tree keeps views into the query document (expression.h), which must
// outlive it. Parsing is reentrant.
//
// The geo operators, $text and $where are parsed by higher areas through
// the three hook slots below, each registered once at start-up, before any
// query is parsed, by the area that owns the operators. A slot with nothing
// registered refuses its operators with BadValue "geo not linked in",
// "$text not linked in" or "$where not linked in".
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/foundation/status_with.h"

namespace telvo {

// An owned tree; OK with null when a step made no node.
using StatusWithMatchExpression = StatusWith<std::unique_ptr<MatchExpression>>;

// path is a NUL-terminated field name of the query document; type the
// operator code of the first geo field (BSONElement::matchOperator);
// section the whole operator document.
using GeoParseHook = StatusWithMatchExpression (*)(const char* path, int type, const BSONObj& section);
// The value of a top-level $text field.
using TextParseHook = StatusWithMatchExpression (*)(const BSONObj& textObject);
// The top-level $where element itself.
using WhereParseHook = StatusWithMatchExpression (*)(const BSONElement& where);

inline constinit RegisteredHook<GeoParseHook> geoParseHook;
inline constinit RegisteredHook<TextParseHook> textParseHook;
inline constinit RegisteredHook<WhereParseHook> whereParseHook;

class MatchExpressionParser {
public:
    // Nesting of $and, $or, $nor, $elemMatch and $not beyond this many
    // levels is refused with BadValue.
    static constexpr int kMaximumTreeDepth = 100;

    static StatusWithMatchExpression parse(const BSONObj& query);
};

}  // namespace telvo
