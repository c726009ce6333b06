// The one way to install the parsers of the query operators the matcher
// leaves to higher areas: the geo operators, $text and $where. Each owning
// area installs its parser from its start-up initializer, named by the
// constant below (TELVO_INITIALIZER(MatchExpressionParserGeo) and so on),
// before any query is parsed; a slot left empty refuses its operators (see
// expression_parser.h).
//
// Installing happens on the start-up thread before any other thread exists;
// afterwards the slots are only read.
#pragma once

#include "telvo/db/matcher/expression_parser.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

constexpr StringData kGeoParserInitializerName("MatchExpressionParserGeo");
constexpr StringData kTextParserInitializerName("MatchExpressionParserText");
constexpr StringData kWhereParserInitializerName("MatchExpressionWhere");

// Each slot takes one parser, once, as the initializer graph takes one
// function per name: a second install leaves the first in place and is
// DuplicateKey with the slot's initializer name; a null parser is BadValue.
Status installGeoParser(GeoParseHook parser);
Status installTextParser(TextParseHook parser);
Status installWhereParser(WhereParseHook parser);

}  // namespace telvo
