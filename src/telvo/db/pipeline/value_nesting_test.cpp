// Values and documents nested deep: every road from BSON or from a spill
// record into a value refuses more than Value::kMaxNestingDepth levels, the
// walks over a value that stages built deeper refuse it or mark it, and
// destroying such a value takes no stack per level. The bodies that would
// overflow the stack if a road recursed without a bound run in a child.
#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/pipeline/dependency_tracker.h"
#include "telvo/db/pipeline/document.h"
#include "telvo/db/pipeline/document_source_group.h"
#include "telvo/db/pipeline/document_source_match.h"
#include "telvo/db/pipeline/document_source_project.h"
#include "telvo/db/pipeline/document_source_redact.h"
#include "telvo/db/pipeline/document_source_test_support.h"
#include "telvo/db/pipeline/expression.h"
#include "telvo/db/pipeline/value.h"
#include "telvo/unittest/deep_bson.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/util/buf_reader.h"

namespace telvo {
namespace value_nesting_test {

// Five hundred times the limit of 200 levels. Keep it even: builtDeep ends with getDocument, which
// needs a document outermost, and an even depth gives one; 3 * kDeep is then even too.
constexpr int kDeep = 100000;

// The document {a: [{a: [ ... ]}]} of depth documents and arrays inside one
// another, built as stages build values, without BSON.
Document builtDeep(int depth) {
    // The empty document is the first level, so the loop adds depth - 1 more. With depth 4 the
    // value grows from {} to {a: {}}, then [{a: {}}], then {a: [{a: {}}]}.
    Value value{Document()};
    for (int level = 1; level < depth; ++level) {
        // Odd steps wrap in a document and even steps in an array. The last step is depth - 1, so
        // an even depth leaves a document outermost and an odd depth above one leaves an array,
        // which getDocument below would not accept.
        if (level % 2 != 0)
            value = Value((DocumentStream() << "a" << value).done());
        else
            value = Value(std::vector<Value>{value});
    }
    return value.getDocument();
}

// {name: inner}.
BSONObj wrapped(const char* name, const BSONObj& inner) {
    BSONObjBuilder builder;
    builder.append(name, inner);
    return builder.obj();
}

// {name: text}.
BSONObj wrapped(const char* name, const std::string& text) {
    BSONObjBuilder builder;
    builder.append(name, text);
    return builder.obj();
}

// A failed ASSERT leaves just this helper, so a road that throws nothing is reported under its
// name and the caller's loop goes on to the next one.
void expectTooDeep(const std::function<void()>& call, const std::string& road) {
    const auto thrown = unittest::thrownException(call);
    // Must come before the two checks below, which dereference thrown.
    ASSERT_TRUE(thrown.has_value()) << road;
    EXPECT_EQ(17990, thrown->code) << road;
    // The message has to name the limit, now "200"; a 17990 whose text leaves the number out fails
    // here.
    EXPECT_NE(std::string::npos, thrown->message.find(std::to_string(Value::kMaxNestingDepth))) << road;
}

// One way of turning BSON into a value. The converted result is dropped, since the tests ask
// whether the conversion throws.
struct BsonRoad {
    const char* name;
    std::function<void(const BSONObj&)> convert;
    // The road descends only through arrays.
    bool arraysOnly = false;
};

const std::vector<BsonRoad>& bsonRoads() {
    // The wrapper under "v" adds no level for Value(BSONElement): the count starts at the
    // element's own document, so 200 levels there still pass. The wrapping temporary lives to the
    // end of the full expression, long enough to build the Value from an element that points into
    // it. A road added to this list is run at the limit, one level past it and at kDeep.
    static const std::vector<BsonRoad> roads = {
        {"Document(BSONObj)", [](const BSONObj& obj) { (void)Document(obj); }},
        {"fromBsonWithMetadata", [](const BSONObj& obj) { (void)Document::fromBsonWithMetadata(obj); }},
        {"Value(BSONObj)", [](const BSONObj& obj) { (void)Value(obj); }},
        {"Value(BSONElement)", [](const BSONObj& obj) { (void)Value(wrapped("v", obj).firstElement()); }},
        {"Value(BSONArray)", [](const BSONObj& obj) { (void)Value(BSONArray(obj)); }},
        {"extractSelectedFields, whole field",
         [](const BSONObj& obj) { (void)extractSelectedFields(obj, Document(fromjson("{a: true}"))); }},
        {"extractSelectedFields, nested selection",
         [](const BSONObj& obj) { (void)extractSelectedFields(obj, Document(fromjson("{a: {b: true}}"))); }, true},
    };
    return roads;
}

TEST(ValueNestingTest, DeepBsonIsRefusedOnEveryRoadIntoAValue) {
    unittest::expectInChild([] {
        for (const BSONType type : {Object, Array}) {
            // Kept in a variable so that the bytes outlive obj, which is built from a bare pointer
            // to them.
            const std::string deep = unittest::nestedAround(kDeep, type);
            const BSONObj obj(deep.data());
            for (const BsonRoad& road : bsonRoads()) {
                // Over nested objects the nested selection does not go down level by level and has
                // nothing to refuse, so expecting an exception from it there would fail.
                if (type == Array || !road.arraysOnly)
                    expectTooDeep([&] { road.convert(obj); }, std::string(road.name) + " over " + typeName(type));
            }
        }
        // The levels the refusals entered are left again.
        EXPECT_EQ(fromjson("{a: [{b: 1}]}").toString(), Document(fromjson("{a: [{b: 1}]}")).toBson().toString());
    });
}

TEST(ValueNestingTest, TheLimitCountsTheOutermostDocumentAsTheFirstLevel) {
    for (const BSONType type : {Object, Array}) {
        SCOPED_TRACE(typeName(type));
        // The top document and kMaxNestingDepth - 1 levels below it.
        const std::string atLimit = unittest::nestedAround(Value::kMaxNestingDepth - 1, type);
        const BSONObj obj(atLimit.data());
        // No arraysOnly filter is needed here: at exactly 200 levels no road may throw, whether it
        // descends or not.
        for (const BsonRoad& road : bsonRoads())
            EXPECT_FALSE(unittest::thrownException([&] { road.convert(obj); })) << road.name;

        const Document document(obj);
        // Output to BSON has to accept 200 levels as well and give back an equal object of the
        // same size.
        EXPECT_EQ(0, document.toBson().woCompare(obj));
        EXPECT_EQ(obj.objsize(), document.toBson().objsize());
        // The right side is converted anew, so the two documents share no payload and the
        // comparison cannot succeed on identical pointers.
        EXPECT_EQ(0, Document::compare(document, Document(obj)));
        std::uint64_t seed = 0;
        document.hashCombine(seed);
        // tooDeep is true from level 201 on, so a value of 200 levels is written out without the
        // mark.
        EXPECT_EQ(std::string::npos, document.toString().find("..."));
        BufBuilder spilled;
        document.serializeForSorter(spilled);
        // The reader works on the buffer of spilled, which has to stay alive and unchanged until
        // the document is read back.
        BufReader reader(spilled.buf(), static_cast<std::size_t>(spilled.length()));
        EXPECT_EQ(0, Document::compare(document, Document::deserializeForSorter(reader, {})));

        // The top document plus 200 levels below it makes 201, the smallest depth that is refused.
        const std::string pastLimit = unittest::nestedAround(Value::kMaxNestingDepth, type);
        for (const BsonRoad& road : bsonRoads()) {
            if (type == Array || !road.arraysOnly)
                expectTooDeep([&] { road.convert(BSONObj(pastLimit.data())); }, road.name);
        }
    }
}

TEST(ValueNestingTest, WalksRefuseAValueThatStagesBuiltDeeper) {
    unittest::expectInChild([] {
        const Value deep(builtDeep(kDeep));
        expectTooDeep(
            [&] {
                BSONObjBuilder builder;
                deep.addToBsonObj(builder, "v");
            },
            "addToBsonObj");
        expectTooDeep([&] { (void)deep.getDocument().toBson(); }, "toBson");
        // Both sides are built separately, so equal payload pointers cannot end the walk before it
        // reaches the limit.
        expectTooDeep([&] { (void)Value::compare(deep, Value(builtDeep(kDeep))); }, "compare");
        expectTooDeep([&] { (void)Value::Hash()(deep); }, "hashCombine");
        expectTooDeep([&] { (void)deep.getApproximateSize(); }, "getApproximateSize");
        expectTooDeep(
            [&] {
                BufBuilder buf;
                deep.serializeForSorter(buf);
            },
            "serializeForSorter");
        // The text marks what lies past the limit.
        const std::string text = deep.toString();
        // An even depth puts a document outermost, with arrays and documents alternating below it.
        EXPECT_EQ(0u, text.find("{a: [{a: [{a: "));
        EXPECT_NE(std::string::npos, text.find("..."));
        // Two levels take seven characters, "{a: [" and "]}", so 200 levels give about 700 plus
        // the mark. Writing out all 100000 levels would take about 350000.
        EXPECT_LT(text.size(), 2000u);
        // A short value that ends in an empty document shows it as {}, not as the mark.
        EXPECT_EQ("{a: [{}]}", Document(fromjson("{a: [{}]}")).toString());
    });
}

TEST(ValueNestingTest, DestroyingADeepValueTakesNoStackPerLevel) {
    unittest::expectInChild([] {
        Value deep(builtDeep(3 * kDeep));
        // A shared inner part outlives the value around it.
        const Value inner = deep.getDocument().getField("a");
        // The old value is released here, but inner still holds a reference to the array, so just
        // the outermost document goes. The other 299999 levels are freed when inner is destroyed.
        deep = Value();
        EXPECT_EQ(Array, inner.getType());
        // Nothing else shares this value, so all 300000 levels go in one release when deep leaves
        // scope.
        deep = Value(builtDeep(3 * kDeep));
    });
}

// A spill record of a value holding depth arrays or documents.
std::string deepSpillRecord(int depth, BSONType type) {
    std::string record;
    // One level is the type byte, a four-byte count of one and, for a document, the field name "a"
    // with its terminating zero, which the length of 2 includes.
    for (int level = 0; level < depth; ++level) {
        record += static_cast<char>(type);
        record += bson_test::le(std::int32_t(1));
        if (type == Object)
            record += std::string("a", 2);
    }
    // The innermost array or document is empty and comes on top of the loop's levels, so the
    // record nests depth + 1 levels.
    record += static_cast<char>(type);
    record += bson_test::le(std::int32_t(0));
    // Each of the depth + 1 documents ends in a zero byte after its fields, so the bytes gather at
    // the end. With depth 1 an Object record is 7 + 5 + 2 = 14 bytes and an Array record 5 + 5 =
    // 10.
    if (type == Object)
        record.append(static_cast<std::size_t>(depth) + 1, '\0');  // no text scores
    return record;
}

TEST(ValueNestingTest, ADeepSpillRecordIsRefused) {
    unittest::expectInChild([] {
        for (const BSONType type : {Object, Array}) {
            const std::string record = deepSpillRecord(kDeep, type);
            BufReader reader(record.data(), record.size());
            expectTooDeep([&] { (void)Value::deserializeForSorter(reader, {}); }, typeName(type));
        }
    });
    for (const BSONType type : {Object, Array}) {
        // With the innermost level this makes exactly 200, which must still be read.
        const std::string record = deepSpillRecord(Value::kMaxNestingDepth - 1, type);
        BufReader reader(record.data(), record.size());
        const Value back = Value::deserializeForSorter(reader, {});
        // Checks that the trailing byte of each document was consumed too; a leftover would be
        // taken for the start of the next record.
        EXPECT_TRUE(reader.atEof());
        BufBuilder again;
        back.serializeForSorter(again);
        // Writing the value again must give the same bytes, which ties the hand-built record to
        // what serializeForSorter really writes.
        EXPECT_EQ(record, std::string(again.buf(), static_cast<std::size_t>(again.length())));
    }
}

class DeepStageTest : public DocumentSourceTestBase {};

TEST_F(DeepStageTest, ExpressionsNestedDeeperThanTheLimitAreRefused) {
    unittest::expectInChild([&] {
        const std::string deep = unittest::nestedAround(kDeep, Object);
        const BSONObj deepObject(deep.data());
        // Each spec is stored in the table because the element handed to parse points into it. The
        // refusal has to come while the stage is parsed, before any document is read.
        const struct {
            const char* name;
            BSONObj spec;
            DocumentSourceHandle (*parse)(const BSONElement&, const ExpressionContextHandle&);
        } cases[] = {
            {"$project", wrapped("$project", deepObject), DocumentSourceProject::createFromBson},
            {"$group", wrapped("$group", wrapped("_id", deepObject)), DocumentSourceGroup::createFromBson},
            {"$redact", wrapped("$redact", deepObject), DocumentSourceRedact::createFromBson},
            {"a constant", wrapped("$project", wrapped("x", wrapped("$literal", deepObject))),
             DocumentSourceProject::createFromBson},
        };
        for (const auto& c : cases) {
            expectTooDeep([&] { (void)c.parse(c.spec.firstElement(), context); }, c.name);
        }
    });
}

TEST_F(DeepStageTest, MatchLooksForOperatorsAtAnyDepthWithoutRecursing) {
    unittest::expectInChild([&] {
        // Unlike the expression stages, this search has no depth limit: it must find $text below
        // 100000 levels and, for the plain input, reach the end and answer false.
        const std::string withText = unittest::nestedAround(kDeep, Object, fromjson("{$text: 1}"));
        EXPECT_TRUE(DocumentSourceMatch::isTextQuery(BSONObj(withText.data())));
        const std::string plain = unittest::nestedAround(kDeep, Array);
        EXPECT_FALSE(DocumentSourceMatch::isTextQuery(BSONObj(plain.data())));
        // The expected code is 16395, not 17990, so the forbidden operator is reported however
        // deep it lies.
        const std::string withWhere = unittest::nestedAround(kDeep, Array, fromjson("{$where: 'true'}"));
        EXPECT_EQ(16395, errorCodeOf([&] {
                      DocumentSourceMatch::createFromBson(wrapped("$match", BSONObj(withWhere.data())).firstElement(),
                                                          context);
                  }));
    });
}

TEST_F(DeepStageTest, RedactRefusesADocumentThatStagesBuiltDeeper) {
    unittest::expectInChild([&] {
        // The spec itself is shallow and parses outside expectTooDeep; the refusal is expected
        // from getNext, when the deep document is walked.
        const DocumentSourceHandle redact =
            DocumentSourceRedact::createFromBson(spec("{$redact: '$$DESCEND'}"), context);
        DocumentListSource source(context, {builtDeep(kDeep)});
        redact->setSource(&source);
        expectTooDeep([&] { (void)redact->getNext(); }, "$redact");
    });
}

TEST_F(DeepStageTest, FieldPathsThroughArraysRefuseAValueThatStagesBuiltDeeper) {
    unittest::expectInChild([&] {
        // The path has 100000 names, while the value holds 50000 documents with a field "a",
        // alternating with arrays. The path therefore cannot run out before the limit is met.
        std::string path = "$a";
        for (int level = 1; level < kDeep; ++level)
            path += ".a";
        // Built outside expectTooDeep, so a path this long must itself parse; the value's depth is
        // refused later, in getNext.
        const DocumentSourceHandle project =
            DocumentSourceProject::createFromBson(wrapped("$project", wrapped("x", path)).firstElement(), context);
        DocumentListSource source(context, {builtDeep(kDeep)});
        project->setSource(&source);
        expectTooDeep([&] { (void)project->getNext(); }, "field path");
    });
}

}  // namespace value_nesting_test
}  // namespace telvo
