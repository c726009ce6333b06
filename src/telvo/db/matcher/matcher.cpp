/*
 * Turns a query into a match expression, or throws when the parser refuses it.
 */
#include "telvo/db/matcher/matcher.h"

#include "telvo/db/matcher/expression_parser.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

Matcher2::Matcher2(const BSONObj& query) : _query(query.getOwned()) {
    // Parses the member, not the argument, because the expression points into the document it was
    // parsed from.
    StatusWithMatchExpression parsed = MatchExpressionParser::parse(_query);
    if (!parsed.isOK())
        uassertFailed(16810, "bad query: " + parsed.getStatus().toString());
    _expression = std::move(parsed.getValue());
}

}  // namespace telvo
