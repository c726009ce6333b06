/*
 * Pins the keys that FTSIndexFormat makes, down to their bytes, and the errors it raises at its
 * limits. keysOf takes a spec in shell syntax and a document through FTSSpec::fixSpec and getKeys;
 * the tests compare the resulting set as raw bytes or as printed text. The limit tests call
 * getKeys with a KeySet of their own, so that they can look at what it holds after a throw.
 */
#include "telvo/db/fts/fts_index_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo::fts {
namespace {

using unittest::shellDoc;

class FTSIndexFormatTest : public testing::Test {
protected:
    // getKeys stores a constant null element for absent fields, and an initializer builds that
    // element, so the initializers must run before the first test.
    static void SetUpTestSuite() {
        fts_test::runTextSearchInitializers();
    }
};

// Copies the whole object, size word and end byte included, so that a comparison also catches a
// changed element type.
std::vector<unsigned char> bytesOf(const BSONObj& key) {
    return std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(key.bytes()), reinterpret_cast<const unsigned char*>(key.bytes()) + key.objsize());
}

KeySet keysOf(const char* userSpec, const BSONObj& document) {
    const FTSSpec spec(FTSSpec::fixSpec(shellDoc(userSpec)));
    KeySet keys;
    FTSIndexFormat::getKeys(spec, document, &keys);
    return keys;
}

// The key texts, in key order.
std::vector<std::string> textKeyTexts(const KeySet& keys) {
    std::vector<std::string> out;
    for (const BSONObj& key : keys)
        out.push_back(key.toString());
    return out;
}

// The bytes of a text of space-separated hex pairs.
std::vector<unsigned char> hexBytes(const std::string& hex) {
    std::vector<unsigned char> bytes;
    // Steps over two digits and a space at a time. The last pair has no space after it: in "19
    // 00", of length 5, it starts at 3, and 3 + 1 < 5 lets it in.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST_F(FTSIndexFormatTest, AKeyIsThePrefixTheTermTheWeightAndTheSuffix) {
    EXPECT_EQ(bytesOf(FTSIndexFormat::getIndexKey(1.5, "run", BSONObj())),
              hexBytes("19 00 00 00 02 00 04 00 00 00 72 75 6e 00 01 00 00 00 00 00 00 00 f8 3f 00"));

    // 'run run' under "none" scores 1.5; the prefix holds NumberInt 7, the
    // suffix field is absent.
    const KeySet keys = keysOf("{ key: { p: 1, t: 'text', s: 1 }, default_language: 'none' }",
                               shellDoc("{ p: 7, t: 'run run' }"));
    ASSERT_EQ(keys.size(), 1u);
    // Next to the 25 bytes of the key above, the NumberInt prefix adds 6 (type, empty name, four
    // value bytes) and the Null suffix 2 (type, empty name): 33 in all, or hex 21.
    EXPECT_EQ(bytesOf(*keys.begin()), hexBytes("21 00 00 00 10 00 07 00 00 00 02 00 04 00 00 00 72 75 6e 00 "
                                               "01 00 00 00 00 00 00 00 f8 3f 0a 00 00"));

    // The scan bound of a prefix equals the stored key.
    const KeySet prefixed =
        keysOf("{ key: { p: 1, t: 'text' }, default_language: 'none' }", shellDoc("{ p: 7, t: 'run run' }"));
    ASSERT_EQ(prefixed.size(), 1u);
    // The prefix comes in under the name p; the bytes agree because getIndexKey, like getKeys,
    // stores it under the empty name.
    EXPECT_EQ(bytesOf(FTSIndexFormat::getIndexKey(1.5, "run", shellDoc("{ p: 7 }"))), bytesOf(*prefixed.begin()));
}

