/*
 * Tests the $unwind stage from its parsing to its outputs, errors, dependencies and serialized
 * form. Most cases build a stage from JSON text with unwind(), run it over a fixed list of
 * documents and compare the results as JSON texts, so field order counts as well as values. The
 * last test generates random documents and compares the stage with directUnwind, a second
 * computation that works on the BSON alone and shares no code with ArrayUnwinder.
 */
#include "telvo/db/pipeline/document_source_unwind.h"

#include <cstdlib>
#include <random>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_unwind_test {

class DocumentSourceUnwindTest : public DocumentSourceTestBase {
protected:
    // pathJson is pasted in as JSON, so a path must bring its own quotes, as in "'$a'". That also
    // lets a test pass a value that is not a string, such as "1".
    DocumentSourceHandle unwind(const std::string& pathJson) {
        return DocumentSourceUnwind::createFromBson(spec("{$unwind: " + pathJson + "}"), context);
    }
};

TEST_F(DocumentSourceUnwindTest, StageDocuments) {
    const StageSpecCase cases[] = {
        {"{$unwind: '$a'}", 0},
        {"{$unwind: '$a.b.c'}", 0},
        {"{$unwind: 'a'}", 15982},
        {"{$unwind: '$'}", 15998},
        {"{$unwind: '$a..b'}", 15998},
        {"{$unwind: '$a.$b'}", 16410},
        {"{$unwind: 1}", 15981},
        {"{$unwind: {a: 1}}", 15981},
        {"{$unwind: ['$a']}", 15981},
    };
    // spec() runs inside the lambda, and the fixture keeps the parsed object, so the element stays
    // valid while createFromBson reads it.
    for (const StageSpecCase& c : cases)
        EXPECT_EQ(c.errorCode, errorCodeOf([&] { DocumentSourceUnwind::createFromBson(spec(c.spec), context); }))
            << c.spec;
    // The table holds C strings, which would end at a zero byte. This value is built with an
    // explicit length of 4 instead: '$', 'a', the zero byte and 'b'.
    BSONObjBuilder zeroByte;
    zeroByte.append("$unwind", std::string("$a\0b", 4));
    // The object needs a name because firstElement() points into its buffer.
    const BSONObj zeroByteSpec = zeroByte.obj();
    EXPECT_EQ(16419, errorCodeOf([&] { DocumentSourceUnwind::createFromBson(zeroByteSpec.firstElement(), context); }));
    EXPECT_EQ("the $unwind field path must be specified as a string", messageOf([&] { unwind("1"); }));

    boost::intrusive_ptr<DocumentSourceUnwind> stage = DocumentSourceUnwind::create(context);
    stage->setUnwindPath(FieldPath("a"));
    EXPECT_EQ(15979, errorCodeOf([&] { stage->setUnwindPath(FieldPath("b")); }));
    // A stage without a path has no serialized form.
    EXPECT_THROW(DocumentSourceUnwind::create(context)->serialize(), AssertionException);
}

// One run of the stage: all input documents go through as a single stream, and expected lists the
// outputs of the whole stream in order. An empty expected list means that no document gives an
// output. The path carries its JSON quotes, as unwind() needs.
struct UnwindCase {
    const char* path;
    std::vector<const char*> input;
    std::vector<const char*> expected;
};

TEST_F(DocumentSourceUnwindTest, Outputs) {
    // Repeated elements each give an output, and the element takes the array's place between its
    // neighbours. An array on the way to the last field is not entered: '$a.b' finds nothing in
    // {a: [{b: [1, 2]}]}.
    const UnwindCase cases[] = {
        {"'$tags'", {"{_id: 1, tags: ['x', 'y', 'x'], n: 2}"},
         {"{_id: 1, tags: 'x', n: 2}", "{_id: 1, tags: 'y', n: 2}", "{_id: 1, tags: 'x', n: 2}"}},
        {"'$tags'", {"{_id: 1}", "{_id: 2, tags: null}", "{_id: 3, tags: undefined}", "{_id: 4, tags: []}",
                     "{_id: 5, tags: [7]}"},
         {"{_id: 5, tags: 7}"}},
        {"'$a.b'", {"{_id: 1, a: {p: 1, b: [1, 2], q: 3}, z: 0}"},
         {"{_id: 1, a: {p: 1, b: 1, q: 3}, z: 0}", "{_id: 1, a: {p: 1, b: 2, q: 3}, z: 0}"}},
        {"'$a.b'", {"{_id: 1, a: [{b: [1, 2]}]}", "{_id: 2, a: 5}", "{_id: 3, a: {b: null}}"}, {}},
        {"'$a'", {"{a: [[1, 2], {x: [3]}]}"}, {"{a: [1, 2]}", "{a: {x: [3]}}"}},
        {"'$a'", {}, {}},
    };
    for (const UnwindCase& c : cases)
        EXPECT_EQ(jsonTexts(c.expected), runOver(unwind(c.path), docs(c.input))) << c.path << " " << c.input.size();
}

