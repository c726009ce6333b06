/*
 * Tests the TEXT leaf through a helper that builds an initialized node: its stored strings and
 * printed form, its acceptance of any value, its comparison and its copy. Nothing here needs a
 * text index, since the node itself does no searching.
 */
#include "telvo/db/matcher/expression_text.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"

namespace telvo {
namespace {

// EXPECT_TRUE does not stop a test, so a failed init is reported and the node is still returned.
std::unique_ptr<TextMatchExpression> textNode(const std::string& query, const std::string& language) {
    auto node = std::make_unique<TextMatchExpression>();
    EXPECT_TRUE(node->init(query, language).isOK());
    return node;
}

TEST(TextMatchExpressionTest, CarriesItsQueryAndLanguageOnThePathFts) {
    auto node = textNode("coffee -tea", "english");
    EXPECT_EQ(MatchExpression::TEXT, node->matchType());
    EXPECT_EQ("_fts", node->path());
    EXPECT_EQ("coffee -tea", node->getQuery());
    EXPECT_EQ("english", node->getLanguage());
    EXPECT_EQ("TEXT : query=coffee -tea, language = english, tag=NULL\n", node->toString());
}

TEST(TextMatchExpressionTest, AcceptsEveryValueOfItsPath) {
    auto node = textNode("coffee", "");
    EXPECT_TRUE(node->matchesBSON(fromjson("{_fts: 'x'}")));
    EXPECT_TRUE(node->matchesBSON(fromjson("{_fts: [1, {a: 2}]}")));
    // A missing field is offered as an empty element, which it accepts too.
    EXPECT_TRUE(node->matchesBSON(fromjson("{a: 'tea'}")));
}

TEST(TextMatchExpressionTest, IsEquivalentToANodeWithTheSameQueryAndLanguage) {
    auto node = textNode("coffee", "english");
    // Rows two to four each change one string, so a failure points at the string compared wrongly.
    // Case is not folded, and an empty language is not equal to a named one.
    const struct {
        const char* query;
        const char* language;
        bool equivalent;
    } rows[] = {
        {"coffee", "english", true},
        {"Coffee", "english", false},
        {"coffee", "", false},
        {"coffee", "English", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.equivalent, node->equivalent(textNode(row.query, row.language).get()))
            << row.query << "/" << row.language;
    // This node has the same path, "_fts", but another type, so the type alone must make the two
    // unequal.
    auto eq = std::make_unique<EqualityMatchExpression>();
    const BSONObj operand = fromjson("{_fts: 'coffee'}");
    ASSERT_TRUE(eq->init("_fts", operand.firstElement()).isOK());
    EXPECT_FALSE(node->equivalent(eq.get()));
}

TEST(TextMatchExpressionTest, ACloneIsEquivalent) {
    auto node = textNode("coffee", "spanish");
    std::unique_ptr<MatchExpression> copy = node->shallowClone();
    EXPECT_TRUE(node->equivalent(copy.get()));
    // The printed form also covers the tag, which equivalent does not compare.
    EXPECT_EQ(node->toString(), copy->toString());
}

}  // namespace
}  // namespace telvo
