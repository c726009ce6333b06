/*
 * Pins down how a search string is split, and what the two text forms look like. The tests parse
 * through parsedQuery, except the one for a refused language, which needs the status itself.
 * Expected terms are stems, so the tables depend on the English stemmer and stop words as well as
 * on the parser.
 */
#include "telvo/db/fts/fts_query.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "telvo/db/fts/fts_language.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace fts {
namespace {

using Words = std::vector<std::string>;
using WordSet = std::set<std::string>;

using FTSQueryTest = fts_test::TextSearchTest;

// A failed parse is reported but does not stop the test; the caller then gets a query with empty
// lists.
FTSQuery parsedQuery(const std::string& search, StringData language = "english") {
    FTSQuery query;
    const Status status = query.parse(search, language);
    EXPECT_TRUE(status.isOK()) << search << ": " << status.reason();
    return query;
}

// Words inside a positive phrase also become terms, while those of a negated phrase do not. A "-"
// inside quotes is part of the phrase: "cats -dogs" in quotes yields both words as positive terms.
TEST_F(FTSQueryTest, SplitsTheSearchIntoTermsNegatedTermsAndPhrases) {
    const struct {
        std::string search;
        Words terms;
        WordSet negatedTerms;
        Words phrases;
        Words negatedPhrases;
    } rows[] = {
        {"The cats", {"cat"}, {}, {}, {}},
        {"cats -dogs", {"cat"}, {"dog"}, {}, {}},
        {"-dogs", {}, {"dog"}, {}, {}},
        {"- dogs", {}, {"dog"}, {}, {}},
        {"--dogs", {}, {"dog"}, {}, {}},
        {"e-mail", {"e", "mail"}, {}, {}, {}},
        {"\"Cats and Dogs\" birds", {"cat", "dog", "bird"}, {}, {"cats and dogs"}, {}},
        {"-\"Cats and Dogs\" birds", {"bird"}, {}, {}, {"cats and dogs"}},
        {"\"cats -dogs\"", {"cat", "dog"}, {}, {"cats -dogs"}, {}},
        {"\"cats dogs", {"cat", "dog"}, {}, {}, {}},
        {"\"\"", {}, {}, {""}, {}},
        {"cats cats", {"cat", "cat"}, {}, {}, {}},
        {"-cats -cats", {}, {"cat"}, {}, {}},
        {"the and of", {}, {}, {}, {}},
        {"", {}, {}, {}, {}},
    };
    for (const auto& row : rows) {
        const FTSQuery query = parsedQuery(row.search);
        EXPECT_EQ(row.terms, query.getTerms()) << row.search;
        // Copied into an ordered set because the query keeps negated terms in an unordered one,
        // which is a different type.
        EXPECT_EQ(row.negatedTerms, WordSet(query.getNegatedTerms().begin(), query.getNegatedTerms().end()))
            << row.search;
        EXPECT_EQ(row.phrases, query.getPhrases()) << row.search;
        EXPECT_EQ(row.negatedPhrases, query.getNegatedPhrases()) << row.search;
    }
}

TEST_F(FTSQueryTest, LowerCasesOnlyAsciiLetters) {
    EXPECT_EQ("\xC3\x89" "cole", toLowerAscii("\xC3\x89" "COLE"));
    const FTSQuery query = parsedQuery("\"\xC3\x89" "COLE\"", "none");
    EXPECT_EQ(Words{"\xC3\x89" "cole"}, query.getPhrases());
}

// "the" stays although English would drop it, and "cats" keeps its ending.
TEST_F(FTSQueryTest, NoneNeitherDropsNorStemsAndSplitsAtApostrophes) {
    const FTSQuery query = parsedQuery("The cats' dogs", "none");
    EXPECT_EQ((Words{"the", "cats", "dogs"}), query.getTerms());
    EXPECT_EQ("none", query.getLanguage()->canonicalName());
}

// parse returns before it reads a token, so the language stays null and no term is added.
TEST_F(FTSQueryTest, AnUnknownLanguageIsTheRegistrysRefusal) {
    FTSQuery query;
    const Status status = query.parse("cats", "eng");
    EXPECT_EQ(ErrorCode::BadValue, status.code());
    EXPECT_EQ("unsupported language: \"eng\"", status.reason());
    EXPECT_EQ(nullptr, query.getLanguage());
    EXPECT_TRUE(query.getTerms().empty());
}

// The repeated "dogs" shows once. "red" and "fox" appear among the terms as well as in their
// phrase, but "zebu" is listed as a negated phrase alone.
TEST_F(FTSQueryTest, TextFormsListDistinctSortedValues) {
    const FTSQuery query = parsedQuery("dogs cats dogs -birds \"red fox\" -\"zebu\"");
    EXPECT_EQ(
        "FTSQuery\n"
        "  terms: cat, dog, fox, red\n"
        "  negated terms: bird\n"
        "  phrases: red fox\n"
        "  negated phrases: zebu\n",
        query.debugString());
    EXPECT_EQ("cat|dog|fox|red||bird||red fox||zebu", query.toCompactString());
    // An empty list still gets its line, with the space after the colon left in place.
    EXPECT_EQ(
        "FTSQuery\n"
        "  terms: cat\n"
        "  negated terms: dog\n"
        "  phrases: \n"
        "  negated phrases: \n",
        parsedQuery("cats -dogs").debugString());
}

}  // namespace
}  // namespace fts
}  // namespace telvo