TEST_F(DocumentSourceUnwindTest, PassesOverDocumentsWithoutElementsWithinOneCall) {
    DocumentListSource source(context, docs({"{a: []}", "{}", "{a: null}", "{a: [1]}"}));
    DocumentSourceHandle stage = unwind("'$a'");
    stage->setSource(&source);
    std::optional<Document> first = stage->getNext();
    ASSERT_TRUE(first);
    // The first three documents have no elements, so a single call had to take all four to find
    // the 1.
    EXPECT_EQ(4, source.requested);
    EXPECT_FALSE(stage->getNext());
}

TEST_F(DocumentSourceUnwindTest, WrongTypesAreRefusedWithTheTypeName) {
    struct WrongTypeCase {
        const char* document;
        const char* typeName;
    };
    const WrongTypeCase cases[] = {
        {"{a: {b: 's'}}", "String"},       {"{a: {b: 1.5}}", "NumberDouble"}, {"{a: {b: 1}}", "NumberInt32"},
        {"{a: {b: NumberLong(1)}}", "NumberLong64"}, {"{a: {b: {c: 1}}}", "Object"}, {"{a: {b: true}}", "Bool"},
    };
    // Each run gets a stage of its own, since runOver leaves a stage without its source.
    for (const WrongTypeCase& c : cases) {
        EXPECT_EQ(15978, errorCodeOf([&] { runOver(unwind("'$a.b'"), {doc(c.document)}); })) << c.document;
        EXPECT_EQ(std::string("Value at end of $unwind field path '$a.b' must be an Array, but is a ") + c.typeName,
                  messageOf([&] { runOver(unwind("'$a.b'"), {doc(c.document)}); }));
    }
    // The offending document gives no output; the stage goes on after it.
    DocumentListSource source(context, docs({"{a: 1}", "{a: [2]}"}));
    DocumentSourceHandle stage = unwind("'$a'");
    stage->setSource(&source);
    // The error comes after {a: 1} has left the source, which is why the next call finds {a: [2]}
    // rather than failing again.
    EXPECT_EQ(15978, errorCodeOf([&] { stage->getNext(); }));
    std::optional<Document> next = stage->getNext();
    ASSERT_TRUE(next);
    EXPECT_EQ(fromjson("{a: 2}").jsonString(), next->toBson().jsonString());
}

TEST_F(DocumentSourceUnwindTest, ReturnedDocumentsNeverChangeAndKeepMetadata) {
    EditableDocument scored(Document(fromjson("{_id: 1, a: {b: [1, 2, 3], c: 4}}")));
    // The score is metadata, not a field, so the loop below checks it separately from the
    // document's text.
    scored.setTextScore(1.5);
    const Document input = scored.freeze();
    DocumentListSource source(context, {input});
    DocumentSourceHandle stage = unwind("'$a.b'");
    stage->setSource(&source);
    // All outputs are kept until the stage has ended and only then compared. If writing element 2
    // or 3 reached storage shared with an earlier output, that output would show the wrong number
    // here.
    std::vector<Document> outputs;
    while (std::optional<Document> next = stage->getNext())
        outputs.push_back(*next);
    ASSERT_EQ(3u, outputs.size());
    for (int i = 0; i < 3; ++i) {
        const std::string expected = "{_id: 1, a: {b: " + std::to_string(i + 1) + ", c: 4}}";
        EXPECT_EQ(Document(fromjson(expected.c_str())).toString(),
                  outputs[i].toString());
        EXPECT_TRUE(outputs[i].hasTextScore());
        EXPECT_EQ(1.5, outputs[i].getTextScore());
    }
    // The input shares storage with the outputs too, so it must still hold the whole array.
    EXPECT_EQ(fromjson("{_id: 1, a: {b: [1, 2, 3], c: 4}}").jsonString(), input.toBson().jsonString());
}

TEST_F(DocumentSourceUnwindTest, DependenciesAndSerialization) {
    DocumentSourceHandle stage = unwind("'$a.b'");
    EXPECT_STREQ("$unwind", stage->getSourceName());
    DependencyTracker deps;
    // Set beforehand to show that the stage adds its path and leaves the other needs as they were.
    deps.needsTextScore = true;
    EXPECT_EQ(DEPS_PARTIAL, stage->getDependencies(&deps));
    EXPECT_EQ(std::set<std::string>{"a.b"}, deps.fields);
    EXPECT_TRUE(deps.needsTextScore);
    EXPECT_FALSE(deps.needsWholeDocument);
    for (bool explain : {false, true})
        EXPECT_EQ(fromjson("{$unwind: '$a.b'}").jsonString(),
                  stage->serialize(explain).getDocument().toBson().jsonString());
    EXPECT_FALSE(stage->coalesce(unwind("'$a.b'")));
}

