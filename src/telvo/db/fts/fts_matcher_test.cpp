/*
 * Runs small JSON documents through matchers built from real search strings and a real normalized
 * spec, so parsing, spec handling and field iteration are exercised along with the matching. Each
 * test is a table whose rows build their own matcher, and a failing row prints its search and
 * document.
 */
#include "telvo/db/fts/fts_matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/fts/fts_test_support.h"

namespace telvo {
namespace fts {
namespace {

// A matcher over a text index on title and body (override field "language").
class FTSMatcherTest : public fts_test::TextSearchTest {
protected:
    // The reference lasts until the next call, which replaces the matcher; the loops below use it
    // up within one row.
    FTSMatcher& matcher(const std::string& search) {
        FTSQuery query;
        EXPECT_TRUE(query.parse(search, "english").isOK()) << search;
        // The spec constructor expects normalized input, so the key goes through fixSpec first,
        // which turns it into weights of 1 for title and body.
        _matcher = std::make_unique<FTSMatcher>(
            query, FTSSpec(FTSSpec::fixSpec(fromjson("{key: {title: 'text', body: 'text'}}"))));
        return *_matcher;
    }

private:
    std::unique_ptr<FTSMatcher> _matcher;
};

// In the first row "dogs" is a positive term, so finding it does not count.
TEST_F(FTSMatcherTest, FindsNegatedTermsInIndexedTextOnly) {
    const struct {
        const char* search;
        const char* doc;
        bool negative;
    } rows[] = {
        {"cats dogs", "{title: 'Hot Dogs'}", false},
        {"cats -dogs", "{title: 'Hot Dogs'}", true},
        {"cats -dogs", "{other: 'Hot Dogs', title: 'cats'}", false},
        {"cats -dogs", "{title: 'cats', body: ['x', 'a dog']}", true},
        // Split and stemmed in the query's language, whatever the override.
        {"cats -dogs", "{title: 'Hot Dogs', language: 'spanish'}", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.negative, matcher(row.search).hasNegativeTerm(fromjson(row.doc)))
            << row.search << " / " << row.doc;
}

// The bytes 89 and A9 are no ASCII letters, so they have to be equal to match. An empty phrase
// needs some indexed value to be found in, which is why its negation holds for a document with
// text under "other" alone.
TEST_F(FTSMatcherTest, PhrasesAreSubstringsOfOneValueIgnoringAsciiCase) {
    const struct {
        const char* search;
        const char* doc;
        bool matches;
    } rows[] = {
        {"\"cat\"", "{title: 'Concatenate'}", true},
        {"\"hello world\"", "{title: 'Say Hello World!'}", true},
        {"\"hello world\"", "{title: 'hello  world'}", false},
        {"\"hello world\"", "{title: 'say hello', body: 'world'}", false},
        {"\"hello world\"", "{other: 'hello world'}", false},
        {"\"\xC3\x89" "COLE\"", "{title: '\xC3\xA9" "cole'}", false},
        {"\"\xC3\x89" "COLE\"", "{title: '\xC3\x89" "cole'}", true},
        {"\"\"", "{title: 'anything'}", true},
        {"\"\"", "{other: 'anything'}", false},
        {"-\"\"", "{title: 'anything'}", false},
        {"-\"\"", "{other: 'anything'}", true},
        {"hello world \"hello world\"", "{title: 'world hello'}", false},
        {"\"hello\" -\"hello world\"", "{title: 'hello there', body: 'hello world'}", false},
        {"\"hello\" -\"hello world\"", "{title: 'hello there', body: 'hello'}", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.matches, matcher(row.search).phrasesMatch(fromjson(row.doc)))
            << row.search << " / " << row.doc;
}

}  // namespace
}  // namespace fts
}  // namespace telvo
