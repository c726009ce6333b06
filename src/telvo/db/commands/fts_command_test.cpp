/*
 * Runs the text command in process against a small collection and checks its replies, its error
 * texts and its log line. A test builds documents and usually an index, then goes through reply()
 * for a run that must succeed or refusal() for one that must fail; results() and ids() unpack the
 * reply. Expected scores are not constants: termScore() takes them from the index's own scoring,
 * so they follow the weights. One test goes below the command to getRunner(), and the last checks
 * the server parameter, which needs no collection.
 */
#include "telvo/db/commands/fts_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/db/index/fts_access_method.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/ramlog.h"

namespace telvo {
namespace fts {
namespace {

// The text command over "test.c" with a text index on title (weight 10) and
// body; the fixture's context is the command's database.
class TextCommandTest : public unittest::StageCollectionTest {
protected:
    // GoogleTest calls this once, before the suite's first test, so the text search tables are set
    // up before an index or a query uses them.
    static void SetUpTestSuite() {
        fts_test::runTextSearchInitializers();
    }

    void addTextIndex() {
        addIndex(fromjson("{title: 'text', body: 'text'}"), fromjson("{name: 't', weights: {title: 10}}"));
    }

    // The reply of a successful run, "ok" aside.
    BSONObj reply(const std::string& json) {
        std::string errmsg;
        BSONObjBuilder result;
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions
        // that return void. After a failure the test goes on with whatever the command wrote.
        EXPECT_TRUE(FTSCommand().run("test", fromjson(json), 0, errmsg, result, false)) << json << ": " << errmsg;
        return result.obj();
    }
    // The error of a failed run; the reply must be empty.
    std::string refusal(const std::string& json) {
        std::string errmsg;
        BSONObjBuilder result;
        EXPECT_FALSE(FTSCommand().run("test", fromjson(json), 0, errmsg, result, false)) << json;
        // Checked on failure too, so a command that had begun to write results before it failed
        // would be caught here.
        EXPECT_TRUE(result.obj().isEmpty()) << json;
        return errmsg;
    }

    // The score the index stores for term in doc.
    double termScore(const BSONObj& doc, const std::string& term) {
        // Needs exactly one text index on the collection, so addTextIndex() has to come first. The
        // term is looked up as the index stores it, which is the stem: "coffe", not "coffee".
        std::vector<const IndexDescriptor*> textIndexes;
        collection()->getIndexCatalog()->findIndexByType("text", textIndexes);
        EXPECT_EQ(1u, textIndexes.size());
        const auto* access =
            static_cast<const FTSAccessMethod*>(collection()->getIndexCatalog()->getIndex(textIndexes[0]));
        TermScoreMap terms;
        access->getSpec().scoreDocument(doc, &terms);
        return terms[term];
    }