TEST_F(FTSIndexFormatTest, TheDocumentsFieldsGiveTheKeys) {
    struct Case {
        const char* spec;
        const char* document;
        std::vector<std::string> keys;
    };
    // An empty list means that the document gets no key at all. The summed score of x is 1.1 from
    // t plus 0.75 from u, where it shares the field with y, so 1.85.
    const Case cases[] = {
        {"{ key: { t: 'text' } }", "{ t: 'the and', u: 'word' }", {}},
        {"{ key: { t: 'text' } }", "{ u: 'word' }", {}},
        {"{ key: { a: 1, t: 'text' }, default_language: 'none' }", "{ t: 'x' }", {"{ : null, : \"x\", : 1.1 }"}},
        // Array elements are reached only by position.
        {"{ key: { 'a.b': 1, t: 'text' }, default_language: 'none' }", "{ a: [ { b: 1 } ], t: 'x' }",
         {"{ : null, : \"x\", : 1.1 }"}},
        {"{ key: { t: 'text', s: 1 }, default_language: 'none' }", "{ t: 'x', s: [ 1, 2 ] }",
         {"{ : \"x\", : 1.1, : [ 1, 2 ] }"}},
        // One key per term, the scores of all fields summed.
        {"{ key: { t: 'text', u: 'text' }, default_language: 'none' }", "{ t: 'x', u: 'x y' }",
         {"{ : \"x\", : 1.85 }", "{ : \"y\", : 0.75 }"}},
        // A language override in the document is honoured.
        {"{ key: { t: 'text' } }", "{ t: 'running', language: 'none' }", {"{ : \"running\", : 1.1 }"}},
        {"{ key: { t: 'text' } }", "{ t: 'running' }", {"{ : \"run\", : 1.0 }"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(textKeyTexts(keysOf(c.spec, shellDoc(c.document))), c.keys) << c.spec << " " << c.document;
}

TEST_F(FTSIndexFormatTest, APrefixArrayIsRefused) {
    // The prefix is checked before the document is scored. A suffix field has no such check, so
    // its array is stored whole in the table above.
    const auto thrown = unittest::thrownException(
        [] { keysOf("{ key: { a: 1, t: 'text' } }", shellDoc("{ a: [ 1 ], t: 'x' }")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 16675);
    EXPECT_EQ(thrown->message, "cannot have a multi-key as a prefix to a text index");
}

// A document whose t holds the given words, in the language "none".
BSONObj wordsDocument(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += word;
        text += ' ';
    }
    BSONObjBuilder b;
    b.append("_id", 1);
    b.append("t", text);
    return b.obj();
}

TEST_F(FTSIndexFormatTest, TheDistinctTermsOfADocumentAreLimited) {
    std::vector<std::string> words;
    // The inclusive bound makes 400001 words, w0 to w400000, one more than getKeys accepts.
    for (int i = 0; i <= 400000; ++i)
        words.push_back("w" + std::to_string(i));
    const char* spec = "{ key: { t: 'text' }, default_language: 'none' }";

    KeySet keys;
    const auto tooMany = unittest::thrownException([&] {
        FTSIndexFormat::getKeys(FTSSpec(FTSSpec::fixSpec(shellDoc(spec))), wordsDocument(words), &keys);
    });
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(tooMany->code, 16732);
    EXPECT_EQ(tooMany->message,
              "too many unique keys for a single document to have a text index, max is 400000 _id: 1");
    // The count is checked before the first key is built, so nothing was inserted.
    EXPECT_TRUE(keys.empty());

    // 400000 terms pass that limit, and their keys then pass 4 MB.
    words.pop_back();
    // At 22 bytes a key besides the term, 400000 keys need over 8800000 bytes, more than twice the
    // 4194304 allowed. The total is checked after each insert, so getKeys throws partway through.
    const auto tooBig = unittest::thrownException([&] {
        FTSIndexFormat::getKeys(FTSSpec(FTSSpec::fixSpec(shellDoc(spec))), wordsDocument(words), &keys);
    });
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->code, 16733);
}

TEST_F(FTSIndexFormatTest, TheKeysOfADocumentTakeAtMostFourMegabytes) {
    const FTSSpec spec(FTSSpec::fixSpec(shellDoc("{ key: { t: 'text' }, default_language: 'none' }")));
    // A key takes 22 bytes besides its term.
    constexpr int kLimit = 4 * 1024 * 1024;
    // The first length gives one key of exactly 4194304 bytes, which passes; the second gives
    // 4194305, which throws.
    for (const int termBytes : {kLimit - 22, kLimit - 21}) {
        SCOPED_TRACE(termBytes);
        KeySet keys;
        const auto thrown = unittest::thrownException(
            [&] { FTSIndexFormat::getKeys(spec, wordsDocument({std::string(termBytes, 'x')}), &keys); });
        // Holds in both rounds, because getKeys inserts a key before it checks the running total.
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys.begin()->objsize(), termBytes + 22);
        if (termBytes + 22 <= kLimit) {
            EXPECT_FALSE(thrown);
        } else {
            ASSERT_TRUE(thrown);
            EXPECT_EQ(thrown->code, 16733);
            EXPECT_EQ(thrown->message, "trying to index text where term list is too big, max is 4mb _id: 1");
        }
    }
}

TEST_F(FTSIndexFormatTest, AWeightOutsideItsRangeFailsTheAssertion) {
    EXPECT_TRUE(unittest::failsVerify([] { FTSIndexFormat::getIndexKey(-1, "run", BSONObj()); },
                                      "weight >= 0 && weight <= MAX_WEIGHT"));
    EXPECT_TRUE(unittest::failsVerify([] { FTSIndexFormat::getIndexKey(MAX_WEIGHT * 1.5, "run", BSONObj()); },
                                      "weight >= 0 && weight <= MAX_WEIGHT"));
    EXPECT_EQ(FTSIndexFormat::getIndexKey(0, "run", BSONObj()).objsize(), 25);
}

}  // namespace
}  // namespace telvo::fts
