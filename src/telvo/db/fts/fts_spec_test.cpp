/*
 * Follows a version-2 text index spec through its whole life: the user's form is normalized by
 * fixSpec, parsed by the constructor, and then used to build index prefixes, choose languages and
 * score documents. Almost every spec here is made by passing fixSpec's result to the constructor,
 * so a fault in normalization can show up in later tests as well. Stored specs written by hand
 * appear only where the constructor has to refuse them. The scoring tests mostly use the language
 * "none", which leaves the arithmetic free of stemming and stop words.
 */
#include "telvo/db/fts/fts_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/fts/fts_spec_test_support.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/db/fts/stemmer.h"
#include "telvo/db/fts/stop_words.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo::fts {
namespace {

using unittest::shellDoc;
using unittest::thrownException;

// Specs look up languages as soon as they are normalized, so the text search initializers have to
// run before the first one is built. The scoring fixture below inherits this setup and is a suite
// of its own, so the initializers must stand being run more than once in a process.
class FTSSpecTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fts_test::runTextSearchInitializers();
    }
};

TEST_F(FTSSpecTest, FixSpecWritesTheNormalizedForm) {
    struct Case {
        const char* user;
        const char* normalized;  // whole numbers are NumberInt, as written
    };
    // Besides the key and the weights, the cases pin what happens to option values. 'EN' is stored
    // as written and not replaced by the language's full name, a version of 2.9 is stored as 2,
    // and "v" is kept when it is 1 but dropped when it is -1.
    const Case cases[] = {
        {"{ key: { a: 1, title: 'text', body: 'text' }, name: 't', weights: { title: 10 } }",
         "{ key: { a: 1, _fts: 'text', _ftsx: 1 }, name: 't', weights: { body: 1, title: 10 }, "
         "default_language: 'english', language_override: 'language', textIndexVersion: 2 }"},
        {"{ key: { title: 'text' } }",
         "{ key: { _fts: 'text', _ftsx: 1 }, weights: { title: 1 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 2 }"},
        {"{ key: { '$**': 'text' } }",
         "{ key: { _fts: 'text', _ftsx: 1 }, weights: { '$**': 1 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 2 }"},
        {"{ key: { a: 'text' }, weights: '$**' }",
         "{ key: { _fts: 'text', _ftsx: 1 }, weights: { '$**': 1, a: 1 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 2 }"},
        // Text fields after an ordinary field join the single text position.
        {"{ key: { a: 'text', b: 1, c: 'text' } }",
         "{ key: { _fts: 'text', _ftsx: 1, b: 1 }, weights: { a: 1, c: 1 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 2 }"},
        {"{ key: { a: -1, b: 'text' } }",
         "{ key: { a: -1, _fts: 'text', _ftsx: 1 }, weights: { b: 1 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 2 }"},
        // Weights: truncated, in byte order, kept for paths outside the key.
        {"{ key: { t: 'text' }, weights: { z: 99999.9, 'a.b': 2, t: 3 } }",
         "{ key: { _fts: 'text', _ftsx: 1 }, weights: { 'a.b': 2, t: 3, z: 99999 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 2 }"},
        // The options in place where given; "v" and the version at the end.
        {"{ v: 1, default_language: 'EN', key: { t: 'text' }, language_override: 'lang', textIndexVersion: 2.9, "
         "name: 'n' }",
         "{ default_language: 'EN', key: { _fts: 'text', _ftsx: 1 }, language_override: 'lang', name: 'n', "
         "weights: { t: 1 }, v: 1, textIndexVersion: 2 }"},
        {"{ key: { t: 'text' }, v: -1 }",
         "{ key: { _fts: 'text', _ftsx: 1 }, weights: { t: 1 }, default_language: 'english', "
         "language_override: 'language', textIndexVersion: 2 }"},
    };
    for (const Case& c : cases) {
        const BSONObj fixed = FTSSpec::fixSpec(shellDoc(c.user));
        EXPECT_TRUE(sameBytes(fixed, shellDoc(c.normalized))) << c.user;
        // The normalized form normalizes to itself (compaction normalizes
        // the stored specs again).
        EXPECT_TRUE(sameBytes(FTSSpec::fixSpec(fixed), fixed)) << c.user;
    }
}