TEST_F(DocumentSourceUnwindTest, ChecksForInterruptOnEveryCall) {
    std::vector<Document> input(100, doc("{a: [1, 2, 3]}"));
    // 100 documents of 3 elements take 301 calls: 300 outputs and one that reports the end. With a
    // check on every 128th call, that makes 2 checks, at calls 128 and 256.
    EXPECT_EQ(300u, runOver(unwind("'$a'"), input).size());
    EXPECT_EQ(2, interrupts.checks);
    // The countdown carries over between runs: 45 calls followed the last check, so the next one
    // falls on call 83 of this run, well before its end.
    interrupts.killed = true;
    EXPECT_EQ(11601, errorCodeOf([&] { runOver(unwind("'$a'"), input); }));
}

// The outputs of unwinding "arr" (or "s.arr") computed directly from the
// generated BSON documents.
std::vector<std::string> directUnwind(const std::vector<BSONObj>& input, bool nested) {
    std::vector<std::string> out;
    for (const BSONObj& document : input) {
        BSONElement holder = nested ? document.getField("s") : BSONElement();
        // A default BSONElement is not an array, so a document whose "s" is no object drops out at
        // the type test below.
        BSONElement array = nested ? (holder.type() == Object ? holder.embeddedObject().getField("arr") : BSONElement())
                                   : document.getField("arr");
        if (array.type() != Array)
            continue;
        // An empty array makes no pass through this loop and so gives no output, as in the stage.
        for (BSONObjIterator elements(array.embeddedObject()); elements.hasMore();) {
            const BSONElement element = elements.next();
            BSONObjBuilder result;
            // The document is copied field by field to keep its order, with the element put where
            // the array stood.
            for (BSONObjIterator fields(document); fields.hasMore();) {
                const BSONElement field = fields.next();
                if (!nested && field.fieldNameSlice() == "arr") {
                    // Elements of a BSON array are named by their index, "0", "1" and so on, so
                    // the field name has to be given again.
                    result.appendAs(element, "arr");
                } else if (nested && field.fieldNameSlice() == "s") {
                    BSONObjBuilder s(result.subobjStart("s"));
                    for (BSONObjIterator inner(field.embeddedObject()); inner.hasMore();) {
                        const BSONElement innerField = inner.next();
                        if (innerField.fieldNameSlice() == "arr")
                            s.appendAs(element, "arr");
                        else
                            s.append(innerField);
                    }
                    // The inner object must be closed before result takes its next field, because
                    // both write to one buffer.
                    s.done();
                } else {
                    result.append(field);
                }
            }
            out.push_back(result.obj().jsonString());
        }
    }
    return out;
}

TEST_F(DocumentSourceUnwindTest, AgreesWithDirectComputationOverGeneratedDocuments) {
    int rounds = 300;
    if (const char* env = std::getenv("TELVO_PIPELINE_UNWIND_ROUNDS"))
        rounds = std::atoi(env);
    // The fixed seed gives the same documents on each run with the same library, so a failure can
    // be repeated.
    std::mt19937 random(20261216);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // The value of "arr": absent, null, an array of 0 to 3 ints, strings or
    // arrays.
    auto appendArr = [&](BSONObjBuilder& builder) {
        switch (pick(0, 4)) {
            case 0:
                return;
            case 1:
                builder.appendNull("arr");
                return;
            // Picks 2 to 4 land here, so three values in five are arrays, some of them empty.
            default: {
                BSONArrayBuilder values;
                for (int count = pick(0, 3); count > 0; --count) {
                    // About one element in four is itself an array, which must come out whole
                    // because only one level is unwound.
                    if (pick(0, 3) == 0)
                        values.appendArray(BSONArrayBuilder().append(pick(0, 3)).arr());
                    else
                        values.append(pick(0, 3));
                }
                builder.appendArray("arr", values.arr());
            }
        }
    };
    for (int round = 0; round < rounds; ++round) {
        // Odd rounds put the array inside "s", even rounds at the top level.
        const bool nested = round % 2 == 1;
        std::vector<BSONObj> input;
        std::vector<Document> documents;
        std::string inputText;
        // Counting down gives each document of a round its own _id, so an output shows which input
        // it came from. A pick of 0 runs the stage over no input at all.
        for (int id = pick(0, 6); id > 0; --id) {
            BSONObjBuilder document;
            document.append("_id", id);
            // Present in about half the documents, this field moves whatever follows it by one
            // place. Positions recorded for one document would then be wrong for the next, so the
            // test notices if they are not looked up afresh.
            if (pick(0, 1))
                document.append("before", pick(0, 9));
            if (nested) {
                BSONObjBuilder s(document.subobjStart("s"));
                s.append("x", pick(0, 9));
                appendArr(s);
                s.append("y", pick(0, 9));
                s.done();
            } else {
                appendArr(document);
            }
            document.append("after", pick(0, 9));
            input.push_back(document.obj());
            documents.emplace_back(input.back());
            inputText += input.back().jsonString() + " ";
        }
        // Stops at the first round that differs and prints that round's input.
        ASSERT_EQ(directUnwind(input, nested), runOver(unwind(nested ? "'$s.arr'" : "'$arr'"), documents)) << inputText;
    }
}

}  // namespace document_source_unwind_test
}  // namespace telvo
