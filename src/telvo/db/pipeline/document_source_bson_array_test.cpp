/*
 * Drains small literal arrays through the stage and compares the JSON text of the output with the
 * expected documents, then covers an element of the wrong type and the answers particular to a
 * first stage.
 */
#include "telvo/db/pipeline/document_source_bson_array.h"

#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_bson_array_test {

class DocumentSourceBsonArrayTest : public DocumentSourceTestBase {
protected:
    // The array of {a: <json array>}.
    static BSONObj arrayOf(const char* json) {
        // The parsed object is a temporary that dies with this statement, so getOwned copies the
        // array out of its buffer.
        return fromjson((std::string("{a: ") + json + "}").c_str()).firstElement().embeddedObject().getOwned();
    }
};

TEST_F(DocumentSourceBsonArrayTest, YieldsTheDocumentsInOrder) {
    const std::pair<const char*, std::vector<const char*>> cases[] = {
        {"[]", {}},
        {"[{a: 1}, {b: 2}]", {"{a: 1}", "{b: 2}"}},
        {"[{a: {b: [1, 2]}}, {}]", {"{a: {b: [1, 2]}}", "{}"}},
    };
    for (const auto& [array, expected] : cases) {
        auto source = DocumentSourceBsonArray::create(arrayOf(array), context);
        std::vector<BSONObj> out = drain(*source);
        // Stops the test on a mismatch, because the loop below indexes expected by the output's
        // size.
        ASSERT_EQ(expected.size(), out.size()) << array;
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(fromjson(expected[i]).jsonString(), out[i].jsonString()) << array;
        // An exhausted stage must keep answering none.
        EXPECT_FALSE(source->getNext()) << array;
    }
}

TEST_F(DocumentSourceBsonArrayTest, ANonDocumentFailsWhenReached) {
    auto source = DocumentSourceBsonArray::create(arrayOf("[{a: 1}, 5]"), context);
    EXPECT_TRUE(source->getNext());
    // The failure comes from the second call, not from create: elements are checked one at a time.
    EXPECT_EQ(10065, errorCodeOf([&] { source->getNext(); }));
}

TEST_F(DocumentSourceBsonArrayTest, StandsFirstAndSerializesOnlyForExplain) {
    auto source = DocumentSourceBsonArray::create(arrayOf("[{a: 1}]"), context);
    EXPECT_TRUE(source->isValidInitialSource());
    EXPECT_STREQ("[UNKNOWN]", source->getSourceName());
    DocumentListSource other(context, {});
    EXPECT_THROW(source->setSource(&other), AssertionException);
    EXPECT_TRUE(source->serialize(false).missing());
    EXPECT_EQ(fromjson("{bsonArray: {}}").jsonString(),
              source->serialize(true).getDocument().toBson().jsonString());
}

}  // namespace document_source_bson_array_test
}  // namespace telvo