// Codes are compared as well as texts because some rules share a text: _ftsx before _fts gives
// 17288, while a field between the two gives 17274 with the same words.
TEST_F(FTSSpecTest, FixSpecRefusesWithTheRulesCodesAndTexts) {
    struct Case {
        const char* user;
        int code;
        const char* message;
    };
    // Weights are checked after truncation, so 0.5 becomes 0 and is refused just like 100000,
    // while 99999.9 passes in the test above. A suffix value of -1 is a valid direction but still
    // fails with 17290, whereas '2d' is no direction at all and fails with 17273. An empty
    // default_language is an error here; version 1 falls back to the default instead.
    const Case cases[] = {
        {"{ key: { _fts: 'txt', _ftsx: 1 } }", 17271, "expecting _fts:\"text\""},
        {"{ key: { _fts: 'text', _ftsx: 2 } }", 17272, "expecting _ftsx:1"},
        {"{ key: { b: 'text', c: '2d' } }", 17273, "expected value 1 or -1 for non-text key in compound index"},
        {"{ key: { _ftsx: 1, _fts: 'text' } }", 17288, "expected _ftsx after _fts"},
        {"{ key: { _fts: 'text', b: 1, _ftsx: 1 } }", 17274, "expected _ftsx after _fts"},
        {"{ key: { b: 'text', c: -1 } }", 17290, "compound text index key suffix fields must have value 1"},
        {"{ key: { a: 'text' }, weights: { a: 'x' } }", 17283, "weight for text index needs numeric type"},
        {"{ key: { a: 'text' }, weights: { '': 1 } }", 17294, "weight cannot be on an empty field"},
        {"{ key: { a: 'text' }, weights: { 'a..b': 1 } }", 17291, "weight cannot have empty path component"},
        {"{ key: { a: 'text' }, weights: { 'a.$b': 1 } }", 17292, "weight cannot have path component with $ prefix"},
        {"{ key: { a: 'text' }, weights: [ 1 ] }", 17284, "text index option 'weights' must be an object"},
        {"{ key: { a: 'text' }, weights: 'a' }", 17284, "text index option 'weights' must be an object"},
        {"{ key: { a: 'text' }, weights: { a: 0.5 } }", 16674, "score for word too high"},
        {"{ key: { a: 'text' }, weights: { a: 100000 } }", 16674, "score for word too high"},
        {"{ key: { a: 'text' }, default_language: 1 }", 17263, "default_language needs a string type"},
        {"{ key: { a: 'text' }, default_language: 'klingon' }", 17264, "default_language is not valid"},
        {"{ key: { a: 'text' }, default_language: '' }", 17264, "default_language is not valid"},
        {"{ key: { a: 'text' }, language_override: 1 }", 17136, "language_override is not valid"},
        {"{ key: { a: 'text' }, language_override: '' }", 17136, "language_override is not valid"},
        {"{ key: { a: 'text' }, language_override: '$l' }", 17136, "language_override is not valid"},
        {"{ key: { a: 'text' }, language_override: 'a.b' }", 17136, "language_override is not valid"},
        {"{ key: { a: 'text' }, textIndexVersion: '2' }", 17293,
         "text index option 'textIndexVersion' must be a number"},
        {"{ key: { a: 'text' }, textIndexVersion: 3 }", 16730, "bad textIndexVersion: 3"},
    };
    for (const Case& c : cases) {
        const auto thrown = thrownException([&] { FTSSpec::fixSpec(shellDoc(c.user)); });
        // A spec that is accepted leaves nothing to dereference, so the test has to stop here and
        // not merely record a failure.
        ASSERT_TRUE(thrown) << c.user;
        EXPECT_EQ(thrown->code, c.code) << c.user;
        EXPECT_EQ(thrown->message, c.message) << c.user;
    }
}