    static std::vector<BSONObj> results(const BSONObj& reply) {
        std::vector<BSONObj> out;
        BSONObjIterator it(reply.getObjectField("results"));
        while (it.hasMore())
            out.push_back(it.next().embeddedObject());
        return out;
    }
    // Keeps the reply's order, which is score order; a caller that only cares which documents
    // matched has to sort.
    static std::vector<int> ids(const BSONObj& reply) {
        std::vector<int> out;
        for (const BSONObj& entry : results(reply))
            out.push_back(entry.getObjectField("obj").getField("_id").numberInt());
        return out;
    }
};

const BSONObj kCoffee = fromjson("{_id: 1, title: 'coffee', body: 'black coffee', n: 1}");
const BSONObj kCoffeeTea = fromjson("{_id: 2, title: 'tea', body: 'coffee or tea', n: 2}");
const BSONObj kTea = fromjson("{_id: 3, title: 'green tea', n: 3}");

TEST_F(TextCommandTest, ScoresAreSumsOfWeightsInScoreOrderAndARepeatedWordCountsTwice) {
    addTextIndex();
    insert({kCoffee, kCoffeeTea, kTea});
    // Document 1 holds only coffee, document 3 only tea, and document 2 both, so its score in the
    // first search must be the sum of its two term scores.
    const double coffee1 = termScore(kCoffee, "coffe"), coffee2 = termScore(kCoffeeTea, "coffe");
    const double tea2 = termScore(kCoffeeTea, "tea"), tea3 = termScore(kTea, "tea");

    const BSONObj both = reply("{text: 'c', search: 'coffee tea'}");
    const std::vector<BSONObj> entries = results(both);
    ASSERT_EQ(3u, entries.size());
    std::vector<double> scores;
    for (const BSONObj& entry : entries) {
        // Exactly score and obj, in that order, obj without "$s".
        BSONObjIterator fields(entry);
        EXPECT_EQ("score", std::string(fields.next().fieldName()));
        EXPECT_EQ("obj", std::string(fields.next().fieldName()));
        EXPECT_FALSE(fields.hasMore());
        EXPECT_FALSE(entry.getObjectField("obj").hasFieldNamed("$s"));
        scores.push_back(entry.getField("score").numberDouble());
    }
    // Sorting through reverse iterators puts the largest score first, the order the command must
    // answer in. The vectors are compared with exact equality, not with a tolerance.
    std::vector<double> expected = {coffee1, coffee2 + tea2, tea3};
    std::sort(expected.rbegin(), expected.rend());
    EXPECT_EQ(expected, scores);

    const BSONObj twice = reply("{text: 'c', search: 'coffee coffee'}");
    std::vector<double> twiceScores;
    for (const BSONObj& entry : results(twice))
        twiceScores.push_back(entry.getField("score").numberDouble());
    // Only documents 1 and 2 hold the word, so two scores are expected, each doubled because the
    // search names the word twice.
    expected = {2 * coffee1, 2 * coffee2};
    std::sort(expected.rbegin(), expected.rend());
    EXPECT_EQ(expected, twiceScores);
}

TEST_F(TextCommandTest, PhrasesNegationsFilterLimitAndProjectionShapeTheResults) {
    addTextIndex();
    insert({kCoffee, kCoffeeTea, kTea});
    // Some rows worked out: "-tea" drops document 2, which has tea beside coffee; the negated
    // phrase "coffee or" drops it again and leaves 3; "Black Coffee" is found in document 1
    // despite its case, and the phrase is required, so tea alone does not bring in 2 or 3. A
    // filter that is a string is ignored, but an array is used and matches nothing. With language
    // 'none' the word "coffees" is not stemmed and misses the stored "coffe".
    const struct {
        const char* command;
        std::vector<int> ids;
    } rows[] = {
        {"{text: 'c', search: 'coffee -tea'}", {1}},
        {"{text: 'c', search: 'tea -\"coffee or\"'}", {3}},
        {"{text: 'c', search: '\"Black Coffee\" tea'}", {1}},
        {"{text: 'c', search: 'tea', filter: {n: 3}}", {3}},
        {"{text: 'c', search: 'tea', filter: [{n: 3}]}", {}},
        {"{text: 'c', search: 'tea', filter: 'n'}", {2, 3}},
        {"{text: 'c', search: 'tea', language: 5}", {2, 3}},
        {"{text: 'c', search: 'tea', language: 'none'}", {2, 3}},
        {"{text: 'c', search: 'coffees', language: 'none'}", {}},
    };
    for (const auto& row : rows) {
        std::vector<int> got = ids(reply(row.command));
        // The rows state which documents match, not their order, which depends on the scores.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(row.ids, got) << row.command;
    }

    // All three documents match, so a count of 3 means that nothing was cut. 2.9 is truncated to
    // 2; 4294967296 is 2^32, whose low 32 bits are 0, so it counts as limit 0 and gets the
    // default; a string gets the default as well.
    const struct {
        const char* limit;
        std::size_t n;
    } limits[] = {{"", 3}, {", limit: 0", 3}, {", limit: 2.9", 2}, {", limit: 1", 1},
                  {", limit: NumberLong(4294967296)", 3}, {", limit: 'x'", 3}};
    for (const auto& row : limits) {
        const BSONObj r = reply(std::string("{text: 'c', search: 'coffee tea'") + row.limit + "}");
        EXPECT_EQ(row.n, results(r).size()) << row.limit;
        EXPECT_EQ(static_cast<int>(row.n), r.getObjectField("stats").getField("n").numberInt()) << row.limit;
    }

    const BSONObj projected = reply("{text: 'c', search: 'green', project: {n: 1, _id: 0}}");
    ASSERT_EQ(1u, results(projected).size());
    // The score must stay out of obj under a caller's projection too, and _id: 0 must be honoured,
    // so the text form has to be exactly n.
    EXPECT_EQ(fromjson("{n: 3}").toString(), results(projected)[0].getObjectField("obj").toString());
}

TEST_F(TextCommandTest, StatsCountTheResultsAndKeepTimeMicrosIn64Bits) {
    addTextIndex();
    insert({kCoffee, kCoffeeTea});
    const BSONObj r = reply("{text: 'c', search: 'coffee'}");
    const BSONObj stats = r.getObjectField("stats");
    EXPECT_EQ(2, stats.getField("n").numberInt());
    // numberInt() converts between number types, so the stored type needs a check of its own.
    EXPECT_EQ(NumberInt, stats.getField("n").type());
    EXPECT_EQ(NumberLong, stats.getField("timeMicros").type());
    EXPECT_FALSE(r.hasFieldNamed("truncated"));
    // The scan counters appear only when the runner explains itself, so the test asks only that
    // the two come together.
    if (stats.hasFieldNamed("nscanned")) {
        EXPECT_TRUE(stats.hasFieldNamed("nscannedObjects"));
    }
}

TEST_F(TextCommandTest, RefusalsCarryTheirTexts) {
    insert(kCoffee);
    // This must run before addTextIndex(): the search is well formed and fails only for want of an
    // index. With the index in place, the later refusals can come only from their arguments.
    EXPECT_EQ("can't get query runner", refusal("{text: 'c', search: 'coffee'}"));
    addTextIndex();
    EXPECT_EQ("no search specified", refusal("{text: 'c'}"));
    EXPECT_EQ("no search specified", refusal("{text: 'c', search: ''}"));
    EXPECT_EQ("no search specified", refusal("{text: 'c', search: 5}"));
    EXPECT_EQ("Can't parse filter / create query", refusal("{text: 'c', search: 'x', language: 'eng'}"));
    EXPECT_EQ("Can't parse filter / create query", refusal("{text: 'c', search: 'x', filter: {a: {$bad: 1}}}"));
}

TEST_F(TextCommandTest, ATextQueryWithoutATextIndexHasNoPlan) {
    insert(kCoffee);
    std::unique_ptr<CanonicalQuery> cq;
    ASSERT_TRUE(CanonicalQuery::canonicalize(kNs, fromjson("{$text: {$search: 'coffee'}}"), &cq).isOK());
    // Taken before release() gives the query away, since the expected message quotes this text.
    const std::string text = cq->toString();
    Runner* raw = nullptr;
    const Status status = getRunner(collection(), cq.release(), &raw);
    // Owns a runner should one come back after all; a null pointer is harmless here.
    std::unique_ptr<Runner> runner(raw);
    EXPECT_EQ(ErrorCode::BadValue, status.code());
    EXPECT_EQ("error processing query: " + text + " No query solutions", status.reason());
}

// Documents of about 1 MB that all hold the word coffee.
std::vector<BSONObj> bigDocuments(int count) {
    // The documents differ only in _id, and the title makes them all match. The padding is in a
    // field outside the text index, so it adds size without adding terms.
    std::vector<BSONObj> docs;
    for (int i = 0; i < count; ++i) {
        BSONObjBuilder doc;
        doc.append("_id", i);
        doc.append("title", "coffee");
        doc.append("pad", std::string(1000000, 'x'));
        docs.push_back(doc.obj());
    }
    return docs;
}

TEST_F(TextCommandTest, ResultsCutAtTheReplySizeLimitAreFlagged) {
    addTextIndex();
    // The count starts at 1048576 of 16777216 bytes, which leaves 15728640 for results. Each takes
    // a little over 1000000, so 15 fit and a sixteenth would pass the limit.
    insert(bigDocuments(16));
    const BSONObj r = reply("{text: 'c', search: 'coffee'}");
    EXPECT_EQ(15u, results(r).size());
    EXPECT_EQ(15, r.getObjectField("stats").getField("n").numberInt());
    EXPECT_TRUE(r.getField("truncated").trueValue());
}

TEST_F(TextCommandTest, ARunnerThatFailsWhileResultsAreReadFailsTheCommand) {
    addTextIndex();
    // More than the blocking sort's memory budget.
    insert(bigDocuments(34));
    // A blocking sort takes in all its input before it gives out a result, so the failure comes
    // before the reply size limit could end the reading. refusal() also checks that no part of a
    // reply is left.
    EXPECT_EQ("text search runner error: RUNNER_ERROR", refusal("{text: 'c', search: 'coffee'}"));
}

TEST_F(TextCommandTest, TheDeprecationIsLoggedOnce) {
    addTextIndex();
    reply("{text: 'c', search: 'coffee'}");
    reply("{text: 'c', search: 'coffee'}");
    // The deprecation flag lasts as long as the process, so the line may stem from an earlier
    // test. Two runs here guarantee that it was logged, and a count of one shows that it was not
    // repeated.
    int lines = 0;
    RamLog::LineIterator it(RamLog::get("startupWarnings"));
    while (it.more()) {
        if (std::string(it.next()).find("The text command will be removed in a future release.  Use the $text "
                                        "query operator instead.") != std::string::npos)
            ++lines;
    }
    EXPECT_EQ(1, lines);
}

TEST(TextSearchEnabledParameterTest, AcceptsTrueAndRefusesFalse) {
    ServerParameter* parameter = ServerParameterSet::getGlobal()->getMap().at("textSearchEnabled");
    auto* enabled = static_cast<ExportedServerParameter<bool>*>(parameter);
    EXPECT_TRUE(enabled->set(true).isOK());
    // A refused value must leave the stored one alone, which the get() calls check after both ways
    // of setting it: as a bool and from a string.
    const Status refused = enabled->set(false);
    EXPECT_EQ(ErrorCode::BadValue, refused.code());
    EXPECT_EQ("textSearchEnabled cannot be set to false", refused.reason());
    EXPECT_TRUE(enabled->get());
    EXPECT_FALSE(enabled->setFromString("false").isOK());
    EXPECT_TRUE(enabled->get());
}

}  // namespace
}  // namespace fts
}  // namespace telvo
