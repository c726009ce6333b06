/*
 * Tests the $project stage through its public methods: parsing, output, dependencies,
 * serialization, interrupts and errors. Specifications and documents are written as JSON text, and
 * results are mostly compared as JSON strings, so field order counts as well as values. The last
 * test checks the stage against plain C++ computations over generated documents, with and without
 * optimize.
 */
#include "telvo/db/pipeline/document_source_project.h"

#include <cstdlib>
#include <functional>
#include <random>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_project_test {

// Adds two shorthands to the base fixture: project wraps a bare specification in {$project: ...}
// and parses it, and serialized renders a stage as JSON text for comparison.
class DocumentSourceProjectTest : public DocumentSourceTestBase {
protected:
    DocumentSourceHandle project(const std::string& specJson) {
        return DocumentSourceProject::createFromBson(spec("{$project: " + specJson + "}"), context);
    }
    static std::string serialized(const DocumentSource& stage, bool explain) {
        return stage.serialize(explain).getDocument().toBson().jsonString();
    }
};

TEST_F(DocumentSourceProjectTest, StageDocuments) {
    // Code 0 marks a specification that must be accepted. 15969 and 16403 are raised by
    // createFromBson itself, the remaining codes by the expression parser it calls. {_id: 0} fails
    // like {} because excluding _id does not count as an output field.
    const StageSpecCase cases[] = {
        {"{$project: {a: 1}}", 0},
        {"{$project: {_id: 0, a: 1}}", 0},
        {"{$project: {'a.b': 1, c: '$x'}}", 0},
        {"{$project: 1}", 15969},
        {"{$project: 'a'}", 15969},
        {"{$project: [1]}", 15969},
        {"{$project: {}}", 16403},
        {"{$project: {_id: 0}}", 16403},
        {"{$project: {$add: [1, 2]}}", 16404},
        {"{$project: {a: {$bogus: 1}}}", 15999},
        {"{$project: {a: 1, 'a.b': 1}}", 16401},
    };
    for (const StageSpecCase& c : cases) {
        EXPECT_EQ(c.errorCode, errorCodeOf([&] { DocumentSourceProject::createFromBson(spec(c.spec), context); }))
            << c.spec;
    }
    EXPECT_EQ("$project specification must be an object", messageOf([&] { project("1"); }));
}

TEST_F(DocumentSourceProjectTest, OneOutputPerInputInOrder) {
    const std::vector<std::string> out =
        runOver(project("{b: 1, c: {$add: ['$a', 1]}}"), docs({"{_id: 1, a: 1, b: 2}", "{_id: 2, a: 5}", "{}"}));
    // The second input has no b, so b is left out rather than set to null. The empty input has no
    // _id to carry over, and adding 1 to its missing a gives null, so c is still present.
    const std::vector<std::string> expected = {
        fromjson("{_id: 1, b: 2, c: 2}").jsonString(),
        fromjson("{_id: 2, c: 6}").jsonString(),
        fromjson("{c: null}").jsonString(),
    };
    EXPECT_EQ(expected, out);
}

TEST_F(DocumentSourceProjectTest, CarriesTheTextScoreAndSeesRoot) {
    EditableDocument scored(Document(fromjson("{_id: 1, a: 2}")));
    scored.setTextScore(2.5);
    // Only the first document has a score, so the second one shows that neither the score nor
    // $$ROOT lingers from the call before.
    DocumentListSource source(context, {scored.freeze(), doc("{_id: 2, a: 3}")});
    DocumentSourceHandle stage = project("{whole: '$$ROOT', a: 1}");
    stage->setSource(&source);
    std::optional<Document> first = stage->getNext();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->hasTextScore());
    EXPECT_EQ(2.5, first->getTextScore());
    // whole comes first in the specification but last in the output: included fields keep the
    // input's order, and computed fields follow.
    EXPECT_EQ(fromjson("{_id: 1, a: 2, whole: {_id: 1, a: 2}}").jsonString(), first->toBson().jsonString());
    std::optional<Document> second = stage->getNext();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->hasTextScore());
    EXPECT_EQ(fromjson("{_id: 2, a: 3, whole: {_id: 2, a: 3}}").jsonString(), second->toBson().jsonString());
    EXPECT_FALSE(stage->getNext());
}