// The key normalizes to a, b, _fts, _ftsx, c. The fields before the pair become the prefix and
// those after it the suffix, by name only: the -1 of b is not kept in either list. 'FR' resolves
// to the language whose canonical name is "french".
TEST_F(FTSSpecTest, TheConstructorReadsTheNormalizedForm) {
    const FTSSpec spec(FTSSpec::fixSpec(
        shellDoc("{ key: { a: 1, b: -1, t: 'text', c: 1 }, weights: { t: 5, 'x.y': 2 }, default_language: 'FR', "
                 "language_override: 'idioma' }")));
    EXPECT_EQ(spec.getTextIndexVersion(), TEXT_INDEX_VERSION_2);
    EXPECT_EQ(spec.defaultLanguage().canonicalName(), "french");
    EXPECT_EQ(spec.languageOverrideField(), "idioma");
    EXPECT_FALSE(spec.wildcard());
    EXPECT_EQ(spec.weights(), (Weights{{"t", 5}, {"x.y", 2}}));
    ASSERT_EQ(spec.numExtraBefore(), 2u);
    EXPECT_EQ(spec.extraBefore(0), "a");
    EXPECT_EQ(spec.extraBefore(1), "b");
    ASSERT_EQ(spec.numExtraAfter(), 1u);
    EXPECT_EQ(spec.extraAfter(0), "c");

    // The weight on "$**" turns into the wildcard flag and is not stored as a path, which leaves
    // the map empty when no other field has a weight.
    const FTSSpec wildcard(FTSSpec::fixSpec(shellDoc("{ key: { '$**': 'text' } }")));
    EXPECT_TRUE(wildcard.wildcard());
    EXPECT_TRUE(wildcard.weights().empty());
}

TEST_F(FTSSpecTest, TheConstructorRefusesAStoredSpecOutsideTheNormalizedForm) {
    struct Case {
        const char* stored;
        int code;
        const char* message;
    };
    // These breaks carry their own assertion codes. The checks after the loop cover internal
    // assertions, which are recognized by the text of the failed condition, so rewording such a
    // condition in the constructor means changing the string here too.
    const Case cases[] = {
        {"{ key: { _fts: 'text', _ftsx: 1 }, default_language: 'english', textIndexVersion: 2 }", 16739,
         "found invalid spec for text index"},
        {"{ key: { _fts: 'text', _ftsx: 1 }, weights: { a: 1 }, default_language: 'english' }", 17367,
         "found invalid spec for text index, expected number for textIndexVersion"},
        {"{ key: { _fts: 'text', _ftsx: 1 }, weights: { a: 1 }, default_language: 'english', textIndexVersion: 3 }",
         17364, "attempt to use unsupported textIndexVersion 3; versions supported: 2, 1"},
    };
    for (const Case& c : cases) {
        const auto thrown = thrownException([&] { FTSSpec spec(shellDoc(c.stored)); });
        ASSERT_TRUE(thrown) << c.stored;
        EXPECT_EQ(thrown->code, c.code) << c.stored;
        EXPECT_EQ(thrown->message, c.message) << c.stored;
    }
    EXPECT_TRUE(unittest::failsVerify(
        [] {
            FTSSpec spec(shellDoc("{ key: { _fts: 'text', _ftsx: 1 }, weights: { a: 1 }, default_language: 'xx', "
                                  "textIndexVersion: 2 }"));
        },
        "swl.getStatus().isOK()"));
    // The upper bound is exclusive: 99999, the largest weight fixSpec lets through, is accepted by
    // the constructor in a later test, and 100000 is not.
    EXPECT_TRUE(unittest::failsVerify(
        [] {
            FTSSpec spec(shellDoc("{ key: { _fts: 'text', _ftsx: 1 }, weights: { a: 100000 }, "
                                  "default_language: 'english', textIndexVersion: 2 }"));
        },
        "num > 0 && num < MAX_WORD_WEIGHT"));
    // The pair takes two fields, so a key pattern holding only _fts is too short to be a
    // normalized one.
    EXPECT_TRUE(unittest::failsVerify(
        [] {
            FTSSpec spec(shellDoc("{ key: { _fts: 'text' }, weights: { a: 1 }, default_language: 'english', "
                                  "textIndexVersion: 2 }"));
        },
        "keyPattern.nFields() >= 2"));
}

