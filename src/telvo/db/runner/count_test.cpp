/*
 * Checks counting at three levels: applySkipAndLimit on plain numbers, the default countToEnd loop
 * of Runner, and runCount against a real collection. The runner level drives a scripted runner
 * whose number of results and ending state are chosen per case. The collection level fills
 * documents, runs count commands and compares the number, and for failures also the message or
 * code. Its last test adds a second thread that drops the collection while the count is under way.
 */
#include "telvo/db/runner/count.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/stub_runner_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

constexpr long long kMin64 = std::numeric_limits<long long>::min();
constexpr long long kMax64 = std::numeric_limits<long long>::max();

TEST(ApplySkipAndLimitTest, SkipThenTheAbsoluteLimitOfNumericFields) {
    struct Case {
        long long count;
        BSONObj cmd;
        long long expected;
    };
    // The skip comes off first and the limit caps what remains: 10 with skip 3 leaves 7, which
    // limit 4 cuts to 4. A skip beyond the count gives 0, not a negative number. Fractions are cut
    // toward zero, so skip 2.9 skips 2. Limit 0 caps nothing, and strings, booleans and documents
    // count as absent.
    const Case cases[] = {
        {10, BSONObj(), 10},
        {3, DOC("skip" << 5), 0},
        {10, DOC("skip" << 2.9), 8},
        {10, DOC("skip" << 3LL << "limit" << 4), 4},
        {10, DOC("limit" << -2), 2},
        {10, DOC("limit" << 0), 10},
        {10, DOC("limit" << 20), 10},
        {10, DOC("limit" << -2.5), 2},
        // The absolute value of the smallest 64-bit limit has no 64-bit
        // form: it caps nothing.
        {10, DOC("limit" << kMin64), 10},
        // A negative skip is the callers' to refuse; it never overflows.
        {10, DOC("skip" << kMin64), kMax64},
        {10, DOC("skip" << -1 << "limit" << 5), 5},
        {10, DOC("skip" << "3" << "limit" << "2"), 10},
        {10, DOC("skip" << true << "limit" << BSONObj()), 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(applySkipAndLimit(c.count, c.cmd), c.expected) << c.cmd.toString();
}

// Answers ADVANCED a given number of times, then its ending, which it
// keeps answering.
class ScriptedCountRunner : public unittest::StubRunner {
public:
    ScriptedCountRunner(int results, RunnerState ending) : StubRunner("test.c"), _left(results), _ending(ending) {}

    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override {
        // A count needs neither the document nor its location, so countToEnd must pass null for
        // both.
        EXPECT_EQ(objOut, nullptr);
        EXPECT_EQ(dlOut, nullptr);
        // Tested before the decrement, so _left stays at 0 once it gets there and later calls
        // repeat the ending.
        if (_left == 0)
            return _ending;
        --_left;
        return RUNNER_ADVANCED;
    }
    // Depends only on the advances left, so it is true even when the ending is RUNNER_DEAD or
    // RUNNER_ERROR.
    bool isEOF() override {
        return _left == 0;
    }

private:
    int _left;
    RunnerState _ending;
};

TEST(RunnerCountToEndTest, ByDefaultAddsEachAdvanceAndAnswersTheEnding) {
    for (const Runner::RunnerState ending : {Runner::RUNNER_EOF, Runner::RUNNER_DEAD, Runner::RUNNER_ERROR}) {
        for (const int results : {0, 1, 7}) {
            ScriptedCountRunner runner(results, ending);
            // Starting at 2 instead of 0 shows that countToEnd adds to the caller's number: seven
            // advances must give 9, not 7.
            long long count = 2;
            // Compared by name so that a mismatch prints readable states.
            EXPECT_EQ(Runner::statestr(runner.countToEnd(&count)), Runner::statestr(ending));
            EXPECT_EQ(count, 2 + results);
        }
    }
}

class RunCountTest : public unittest::StageCollectionTest {
protected:
    // {_id: i, a: i} for i in [0, n).
    void fill(int n) {
        for (int i = 0; i < n; ++i)
            insert(DOC("_id" << i << "a" << i));
    }

    // For counts expected to succeed. An error message fails the test but the number is still
    // returned, so the caller's own comparison reports as well.
    long long count(const BSONObj& cmd) {
        std::string errmsg;
        int errCode = 0;
        const long long n = runCount(kNs, cmd, errmsg, errCode);
        EXPECT_TRUE(errmsg.empty()) << errmsg;
        return n;
    }
};

TEST_F(RunCountTest, CountsMatchesWithSkipAndLimitWithAndWithoutAnIndex) {
    fill(10);
    struct Case {
        BSONObj cmd;
        long long expected;
    };
    // With a from 0 to 9, $gte 3 matches seven documents; skip 5 then leaves 2 and skip 9 leaves
    // 0.
    const Case cases[] = {
        {BSONObj(), 10},
        {DOC("skip" << 4 << "limit" << -3), 3},
        {DOC("query" << BSONObj() << "skip" << 12), 0},
        {DOC("query" << DOC("a" << DOC("$gte" << 3))), 7},
        {DOC("query" << DOC("a" << DOC("$gte" << 3 << "$lt" << 7))), 4},
        {DOC("query" << DOC("a" << DOC("$gte" << 3)) << "skip" << 5), 2},
        {DOC("query" << DOC("a" << DOC("$gte" << 3)) << "skip" << 9), 0},
        {DOC("query" << DOC("a" << DOC("$gte" << 3)) << "limit" << -2), 2},
        {DOC("query" << DOC("a" << DOC("$gte" << 3)) << "limit" << kMin64), 7},
        {DOC("query" << DOC("a" << 4)), 1},
        {DOC("query" << DOC("a" << 40)), 0},
        // A query that is no document counts everything.
        {DOC("query" << 5), 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count(c.cmd), c.expected) << "no index: " << c.cmd.toString();

    // The same cases run again with an index available: the choice of plan must not change any
    // count.
    addIndex(DOC("a" << 1));
    for (const Case& c : cases)
        EXPECT_EQ(count(c.cmd), c.expected) << "index on a: " << c.cmd.toString();
    // A hint by name reaches the planner; one given as a key document is
    // ignored.
    EXPECT_EQ(count(DOC("query" << DOC("a" << DOC("$gte" << 3)) << "hint" << "a_1")), 7);
    EXPECT_EQ(count(DOC("query" << DOC("a" << DOC("$gte" << 3)) << "hint" << DOC("nosuch" << 1))), 7);
}

TEST_F(RunCountTest, AMissingCollectionAnswersMinusOne) {
    std::string errmsg;
    int errCode = 0;
    // -1 keeps a missing collection apart from an existing one without matches, which counts 0.
    EXPECT_EQ(runCount("test.none", DOC("query" << DOC("a" << 1)), errmsg, errCode), -1);
    EXPECT_EQ(errmsg, "ns missing");
}

TEST_F(RunCountTest, AQueryThatCannotBeParsedIsThrown) {
    fill(2);
    std::string errmsg;
    int errCode = 0;
    const auto thrown = unittest::thrownException(
        [&] { runCount(kNs, DOC("query" << DOC("a" << DOC("$bogus" << 1))), errmsg, errCode); });
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(thrown);
    EXPECT_NE(thrown->code, 0);
}

TEST_F(RunCountTest, ACollectionDroppedWhileCountingIsAnErrorNotAPartialCount) {
    // Enough documents that the count reaches a yield check before its end.
    constexpr int kDocuments = 600;
    fill(kDocuments);

    // The dropper waits for the lock this thread holds; its wait makes the
    // count's runner yield to it.
    unittest::ClientThread dropper([] {
        // Blocks until the counting thread gives up its lock, which happens only when its runner
        // yields.
        Lock::GlobalWrite lk;
        Client::Context ctx(kNs);
        EXPECT_TRUE(ctx.db()->dropCollection(kNs).isOK());
    });
    // Without this wait the count could run to its end before the dropper asks for the lock, and
    // would then answer 600.
    ASSERT_TRUE(unittest::waitUntil([] { return ClientCursor::suggestYieldMicros() > 0; }));

    std::string errmsg;
    int errCode = 0;
    const long long n = runCount(kNs, DOC("query" << DOC("a" << DOC("$gte" << 0))), errmsg, errCode);
    EXPECT_TRUE(dropper.finishes());
    dropper.rethrow();
    // -2 marks a count that broke off; the number reached until then is not returned.
    EXPECT_EQ(n, -2);
    EXPECT_EQ(errmsg, "count failed: the query ended in RUNNER_DEAD");
    EXPECT_NE(errCode, 0);
}

}  // namespace
}  // namespace telvo
