#include "telvo/db/pipeline/document_source_redact.h"

#include <cstdlib>
#include <random>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_redact_test {

class DocumentSourceRedactTest : public DocumentSourceTestBase {
protected:
    DocumentSourceHandle redact(const std::string& expressionJson) {
        return DocumentSourceRedact::createFromBson(spec("{$redact: " + expressionJson + "}"), context);
    }
};

// Keeps a document whose "show" is true, drops one whose "show" is false and
// descends into any other.
const char* const kByShow =
    "{$cond: [{$eq: ['$show', true]}, '$$KEEP', {$cond: [{$eq: ['$show', false]}, '$$PRUNE', '$$DESCEND']}]}";

struct RedactCase {
    const char* expression;
    std::vector<const char*> input;
    std::vector<const char*> expected;
};

TEST_F(DocumentSourceRedactTest, Decisions) {
    const char* const nested = "{_id: 1, a: {b: {c: 1}}, d: [{e: 1}, [{f: 2}], 3, []], g: []}";
    const RedactCase cases[] = {
        {"'$$KEEP'", {nested, "{x: 1}"}, {nested, "{x: 1}"}},
        {"'$$PRUNE'", {nested, "{x: 1}"}, {}},
        {"'$$DESCEND'", {nested}, {nested}},
        {"'keep'", {nested}, {nested}},
        {"{$literal: 'prune'}", {nested}, {}},
        {kByShow,
         {"{_id: 1, show: false}", "{_id: 2, a: {show: false, x: 1}, b: {show: true, c: {show: false}}, n: 3}",
          "{_id: 3, arr: [{show: false}, 1, {show: true, v: 2}, {y: [{show: false}, 4]}], empty: []}"},
         {"{_id: 2, b: {show: true, c: {show: false}}, n: 3}",
          "{_id: 3, arr: [1, {show: true, v: 2}, {y: [4]}], empty: []}"}},
        // A field path reads the document under examination at every depth.
        {"{$cond: [{$gt: ['$level', 1]}, '$$PRUNE', '$$DESCEND']}",
         {"{level: 1, sub: {level: 2, x: 1}, other: {level: 0, sub: {level: 5}}}"},
         {"{level: 1, other: {level: 0}}"}},
    };
    for (const RedactCase& c : cases) {
        for (bool optimized : {false, true})
            EXPECT_EQ(jsonTexts(c.expected), runOver(redact(c.expression), docs(c.input), optimized))
                << c.expression << (optimized ? " optimized" : "");
    }
}

TEST_F(DocumentSourceRedactTest, OtherResultsAreRefused) {
    const std::string message =
        "$redact's expression should not return anything aside from the variables $$KEEP, $$DESCEND, and $$PRUNE, "
        "but returned ";
    EXPECT_EQ(17053, errorCodeOf([&] { runOver(redact("5"), docs({"{a: 1}"})); }));
    EXPECT_EQ(message + "5", messageOf([&] { runOver(redact("5"), docs({"{a: 1}"})); }));
    // At depth too, without a partial document.
    DocumentListSource source(context, docs({"{a: {bad: 1}}", "{b: 1}"}));
    DocumentSourceHandle stage = redact("{$cond: [{$eq: ['$bad', 1]}, 'other', '$$DESCEND']}");
    stage->setSource(&source);
    EXPECT_EQ(message + "\"other\"", messageOf([&] { stage->getNext(); }));
    // Undefined variables and bad operators fail at parse time.
    EXPECT_EQ(17276, errorCodeOf([&] { redact("'$$NOPE'"); }));
    EXPECT_EQ(15999, errorCodeOf([&] { redact("{$bogus: 1}"); }));
}

TEST_F(DocumentSourceRedactTest, KeepsTheTextScoreAndTheDocumentItself) {
    EditableDocument scored(Document(fromjson("{_id: 1, a: {b: 1}}")));
    scored.setTextScore(3.5);
    const Document input = scored.freeze();
    for (const char* decision : {"'$$DESCEND'", "'$$KEEP'"}) {
        DocumentListSource source(context, {input});
        DocumentSourceHandle stage = redact(decision);
        stage->setSource(&source);
        std::optional<Document> out = stage->getNext();
        ASSERT_TRUE(out) << decision;
        EXPECT_TRUE(out->hasTextScore()) << decision;
        EXPECT_EQ(3.5, out->getTextScore()) << decision;
        EXPECT_EQ(input.toString(), out->toString()) << decision;
    }
    // A kept document is passed on without a copy.
    DocumentListSource source(context, {input});
    DocumentSourceHandle keep = redact("'$$KEEP'");
    keep->setSource(&source);
    EXPECT_EQ(input.storagePtr(), keep->getNext()->storagePtr());
}

