#include "telvo/db/pipeline/document.h"

#include <gtest/gtest.h>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/json.h"
#include "telvo/util/buf_reader.h"

namespace telvo {
namespace {

using bson_test::codeOf;

std::vector<std::string> namesOfDocument(const Document& document) {
    std::vector<std::string> names;
    for (FieldIterator it(document); it.more();)
        names.push_back(it.next().first.toString());
    return names;
}

TEST(DocumentTest, DefaultDocumentIsEmpty) {
    const Document empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.hasTextScore());
    EXPECT_EQ(empty.getTextScore(), 0);
    EXPECT_EQ(empty.getApproximateSize(), 0u);
    EXPECT_TRUE(empty.toBson().isEmpty());
    EXPECT_EQ(empty.toString(), "{}");
    EXPECT_TRUE(empty.getField("a").missing());
}

TEST(DocumentTest, DuplicateNamesAreKeptInOrderAndLookupsFindTheFirst) {
    const Document document(fromjson("{a: 1, b: 2, a: 3}"));
    EXPECT_EQ(document.size(), 3u);
    EXPECT_EQ(document.getField("a").getInt(), 1);
    EXPECT_EQ(namesOfDocument(document), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(document.toBson().toString(), fromjson("{a: 1, b: 2, a: 3}").toString());
}

// Lookups scan up to 3 fields and hash from the 4th on; both ways find the
// same entries, the earliest of duplicates included, through every growth.
TEST(DocumentTest, LookupsAgreeBeforeAndAfterTheHashTable) {
    EditableDocument builder;
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) {
        names.push_back("f" + std::to_string(i % 150));
        builder.addField(names.back(), Value(i));
        const Document view = builder.peek();
        for (int j = 0; j <= i; ++j) {
            const int first = j % 150;
            ASSERT_EQ(view.getField(names[j]).getInt(), first) << i << " " << j;
        }
        ASSERT_TRUE(view.getField("absent").missing());
    }
}

TEST(DocumentTest, SettingFieldsKeepsOrAppendsPositions) {
    EditableDocument builder(Document(fromjson("{a: 1, b: 2}")));
    builder.getField("a") = Value(10);
    builder.getField("c") = Value(3);
    const Document document = builder.freeze();
    EXPECT_EQ(namesOfDocument(document), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(document.getField("a").getInt(), 10);
}

TEST(DocumentTest, MissingValuesHideFieldsButKeepTheirEntries) {
    EditableDocument builder(Document(fromjson("{a: 1, b: 2}")));
    builder.getField("b") = Value();
    const Document document = builder.freeze();
    EXPECT_EQ(document.size(), 1u);
    EXPECT_TRUE(document.positionOf("b").found());
    EXPECT_TRUE(document.getField("b").missing());
    EXPECT_EQ(document.toString(), "{a: 1}");
    EXPECT_EQ(Document::compare(document, Document(fromjson("{a: 1}"))), 0);
    EXPECT_EQ(Value::Hash()(Value(document)), Value::Hash()(Value(Document(fromjson("{a: 1}")))));
}

TEST(DocumentTest, TextScoreTravelsOnlyWithMetadata) {
    const BSONObj source = fromjson("{a: 1, $textScore: 2.5}");
    EXPECT_EQ(Document(source).size(), 2u);
    const Document withScore = Document::fromBsonWithMetadata(source);
    EXPECT_EQ(withScore.size(), 1u);
    EXPECT_TRUE(withScore.hasTextScore());
    EXPECT_EQ(withScore.getTextScore(), 2.5);
    EXPECT_EQ(withScore.toBson().toString(), fromjson("{a: 1}").toString());
    EXPECT_EQ(withScore.toBsonWithMetadata().toString(), source.toString());
    EXPECT_EQ(codeOf([] { Document::fromBsonWithMetadata(fromjson("{$textScore: 'x'}")); }), 13111);
}

TEST(DocumentTest, EditsNeverReachSharedDocuments) {
    const Document source(fromjson("{a: 1, n: {x: 1}}"));
    EditableDocument builder(source);
    builder.getField("a") = Value(2);
    builder.setNestedField(FieldPath("n.x"), Value(5));
    const Document copied = builder.peek();
    builder.getField("a") = Value(3);
    EXPECT_EQ(source.toString(), "{a: 1, n: {x: 1}}");
    EXPECT_EQ(copied.toString(), "{a: 2, n: {x: 5}}");
    EXPECT_EQ(builder.freeze().toString(), "{a: 3, n: {x: 5}}");
}

TEST(DocumentTest, NestedFields) {
    EditableDocument builder(Document(fromjson("{a: 5, arr: [{b: 1}]}")));
    builder.setNestedField(FieldPath("a.b"), Value(1));
    const Document document = builder.freeze();
    EXPECT_EQ(document.toString(), "{a: {b: 1}, arr: [{b: 1}]}");
    std::vector<Position> positions;
    EXPECT_EQ(document.getNestedField(FieldPath("a.b"), &positions).getInt(), 1);
    EXPECT_EQ(positions.size(), 2u);
    EXPECT_TRUE(document.getNestedField(FieldPath("arr.b")).missing());

    EditableDocument again(document);
    again.getNestedField(positions) = Value(7);
    EXPECT_EQ(again.freeze().getNestedField(FieldPath("a.b")).getInt(), 7);
}

TEST(DocumentTest, OrderNamesBeforeValues) {
    const auto doc = [](const char* json) { return Document(fromjson(json)); };
    EXPECT_LT(Document::compare(doc("{a: 1}"), doc("{a: 1, b: 0}")), 0);
    EXPECT_LT(Document::compare(doc("{a: 1}"), doc("{b: 0}")), 0);
    EXPECT_LT(Document::compare(doc("{a: 1}"), doc("{a: 2}")), 0);
    EXPECT_GT(Document::compare(doc("{b: 0}"), doc("{a: 9}")), 0);
}

TEST(DocumentTest, DocumentStreamOverwritesRepeatedNames) {
    const Document document = (DocumentStream() << "a" << 1 << "b" << "text" << "a" << 2.5).done();
    EXPECT_EQ(document.toString(), "{a: 2.5, b: \"text\"}");
}

TEST(DocumentTest, SpillFormReadsBackWithScore) {
    EditableDocument builder(Document(fromjson("{a: 1, s: 'long enough string', o: {x: [1, 2]}}")));
    builder.setTextScore(1.25);
    builder.getField("gone") = Value();
    const Document document = builder.freeze();
    BufBuilder buf;
    document.serializeForSorter(buf);
    EXPECT_EQ(buf.buf()[buf.length() - 9], 1);
    BufReader reader(buf.buf(), buf.length());
    const Document back = Document::deserializeForSorter(reader, {});
    EXPECT_TRUE(reader.atEof());
    EXPECT_EQ(Document::compare(back, document), 0);
    EXPECT_EQ(back.getTextScore(), 1.25);
    EXPECT_EQ(back.size(), 3u);

    for (int cut = 0; cut < buf.length(); ++cut) {
        BufReader cutReader(buf.buf(), cut);
        EXPECT_THROW(Document::deserializeForSorter(cutReader, {}), BufReader::eof) << cut;
    }
}

TEST(DocumentTest, OversizedDocumentsAreRefusedBeforeAllocating) {
    EXPECT_EQ(codeOf([] {
                  DocumentStorage storage;
                  storage.reserveFields(3 * 1024 * 1024);
              }),
              16491);
    EXPECT_EQ(codeOf([] {
                  EditableDocument builder;
                  const std::string bigName(64 * 1024 * 1024, 'n');
                  builder.addField(bigName, Value(1));
              }),
              16490);
}

TEST(DocumentTest, ApproximateSizeCountsStorageAndValues) {
    const Document document(fromjson("{a: 1}"));
    EXPECT_EQ(document.getApproximateSize(), 56 + document.storage().allocatedBytes());
}

}  // namespace
}  // namespace telvo
