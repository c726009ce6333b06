// The parser of the $text query operator, the matcher's text hook. It lives
// with text search because it checks the query's language against the
// version-2 language registry; the node it builds (TextMatchExpression) is
// the matcher's own. The start-up initializer "MatchExpressionParserText"
// installs it, before any query is parsed.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression_parser.h"

namespace telvo {

// {$search: <string>[, $language: <string>]} gives a TEXT node carrying the
// search text and the language exactly as written (empty when none is
// named). BadValue, checked in this order: "$search needs a String",
// "$language needs a String", "$language specifies unsupported language",
// "extra fields in $text".
StatusWithMatchExpression parseTextOperator(const BSONObj& textObject);

}  // namespace telvo