TEST_F(DocumentSourceRedactTest, SerializesOptimizesAndNeedsTheWholeDocument) {
    DocumentSourceHandle stage = redact("{$concat: ['ke', 'ep']}");
    EXPECT_STREQ("$redact", stage->getSourceName());
    EXPECT_EQ(fromjson("{$redact: {$concat: [{$const: 'ke'}, {$const: 'ep'}]}}").jsonString(),
              stage->serialize(false).getDocument().toBson().jsonString());
    stage->optimize();
    EXPECT_EQ(fromjson("{$redact: {$const: 'keep'}}").jsonString(),
              stage->serialize(true).getDocument().toBson().jsonString());
    DependencyTracker deps;
    EXPECT_EQ(DEPS_UNKNOWN, stage->getDependencies(&deps));
}

TEST_F(DocumentSourceRedactTest, ChecksForInterruptForEveryInputDocument) {
    // Pruned documents count too: a long run of them stays interruptible.
    std::vector<Document> input(300, doc("{a: 1}"));
    EXPECT_TRUE(runOver(redact("'$$PRUNE'"), input).empty());
    EXPECT_EQ(2, interrupts.checks);
    interrupts.killed = true;
    EXPECT_EQ(11601, errorCodeOf([&] { runOver(redact("'$$PRUNE'"), input); }));
}

// A generated document: fields "level" (0 to 3), plain values, embedded
// documents and arrays of documents, to a small depth.
BSONObj generatedRedactDocument(std::mt19937& random, int depth) {
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    BSONObjBuilder document;
    if (pick(0, 3))
        document.append("level", pick(0, 3));
    for (int field = pick(0, 3); field > 0; --field) {
        const std::string name = "f" + std::to_string(field);
        const int kind = depth > 0 ? pick(0, 2) : 0;
        if (kind == 0) {
            document.append(name, pick(0, 9));
        } else if (kind == 1) {
            document.append(name, generatedRedactDocument(random, depth - 1));
        } else {
            BSONArrayBuilder elements;
            for (int count = pick(0, 3); count > 0; --count) {
                if (pick(0, 1))
                    elements.append(generatedRedactDocument(random, depth - 1));
                else
                    elements.append(pick(0, 9));
            }
            document.appendArray(name, elements.arr());
        }
    }
    return document.obj();
}

// The redaction "keep a document without a level, drop one whose level is
// above limit, descend into the others", computed directly; false when the
// document is dropped.
bool directRedact(const BSONObj& input, int limit, BSONObjBuilder& out);

void directRedactArray(const BSONObj& array, int limit, BSONArrayBuilder& out) {
    for (BSONObjIterator elements(array); elements.hasMore();) {
        const BSONElement element = elements.next();
        if (element.type() == Object) {
            BSONObjBuilder redacted;
            if (directRedact(element.embeddedObject(), limit, redacted))
                out.append(redacted.obj());
        } else if (element.type() == Array) {
            BSONArrayBuilder inner;
            directRedactArray(element.embeddedObject(), limit, inner);
            out.appendArray(inner.arr());
        } else {
            out.append(element);
        }
    }
}

bool directRedact(const BSONObj& input, int limit, BSONObjBuilder& out) {
    const BSONElement level = input.getField("level");
    if (level.eoo()) {
        out.appendElements(input);
        return true;
    }
    if (level.numberInt() > limit)
        return false;
    for (BSONObjIterator fields(input); fields.hasMore();) {
        const BSONElement field = fields.next();
        if (field.type() == Object) {
            BSONObjBuilder redacted;
            if (directRedact(field.embeddedObject(), limit, redacted))
                out.append(field.fieldNameSlice(), redacted.obj());
        } else if (field.type() == Array) {
            BSONArrayBuilder elements;
            directRedactArray(field.embeddedObject(), limit, elements);
            out.appendArray(field.fieldNameSlice(), elements.arr());
        } else {
            out.append(field);
        }
    }
    return true;
}

TEST_F(DocumentSourceRedactTest, AgreesWithDirectComputationOverGeneratedDocuments) {
    int rounds = 200;
    if (const char* env = std::getenv("TELVO_PIPELINE_REDACT_ROUNDS"))
        rounds = std::atoi(env);
    std::mt19937 random(20261216);
    for (int round = 0; round < rounds; ++round) {
        const int limit = round % 4;
        const std::string expression = "{$cond: [{$eq: [{$ifNull: ['$level', -1]}, -1]}, '$$KEEP', {$cond: [{$gt: "
                                       "['$level', " + std::to_string(limit) + "]}, '$$PRUNE', '$$DESCEND']}]}";
        std::vector<Document> input;
        std::vector<std::string> expected;
        std::string inputText;
        for (int count = std::uniform_int_distribution<int>(0, 4)(random); count > 0; --count) {
            const BSONObj document = generatedRedactDocument(random, 3);
            input.emplace_back(document);
            inputText += document.jsonString() + " ";
            BSONObjBuilder redacted;
            if (directRedact(document, limit, redacted))
                expected.push_back(redacted.obj().jsonString());
        }
        for (bool optimized : {false, true})
            ASSERT_EQ(expected, runOver(redact(expression), input, optimized)) << expression << " over " << inputText;
    }
}

}  // namespace document_source_redact_test
}  // namespace telvo