TEST_F(DocumentSourceProjectTest, DependenciesAreTheFieldsRead) {
    struct DependencyCase {
        const char* spec;
        std::set<std::string> fields;
    };
    // _id is read unless the specification excludes it. Dotted paths are reported in full, nested
    // computed fields add the paths they read, and a literal reads nothing, which leaves only _id
    // in the last case.
    const DependencyCase cases[] = {
        {"{a: 1}", {"_id", "a"}},
        {"{_id: 0, 'a.b': 1, c: '$x.y'}", {"a.b", "x.y"}},
        {"{t: {$add: ['$p', '$q']}, n: {m: '$r'}}", {"_id", "p", "q", "r"}},
        {"{k: {$literal: 1}}", {"_id"}},
    };
    for (const DependencyCase& c : cases) {
        DependencyTracker deps;
        EXPECT_EQ(DEPS_ALL_FIELDS, project(c.spec)->getDependencies(&deps)) << c.spec;
        EXPECT_EQ(c.fields, deps.fields) << c.spec;
        EXPECT_FALSE(deps.needsWholeDocument) << c.spec;
        EXPECT_FALSE(deps.needsTextScore) << c.spec;
    }
    DependencyTracker rootDeps;
    // $$ROOT can expose any field, so a list of names is not enough and the whole document is
    // requested.
    project("{w: '$$ROOT'}")->getDependencies(&rootDeps);
    EXPECT_TRUE(rootDeps.needsWholeDocument);
}

TEST_F(DocumentSourceProjectTest, SerializesAndOptimizes) {
    DocumentSourceHandle stage = project("{_id: 0, a: 1, t: {$add: [1, 2]}}");
    EXPECT_STREQ("$project", stage->getSourceName());
    // Inclusions come back as true and the excluded _id as false; constants are wrapped in $const.
    EXPECT_EQ(fromjson("{$project: {_id: false, a: true, t: {$add: [{$const: 1}, {$const: 2}]}}}").jsonString(),
              serialized(*stage, false));
    // Both operands of $add are constants, so optimizing folds 1 + 2 into the single constant 3.
    stage->optimize();
    EXPECT_EQ(fromjson("{$project: {_id: false, a: true, t: {$const: 3}}}").jsonString(), serialized(*stage, false));
    EXPECT_EQ(fromjson("{$project: {_id: false, a: true, t: {$const: 3}}}").jsonString(), serialized(*stage, true));
    // The serialized form parses into a stage with the same form.
    BSONObj again = stage->serialize(false).getDocument().toBson();
    // Parsing the optimized form shows that $const is accepted as input too, not merely printed.
    EXPECT_EQ(serialized(*stage, false),
              serialized(*DocumentSourceProject::createFromBson(again.firstElement(), context), false));
}

TEST_F(DocumentSourceProjectTest, ChecksForInterruptAndPassesErrorsOn) {
    std::vector<Document> input(300, doc("{a: 1}"));
    const int checksBefore = interrupts.checks;
    EXPECT_EQ(300u, runOver(project("{a: 1}"), input).size());
    // 300 documents add only two checks, so the context polls at intervals rather than on each
    // call. The input has to be long enough to reach a poll, which the killed run below relies on
    // as well.
    EXPECT_EQ(checksBefore + 2, interrupts.checks);
    interrupts.killed = true;
    EXPECT_EQ(11601, errorCodeOf([&] { runOver(project("{a: 1}"), input); }));
    interrupts.killed = false;
    // A field expression's error leaves getNext unchanged.
    EXPECT_EQ(16554, errorCodeOf([&] { runOver(project("{t: {$add: ['$a', 'x']}}"), {doc("{a: 1}")}); }));
}

// One generated input document: {_id, a: int, b: int (sometimes absent),
// s: {x: int (sometimes absent), y: int} (sometimes absent)}.
struct ProjectRow {
    int id;
    int a;
    std::optional<int> b;
    bool hasS;
    std::optional<int> x;
    int y;
};

