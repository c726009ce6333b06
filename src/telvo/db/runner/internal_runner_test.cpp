/*
 * Drives collection-scan, index-scan, single-solution and EOF runners and checks the states,
 * documents and explain records they give back. The collection tests share a fixture whose
 * documents are inserted with _id 3, 1, 2, so insertion order and key order give different
 * answers. Results are drained to the end and compared as one string, which makes their order and
 * count part of the check. Where a test changes the collection under a runner, the yield policy
 * must be set first, because that is what registers the runner for notices.
 */
#include "telvo/db/runner/internal_runner.h"

#include <gtest/gtest.h>

#include <memory>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/eof_runner.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/runner/single_solution_runner.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

class InternalRunnerTest : public unittest::StageCollectionTest {
protected:
    void SetUp() override {
        StageCollectionTest::SetUp();
        // Locations are kept in insertion order, not _id order: _locs[1] belongs to the document
        // with _id 1 and _locs[0] to the one with _id 3.
        _locs = insert({DOC("_id" << 3 << "a" << 30), DOC("_id" << 1 << "a" << 10), DOC("_id" << 2 << "a" << 20)});
    }

    // Stops at the first state other than RUNNER_ADVANCED. An end other than RUNNER_EOF is
    // reported but does not abort, so the caller still gets the results gathered so far.
    static std::vector<BSONObj> drainRunner(Runner* runner) {
        std::vector<BSONObj> results;
        BSONObj obj;
        Runner::RunnerState state;
        // The same obj is filled again by the next call, so each result is stored as an owned
        // copy.
        while ((state = runner->getNext(&obj, nullptr)) == Runner::RUNNER_ADVANCED)
            results.push_back(obj.getOwned());
        EXPECT_EQ(Runner::statestr(state), "RUNNER_EOF");
        return results;
    }

    // No documents give an empty string; {a: 1} then {a: 2} give "{ a: 1 };{ a: 2 };".
    static std::string texts(const std::vector<BSONObj>& docs) {
        std::string out;
        for (const BSONObj& doc : docs)
            out += doc.toString() + ";";
        return out;
    }

    std::vector<DiskLoc> _locs;
};

TEST_F(InternalRunnerTest, IndexScansWalkTheirRangeAsKeysOrDocuments) {
    const IndexDescriptor* idIndex = collection()->getIndexCatalog()->findIdIndex();
    struct Case {
        const char* label;
        BSONObj start;
        BSONObj end;
        bool endInclusive;
        int direction;
        int options;
        std::string expected;
    };
    // Empty bounds scan the whole index. Bounds and returned keys use an empty field name, as
    // index keys carry values without names. From 1 to 3 with the end excluded gives keys 1 and 2;
    // from 3 down to 2 with the end included gives 3 and 2.
    const std::vector<Case> cases = {
        {"every document, ascending", BSONObj(), BSONObj(), false, 1, InternalPlanner::IXSCAN_FETCH,
         texts({DOC("_id" << 1 << "a" << 10), DOC("_id" << 2 << "a" << 20), DOC("_id" << 3 << "a" << 30)})},
        {"keys only, end excluded", DOC("" << 1), DOC("" << 3), false, 1, InternalPlanner::IXSCAN_DEFAULT,
         texts({DOC("" << 1), DOC("" << 2)})},
        {"keys descending, end included", DOC("" << 3), DOC("" << 2), true, -1, InternalPlanner::IXSCAN_DEFAULT,
         texts({DOC("" << 3), DOC("" << 2)})},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Runner> runner =
            InternalPlanner::indexScan(collection(), idIndex, c.start, c.end, c.endInclusive, c.direction, c.options);
        EXPECT_EQ(texts(drainRunner(runner.get())), c.expected) << c.label;
    }
}

TEST_F(InternalRunnerTest, AnAutomaticallyYieldingRunnerReceivesTheCachesNotices) {
    std::unique_ptr<Runner> runner = makeCollectionScanRunner(kNs, 1);
    BSONObj obj;
    // Taking one result first puts the scan under way: it has returned _id 3, and _id 1 is next in
    // insertion order.
    ASSERT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
    runner->setYieldPolicy(Runner::YIELD_AUTO);
    // Registered once, however often the policy is set.
    runner->setYieldPolicy(Runner::YIELD_AUTO);
    // The delete falls between save and restore, as it would in a yield. It removes the record the
    // scan would return next, so only _id 2 is left.
    runner->saveState();
    collection()->deleteDocument(_locs[1]);
    ASSERT_TRUE(runner->restoreState());
    EXPECT_EQ(texts(drainRunner(runner.get())), texts({DOC("_id" << 2 << "a" << 20)}));

    // Back to manual: deregistered, so the cache killing its runners
    // leaves this one alone.
    runner->setYieldPolicy(Runner::YIELD_MANUAL);
    collection()->cursorCache()->invalidateAll(false);
    EXPECT_NE(runner->collection(), nullptr);
}