TEST_F(FTSSpecTest, BuildIndexPrefixTakesTheEqualitiesOnThePrefixFields) {
    const FTSSpec spec(FTSSpec::fixSpec(shellDoc("{ key: { a: 1, t: 'text' } }")));
    struct Case {
        const char* query;
        const char* prefix;  // null: BadValue
    };
    // A plain sub-document such as { x: 1 } is a value to be equal to and is copied whole, while {
    // $gt: 5 } is an operator and gives no equality. The condition on b is left out of the result
    // because b is no prefix field.
    const Case cases[] = {
        {"{ a: 5, b: 1 }", "{ a: 5 }"},
        {"{ a: { x: 1 } }", "{ a: { x: 1 } }"},
        {"{ a: { $gt: 5 } }", nullptr},
        {"{ b: 1 }", nullptr},
    };
    for (const Case& c : cases) {
        // The marker shows both outcomes: on success it must be gone, so the result replaces the
        // old content and is not appended to it, and on failure it must still be there.
        BSONObj prefix = shellDoc("{ untouched: 1 }");
        const Status status = spec.buildIndexPrefix(shellDoc(c.query), &prefix);
        if (c.prefix) {
            ASSERT_TRUE(status.isOK()) << c.query << " " << status.toString();
            EXPECT_TRUE(sameBytes(prefix, shellDoc(c.prefix))) << c.query;
        } else {
            EXPECT_EQ(status.code(), ErrorCode::BadValue) << c.query;
            EXPECT_EQ(status.reason(), "need have an equality filter on: a") << c.query;
            EXPECT_TRUE(sameBytes(prefix, shellDoc("{ untouched: 1 }"))) << c.query;
        }
    }

    // With no prefix fields there is nothing the query must provide, so any conditions will do and
    // the result is an empty document, not the untouched marker.
    const FTSSpec noPrefix(FTSSpec::fixSpec(shellDoc("{ key: { t: 'text' } }")));
    BSONObj prefix = shellDoc("{ untouched: 1 }");
    ASSERT_TRUE(noPrefix.buildIndexPrefix(shellDoc("{ b: 1 }"), &prefix).isOK());
    EXPECT_TRUE(prefix.isEmpty());
}

