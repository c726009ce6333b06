#include <gtest/gtest.h>

#include <string>

#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/fts/fts_spec_test_support.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo::fts {
namespace {

using unittest::shellDoc;

class FTSSpecLegacyTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fts_test::runTextSearchInitializers();
    }
};

TEST_F(FTSSpecLegacyTest, FixSpecWritesTheVersionOneForm) {
    struct Case {
        const char* user;
        const char* normalized;
    };
    const Case cases[] = {
        {"{ key: { title: 'fts' }, textIndexVersion: 1 }",
         "{ key: { _fts: 'text', _ftsx: 1 }, weights: { title: 1 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 1 }"},
        // Ordinary fields keep any value; 1.5 is version 1.
        {"{ key: { title: 'text', b: -1, c: 'x' }, textIndexVersion: 1.5 }",
         "{ key: { _fts: 'text', _ftsx: 1, b: -1, c: 'x' }, weights: { title: 1 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 1 }"},
        // No text field: the text position goes at the end. Weights given
        // as an array are read like a document.
        {"{ key: { a: 1 }, weights: [ 2 ], textIndexVersion: 1 }",
         "{ key: { a: 1, _fts: 'text', _ftsx: 1 }, weights: { '0': 2 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 1 }"},
        // Names are not checked; empty or non-string ones fall back, and
        // weights given as a number are ignored.
        {"{ key: { t: 'text' }, weights: 5, default_language: 'klingon', language_override: '', "
         "textIndexVersion: 1 }",
         "{ key: { _fts: 'text', _ftsx: 1 }, weights: { t: 1 }, default_language: 'klingon', "
         "language_override: 'language', textIndexVersion: 1 }"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(sameBytes(FTSSpec::fixSpec(shellDoc(c.user)), shellDoc(c.normalized))) << c.user;
}

TEST_F(FTSSpecLegacyTest, FixSpecRefusesBadWeights) {
    for (const char* user : {"{ key: { a: 'text' }, weights: { a: 'x' }, textIndexVersion: 1 }",
                             "{ key: { a: 'text' }, weights: { a: 100000 }, textIndexVersion: 1 }"}) {
        const auto thrown = unittest::thrownException([&] { FTSSpec::fixSpec(shellDoc(user)); });
        ASSERT_TRUE(thrown) << user;
        EXPECT_EQ(thrown->code, 17365) << user;
        EXPECT_EQ(thrown->message, "score for word too high") << user;
    }
}

// The version-1 scores of a document, in a spec of that version.
TermScoreMap scoreV1(const char* userSpec, const char* document) {
    const FTSSpec spec(FTSSpec::fixSpec(shellDoc(userSpec)));
    EXPECT_EQ(spec.getTextIndexVersion(), TEXT_INDEX_VERSION_1);
    TermScoreMap scores;
    spec.scoreDocument(shellDoc(document), &scores);
    return scores;
}

TEST_F(FTSSpecLegacyTest, ScoresTheWeightedPathsOrEveryStringUnderTheWildcard) {
    struct Case {
        const char* spec;
        const char* document;
        TermScoreMap scores;
    };
    const Case cases[] = {
        {"{ key: { t: 'text' }, weights: { 'a.b': 2 }, default_language: 'none', textIndexVersion: 1 }",
         "{ a: [ { b: 'x' }, { b: 'y' } ] }", {{"x", 2 * 1.1}, {"y", 2 * 1.1}}},
        {"{ key: { t: 'text' }, weights: { 'a.b': 2 }, default_language: 'none', textIndexVersion: 1 }",
         "{ a: { b: [ 'x', 'y' ] } }", {{"x", 2 * 1.1}, {"y", 2 * 1.1}}},
        {"{ key: { a: 'text' }, default_language: 'none', textIndexVersion: 1 }", "{ a: [ [ 'x' ] ] }", {}},
        // The plain name counts at any depth; a field named like the
        // override is never scored, not even a document.
        {"{ key: { '$**': 'text' }, weights: { title: 5 }, default_language: 'none', textIndexVersion: 1 }",
         "{ a: { title: 'x' }, language: { t: 'y' }, b: 'z' }", {{"x", 5 * 1.1}, {"z", 1.1}}},
        // A language that no registry holds is "none": no stems, no stop words.
        {"{ key: { t: 'text' }, default_language: 'klingon', textIndexVersion: 1 }", "{ t: 'the running' }",
         {{"the", 0.75}, {"running", 0.75}}},
        // Only the top-level override counts, for the whole document.
        {"{ key: { '$**': 'text' }, textIndexVersion: 1 }",
         "{ language: 'none', a: { language: 'english', t: 'the running' } }", {{"the", 0.75}, {"running", 0.75}}},
        // A number or an empty override leaves the default language.
        {"{ key: { t: 'text' }, textIndexVersion: 1 }", "{ language: 5, t: 'the running' }", {{"run", 1}}},
        {"{ key: { t: 'text' }, textIndexVersion: 1 }", "{ language: '', t: 'the running' }", {{"run", 1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scoreV1(c.spec, c.document), c.scores) << c.spec << " " << c.document;
}

}  // namespace
}  // namespace telvo::fts
