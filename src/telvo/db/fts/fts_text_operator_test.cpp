/*
 * Checks the $text parser from the outside, by parsing whole queries and looking at the node or
 * the error that comes back. The fixture runs the start-up initializers first, because they
 * install the parser and fill the language registry it asks. One table holds accepted queries with
 * the search text and language expected on the node, the other refused queries with their exact
 * reason.
 */
#include "telvo/db/fts/fts_text_operator.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/db/matcher/expression_text.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

// The parser is installed at start-up: these go through the matcher's parse.
using TextOperatorTest = fts::fts_test::TextSearchTest;

StatusWithMatchExpression parsed(const BSONObj& query) {
    return MatchExpressionParser::parse(query);
}

TEST_F(TextOperatorTest, ATextQueryBecomesATextNodeWithTheLanguageAsWritten) {
    const struct {
        const char* query;
        const char* search;
        const char* language;
    } rows[] = {
        {"{$text: {$search: 'coffee'}}", "coffee", ""},
        {"{$text: {$search: 'coffee', $language: 'english'}}", "coffee", "english"},
        {"{$text: {$language: 'ES', $search: 'café -té'}}", "café -té", "ES"},
    };
    for (const auto& row : rows) {
        const BSONObj query = fromjson(row.query);
        StatusWithMatchExpression result = parsed(query);
        ASSERT_TRUE(result.isOK()) << row.query << ": " << result.getStatus().reason();
        // The type is asserted before the static_cast below, which checks nothing itself and would
        // be undefined on a node of another class.
        ASSERT_EQ(MatchExpression::TEXT, result.getValue()->matchType()) << row.query;
        const auto* text = static_cast<const TextMatchExpression*>(result.getValue().get());
        EXPECT_EQ(row.search, text->getQuery());
        EXPECT_EQ(row.language, text->getLanguage());
        EXPECT_EQ("_fts", text->path());
    }
}

TEST_F(TextOperatorTest, RefusesABadTextObjectWithItsText) {
    // The row with both 'klingon' and foo pins the order of the checks: the language is reported,
    // not the extra field. The reason in the last row is not one of parseTextOperator's, which
    // takes an object; the matcher refuses the plain string itself.
    const struct {
        const char* query;
        const char* reason;
    } rows[] = {
        {"{$text: {$language: 'english'}}", "$search needs a String"},
        {"{$text: {$search: 1}}", "$search needs a String"},
        {"{$text: {$search: 'a', $language: 1}}", "$language needs a String"},
        {"{$text: {$search: 'a', $language: 'eng'}}", "$language specifies unsupported language"},
        {"{$text: {$search: 'a', $language: 'klingon', foo: 1}}", "$language specifies unsupported language"},
        {"{$text: {$search: 'a', foo: 1}}", "extra fields in $text"},
        {"{$text: {$search: 'a', $language: 'en', $search2: 'b'}}", "extra fields in $text"},
        {"{$text: 'coffee'}", "$text expects an object"},
    };
    for (const auto& row : rows) {
        const BSONObj query = fromjson(row.query);
        StatusWithMatchExpression result = parsed(query);
        ASSERT_FALSE(result.isOK()) << row.query;
        EXPECT_EQ(ErrorCode::BadValue, result.getStatus().code()) << row.query;
        EXPECT_EQ(row.reason, result.getStatus().reason()) << row.query;
    }
}

}  // namespace
}  // namespace telvo