TEST_F(FTSSpecTest, TheLanguageOverrideFieldNamesAVersionTwoLanguage) {
    const FTSSpec spec(FTSSpec::fixSpec(shellDoc("{ key: { t: 'text' } }")));
    // Pointers are compared on purpose: without an override the very object passed in comes back,
    // not merely an equal language.
    const FTSLanguage* english = &spec.defaultLanguage();
    EXPECT_EQ(spec.getLanguageToUse(shellDoc("{ t: 'x' }"), english), english);
    EXPECT_EQ(spec.getLanguageToUse(shellDoc("{ language: 'ES' }"), english)->canonicalName(), "spanish");
    // Only the top level of the given document counts.
    EXPECT_EQ(spec.getLanguageToUse(shellDoc("{ a: { language: 'spanish' } }"), english), english);

    const auto notString = thrownException([&] { spec.getLanguageToUse(shellDoc("{ language: 5 }"), english); });
    ASSERT_TRUE(notString);
    EXPECT_EQ(notString->code, 17261);
    EXPECT_EQ(notString->message, "found language override field in document with non-string type");
    const auto unknown = thrownException([&] { spec.getLanguageToUse(shellDoc("{ language: 'porter' }"), english); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->code, 17262);
    EXPECT_EQ(unknown->message, "language override unsupported: porter");
}

// Scoring in the language "none": no stemming and no stop words.
class FTSScoringTest : public FTSSpecTest {
protected:
    // Scores one string into a fresh map. The language comes from the tools and not from _spec, so
    // "english" works although the spec's default is "none". The tools only borrow the stemmer,
    // which therefore has to live until the call returns; without a stem cache the words go
    // through it directly.
    TermScoreMap scoreString(const std::string& language, StringData text, double weight) const {
        const FTSLanguage* lang = FTSLanguage::make(language, TEXT_INDEX_VERSION_2).getValue();
        const Stemmer stemmer(lang);
        TermScoreMap scores;
        _spec.scoreStringV2(ScoringTools(lang, &stemmer, StopWords::getStopWords(lang)), text, &scores, weight);
        return scores;
    }

    // Built anew with the fixture object for each test, which happens after SetUpTestSuite, so the
    // languages are available by then.
    const FTSSpec _spec{FTSSpec::fixSpec(shellDoc("{ key: { t: 'text' }, default_language: 'none' }"))};
};

// A term's occurrences add 1, 1/2, 1/4 and so on. The sum is multiplied by 0.5 * count / tokens +
// 0.5, by the weight, and by 1.1 when the term is the whole string, ignoring case. In "cat cat
// dog", cat gets 1.5 * (0.5 * 2 / 3 + 0.5) = 1.25. "Cat" with weight 10 gets 1 * 1 * 10 * 1.1 =
// 11.
TEST_F(FTSScoringTest, AStringScoresItsTermsByOccurrenceShareAndWholeStringBonus) {
    struct Case {
        const char* text;
        double weight;
        TermScoreMap scores;
    };
    const Case cases[] = {
        {"cat cat dog", 1, {{"cat", 1.5 * (0.5 * 2 / 3 + 0.5)}, {"dog", 1 * (0.5 / 3 + 0.5)}}},
        {"Cat", 1, {{"cat", 1.1}}},
        {"Cat", 10, {{"cat", 11}}},
        // A repeated word counts again, with diminishing returns.
        {"cat cat", 1, {{"cat", 1.5}}},
        {"a a a b", 1, {{"a", 1.75 * (0.5 * 3 / 4 + 0.5)}, {"b", 1 * (0.5 / 4 + 0.5)}}},
        {"-- , !", 1, {}},
        {"", 1, {}},
    };
    // Comparing the maps compares doubles exactly, so the expected values are spelled as
    // expressions. Regrouping the arithmetic in the scoring code can change a last bit and fail
    // here even when the formula is the same.
    for (const Case& c : cases)
        EXPECT_EQ(scoreString("none", c.text, c.weight), c.scores) << c.text;
    EXPECT_DOUBLE_EQ(scoreString("none", "cat cat dog", 1).at("cat"), 1.25);
    EXPECT_DOUBLE_EQ(scoreString("none", "a a a b", 1).at("a"), 1.53125);
}

// If "the" counted as a token, cat would be one of two and score 0.5 / 2 + 0.5 = 0.75; the
// expected 1 shows that dropped words leave the total as well.
TEST_F(FTSScoringTest, StopWordsAreDroppedAndDoNotCount) {
    // 'the cat' scores cat as a one-token string, without the bonus.
    EXPECT_EQ(scoreString("english", "the cat", 1), (TermScoreMap{{"cat", 1}}));
    EXPECT_EQ(scoreString("english", "The the THE", 1), TermScoreMap());
    // A one-word string whose stem is shorter gets no bonus.
    EXPECT_EQ(scoreString("english", "running", 1), (TermScoreMap{{"run", 1}}));
}

// The score is 11 from title plus 1.1 from body, whose weight of 1 comes from the key. The field
// other has no weight and adds nothing, although it holds the same word.
TEST_F(FTSScoringTest, ADocumentScoresTheSumOfItsFieldsWeights) {
    const FTSSpec spec(FTSSpec::fixSpec(
        shellDoc("{ key: { title: 'text', body: 'text' }, weights: { title: 10 }, default_language: 'none' }")));
    TermScoreMap scores;
    spec.scoreDocument(shellDoc("{ title: 'cat', body: 'Cat', other: 'cat' }"), &scores);
    EXPECT_EQ(scores, (TermScoreMap{{"cat", 10 * 1.1 + 1 * 1.1}}));
}

TEST_F(FTSScoringTest, AScoreAboveTheMaximumFailsTheAssertion) {
    const FTSSpec spec(
        FTSSpec::fixSpec(shellDoc("{ key: { t: 'text' }, weights: { t: 99999 }, default_language: 'none' }")));
    // 'cat' with weight 99999 scores 109998.9; 9092 such values pass 10^9.
    BSONObjBuilder b;
    // Each array element is scored as a string of its own and gets the whole-string bonus. 9091
    // elements would add up to 999999999.9, just under the limit, so 9092 is the smallest number
    // that passes it.
    b.appendArrayOfStrings("t", std::vector<std::string>(9092, "cat"));
    const BSONObj document = b.obj();
    EXPECT_TRUE(unittest::failsVerify(
        [&] {
            TermScoreMap scores;
            spec.scoreDocument(document, &scores);
        },
        "score <= MAX_WEIGHT"));

    // The limit itself is allowed. "cat cat" adds 1.5 to the score already in the map, which gives
    // exactly 10^9, and all the numbers involved are exact as doubles, so the comparison needs no
    // tolerance.
    TermScoreMap exact{{"cat", MAX_WEIGHT - 1.5}};
    const FTSLanguage* none = FTSLanguage::make("none", TEXT_INDEX_VERSION_2).getValue();
    const Stemmer stemmer(none);
    spec.scoreStringV2(ScoringTools(none, &stemmer, StopWords::getStopWords(none)), "cat cat", &exact, 1);
    EXPECT_EQ(exact.at("cat"), MAX_WEIGHT);
}

}  // namespace
}  // namespace telvo::fts