TEST_F(InternalRunnerTest, ADroppedCollectionKillsARegisteredRunner) {
    std::unique_ptr<Runner> runner = makeCollectionScanRunner(kNs, 1);
    // The drop reaches the runner only through this registration; nobody calls kill on it here.
    runner->setYieldPolicy(Runner::YIELD_AUTO);
    ASSERT_TRUE(db()->dropCollection(kNs).isOK());
    EXPECT_EQ(runner->collection(), nullptr);
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
    EXPECT_TRUE(runner->isEOF());
    EXPECT_FALSE(runner->restoreState());
    // The namespace still answers after the collection pointer is gone.
    EXPECT_EQ(runner->ns(), kNs);
    // Destroying it touches no cache of the dropped collection.
    runner.reset();
}

TEST_F(InternalRunnerTest, ExplainAndPlanSummaryComeFromTheTree) {
    std::unique_ptr<Runner> runner = makeCollectionScanRunner(kNs, 1);
    // Explain reports what the tree has done so far, so the scan is drained first to bring n to 3.
    drainRunner(runner.get());
    TypeExplain* rawExplain = nullptr;
    ASSERT_TRUE(runner->getInfo(&rawExplain, nullptr).isOK());
    const std::unique_ptr<TypeExplain> explain(rawExplain);
    EXPECT_EQ(explain->getCursor(), "BasicCursor");
    EXPECT_EQ(explain->getN(), 3);
    // With a single plan the totals over all plans equal the plan's own counters.
    EXPECT_EQ(explain->getNScannedObjectsAllPlans(), explain->getNScannedObjects());
    EXPECT_EQ(explain->getNScannedAllPlans(), explain->getNScanned());
    ASSERT_TRUE(explain->isAllPlansSet());
    EXPECT_EQ(explain->sizeAllPlans(), 1u);

    PlanInfo* rawInfo = nullptr;
    ASSERT_TRUE(runner->getInfo(nullptr, &rawInfo).isOK());
    EXPECT_EQ(std::unique_ptr<PlanInfo>(rawInfo)->planSummary, "INTERNAL");
}

TEST_F(InternalRunnerTest, ASingleSolutionRunnerWithoutASolutionHasNoPlanSummary) {
    std::unique_ptr<CanonicalQuery> cq;
    ASSERT_TRUE(CanonicalQuery::canonicalize(kNs, BSONObj(), &cq).isOK());
    auto* ws = new WorkingSet();
    auto* stage = new QueuedDataStage(ws);
    stage->pushBack(DOC("a" << 1));
    // The null argument is the absent solution. The stage leaves its results in ws, so the two are
    // handed over together.
    SingleSolutionRunner runner(collection(), cq.release(), nullptr, stage, ws);
    BSONObj obj;
    ASSERT_EQ(runner.getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
    EXPECT_EQ(obj.toString(), DOC("a" << 1).toString());
    EXPECT_EQ(runner.ns(), kNs);

    PlanInfo* info = nullptr;
    // Results need only the stage tree, so getNext worked above; the plan summary needs the
    // solution and fails without touching info.
    const Status status = runner.getInfo(nullptr, &info);
    EXPECT_EQ(status.code(), ErrorCode::InternalError);
    EXPECT_EQ(status.reason(), "no solution available for plan info");
    EXPECT_EQ(info, nullptr);

    runner.kill();
    EXPECT_EQ(runner.collection(), nullptr);
    EXPECT_EQ(runner.getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
}

TEST(EOFRunnerTest, ANonExistentCollectionGivesNothingAndCannotResume) {
    // The namespace is passed separately because there is no collection to take it from.
    EOFRunner runner(nullptr, "test.none");
    EXPECT_EQ(runner.getNext(nullptr, nullptr), Runner::RUNNER_EOF);
    EXPECT_TRUE(runner.isEOF());
    EXPECT_EQ(runner.collection(), nullptr);
    EXPECT_FALSE(runner.restoreState());
    EXPECT_EQ(runner.ns(), "test.none");

    TypeExplain* rawExplain = nullptr;
    ASSERT_TRUE(runner.getInfo(&rawExplain, nullptr).isOK());
    const std::unique_ptr<TypeExplain> explain(rawExplain);
    // Comparing the whole text also fixes the field order and the single all-zero entry in
    // allPlans.
    EXPECT_EQ(explain->toBSON().toString(),
              "{ cursor: \"BasicCursor\", isMultiKey: false, n: 0, nscannedObjects: 0, nscanned: 0, "
              "nscannedObjectsAllPlans: 0, nscannedAllPlans: 0, scanAndOrder: false, indexOnly: false, "
              "nYields: 0, nChunkSkips: 0, allPlans: [ { cursor: \"BasicCursor\", n: 0, nscannedObjects: 0, "
              "nscanned: 0 } ] }");

    PlanInfo* rawInfo = nullptr;
    ASSERT_TRUE(runner.getInfo(nullptr, &rawInfo).isOK());
    EXPECT_EQ(std::unique_ptr<PlanInfo>(rawInfo)->planSummary, "EOF");
}

}  // namespace
}  // namespace telvo