BSONObj projectRowBson(const ProjectRow& row) {
    BSONObjBuilder document;
    document.append("_id", row.id);
    document.append("a", row.a);
    if (row.b)
        document.append("b", *row.b);
    // When s is present without x it still holds y, which gives the projections a subdocument that
    // lacks the field they ask for.
    if (row.hasS) {
        BSONObjBuilder s(document.subobjStart("s"));
        if (row.x)
            s.append("x", *row.x);
        s.append("y", row.y);
        // The nested builder must be finished before the outer document is completed.
        s.done();
    }
    return document.obj();
}

// A projection and the output it gives for a row, computed directly.
struct GeneratedProjection {
    const char* spec;
    std::function<BSONObj(const ProjectRow&)> direct;
};

TEST_F(DocumentSourceProjectTest, AgreesWithDirectComputationOverGeneratedDocuments) {
    // Each function builds its fields in the order the stage must give: included fields first, as
    // they stand in the input, then computed ones.
    const GeneratedProjection projections[] = {
        {"{a: 1}",
         [](const ProjectRow& row) { return BSONObjBuilder().append("_id", row.id).append("a", row.a).obj(); }},
        {"{_id: 0, t: {$add: ['$a', 3]}, b: 1}",
         [](const ProjectRow& row) {
             BSONObjBuilder out;
             // b precedes t although the specification names t first. For a = 2 and b = 7 the
             // result is {b: 7, t: 5}; without b it is {t: 5}.
             if (row.b)
                 out.append("b", *row.b);
             out.append("t", row.a + 3);
             return out.obj();
         }},
        {"{'s.x': 1, c: {$cond: [{$gt: ['$a', 2]}, 'big', 'small']}}",
         [](const ProjectRow& row) {
             BSONObjBuilder out;
             out.append("_id", row.id);
             // An s without x still yields an empty s: {}, while a missing s yields no field at
             // all.
             if (row.hasS) {
                 BSONObjBuilder s(out.subobjStart("s"));
                 if (row.x)
                     s.append("x", *row.x);
                 s.done();
             }
             // The comparison is strict: a = 2 gives small, a = 3 gives big.
             out.append("c", row.a > 2 ? "big" : "small");
             return out.obj();
         }},
        {"{_id: 0, n: {p: '$s.y', q: {$multiply: ['$a', '$a']}}}",
         [](const ProjectRow& row) {
             BSONObjBuilder out;
             BSONObjBuilder n(out.subobjStart("n"));
             // Without s the path $s.y is missing, so p is left out and n holds only q.
             if (row.hasS)
                 n.append("p", row.y);
             n.append("q", row.a * row.a);
             n.done();
             return out.obj();
         }},
    };
    int rounds = 200;
    // The environment variable changes the number of rounds without a rebuild.
    if (const char* env = std::getenv("TELVO_PIPELINE_PROJECT_ROUNDS"))
        rounds = std::atoi(env);
    // The fixed seed makes a failing round come back on the next run with the same standard
    // library.
    std::mt19937 random(20261216);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < rounds; ++round) {
        std::vector<Document> input;
        std::vector<ProjectRow> rows;
        std::string inputText;
        // A count of 0 is possible, so empty input is covered too.
        const int count = pick(0, 8);
        for (int id = 0; id < count; ++id) {
            // Braced initializers are evaluated from left to right, so the draws happen in a fixed
            // order. s is present for two of the three values drawn, about two thirds of the rows.
            ProjectRow row{id, pick(-3, 6), std::nullopt, pick(0, 2) != 0, std::nullopt, pick(0, 9)};
            if (pick(0, 1))
                row.b = pick(0, 9);
            // x is drawn even for a row without s; projectRowBson then ignores it.
            if (pick(0, 1))
                row.x = pick(0, 9);
            rows.push_back(row);
            input.emplace_back(projectRowBson(row));
            inputText += projectRowBson(row).jsonString() + " ";
        }
        for (const GeneratedProjection& projection : projections) {
            std::vector<std::string> expected;
            for (const ProjectRow& row : rows)
                expected.push_back(projection.direct(row).jsonString());
            // Optimizing may change the expression but not its results, so both runs are held to
            // the same expected output.
            for (bool optimized : {false, true}) {
                ASSERT_EQ(expected, runOver(project(projection.spec), input, optimized))
                    << projection.spec << (optimized ? " optimized" : "") << " over " << inputText;
            }
        }
    }
}

}  // namespace document_source_project_test
}  // namespace telvo
