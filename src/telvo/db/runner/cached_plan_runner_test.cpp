#include "telvo/db/runner/cached_plan_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/multi_plan_runner.h"
#include "telvo/db/runner/planned_query_test_support.h"

namespace telvo {
namespace {

using namespace stage_answers;

const ScriptStep kFail{X};

class CachedPlanRunnerTest : public unittest::PlannedQueryTest {
protected:
    // 200 documents {a: i, b: i % 2} under the indexes {a: 1} and {b: 1}:
    // for the query below the scan of {a: 1} wins the race.
    void SetUp() override {
        PlannedQueryTest::SetUp();
        for (int i = 0; i < 200; ++i)
            insert(DOC("_id" << i << "a" << i << "b" << i % 2));
        addIndex(fromjson("{a: 1}"));
        addIndex(fromjson("{b: 1}"));
    }

    static BSONObj filter() {
        return fromjson("{a: 7, b: 1}");
    }

    // Races the planner's solutions for the filter to the end; the race
    // caches its winner.
    void raceToTheEnd() {
        std::unique_ptr<CanonicalQuery> query = canonicalize(filter());
        std::vector<BuiltPlan> plans = planAll(*query);
        MultiPlanRunner runner(collection(), query.release());
        for (const BuiltPlan& plan : plans)
            runner.addPlan(plan.solution, plan.root, plan.ws);
        while (runner.getNext(nullptr, nullptr) == Runner::RUNNER_ADVANCED) {
        }
    }

    // A runner of the plan cached for the filter's shape.
    std::unique_ptr<CachedPlanRunner> cachedRunner() {
        std::unique_ptr<CanonicalQuery> query = canonicalize(filter());
        std::unique_ptr<CachedSolution> cached;
        EXPECT_TRUE(planCache()->get(*query, &cached).isOK());
        if (!cached)
            return nullptr;
        std::unique_ptr<QuerySolution> solution;
        std::unique_ptr<QuerySolution> backup;
        const Status planned = QueryPlanner::planFromCache(*query, plannerParams(), *cached, &solution, &backup);
        EXPECT_TRUE(planned.isOK()) << planned.toString();
        if (!solution)
            return nullptr;
        const BuiltPlan plan = build(std::move(solution));
        return std::make_unique<CachedPlanRunner>(collection(), query.release(), plan.solution, plan.root,
                                                  plan.ws);
    }

    size_t feedbackCount() {
        std::unique_ptr<PlanCacheEntry> entry = cachedEntry(*canonicalize(filter()));
        EXPECT_NE(entry, nullptr);
        return entry ? entry->feedback.size() : 0;
    }

    // A solution for the scripted runners: a collection scan, or a scan of
    // the index keyPattern.
    static QuerySolution* scriptedSolution(const char* keyPattern = nullptr) {
        auto* solution = new QuerySolution();
        solution->ns = kNs;
        if (keyPattern) {
            auto scan = std::make_unique<IndexScanNode>();
            scan->indexKeyPattern = fromjson(keyPattern);
            solution->root = std::move(scan);
        } else {
            solution->root = std::make_unique<CollectionScanNode>();
        }
        solution->cacheData = std::make_unique<SolutionCacheData>();
        solution->cacheData->solutionType = SolutionCacheData::COLLECTION_SCAN_SOLUTION;
        return solution;
    }

    // Caches one collection-scan solution for the filter's shape.
    void cacheScriptedShape() {
        std::unique_ptr<QuerySolution> solution(scriptedSolution());
        auto decision = std::make_unique<PlanRankingDecision>();
        decision->stats.push_back(std::make_unique<PlanStageStats>(CommonStats(), STAGE_COLLSCAN));
        decision->scores.push_back(2.0);
        decision->candidateOrder.push_back(0);
        ASSERT_TRUE(planCache()->add(*canonicalize(filter()), {solution.get()}, std::move(decision)).isOK());
    }
};

// A runner reports once: at its first end of results, or when it is
// destroyed before that; a killed runner never.
TEST_F(CachedPlanRunnerTest, ARunnerReportsToThePlanCacheAtMostOnce) {
    struct Case {
        const char* what;
        int getNextCalls;
        bool kill;
        size_t reports;
    };
    const Case cases[] = {
        {"run to its end, then destroyed", 3, false, 1},
        {"destroyed after its first result", 1, false, 1},
        {"destroyed without being run", 0, false, 1},
        {"killed after its first result", 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        planCache()->clear();
        raceToTheEnd();
        ASSERT_EQ(feedbackCount(), 0u);

        std::unique_ptr<CachedPlanRunner> runner = cachedRunner();
        ASSERT_NE(runner, nullptr);
        for (int i = 0; i < c.getNextCalls; ++i)
            runner->getNext(nullptr, nullptr);
        if (c.kill) {
            runner->kill();
            EXPECT_EQ(runner->collection(), nullptr);
            EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
        }
        runner.reset();
        EXPECT_EQ(feedbackCount(), c.reports);
    }
}

// Once the cache holds its full share of reports, a run of the cached plan
// that does markedly worse drops the entry, so the shape is planned and
// raced again (and the new race is cached); a run like the others keeps it.
TEST_F(CachedPlanRunnerTest, ACachedPlanThatDoesBadlyIsDroppedAndTheShapeRacedAgain) {
    struct Case {
        const char* what;
        bool worseData;
        bool entryKept;
    };
    const Case cases[] = {
        {"a run like the others", false, true},
        {"a run that scans sixty keys for its one result", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        planCache()->clear();
        raceToTheEnd();
        for (size_t run = 0; run < PlanCache::kMaxFeedback; ++run) {
            std::unique_ptr<CachedPlanRunner> runner = cachedRunner();
            ASSERT_NE(runner, nullptr);
            BSONObj obj;
            ASSERT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
            ASSERT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_EOF);
        }
        ASSERT_EQ(feedbackCount(), PlanCache::kMaxFeedback);

        std::vector<DiskLoc> added;
        if (c.worseData) {
            for (int i = 0; i < 60; ++i)
                added.push_back(insert(DOC("_id" << 1000 + i << "a" << 7 << "b" << 0)));
        }
        {
            std::unique_ptr<CachedPlanRunner> runner = cachedRunner();
            ASSERT_NE(runner, nullptr);
            BSONObj obj;
            ASSERT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
            EXPECT_EQ(obj.getField("b").numberInt(), 1);
            ASSERT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_EOF);
        }
        std::unique_ptr<CanonicalQuery> shape = canonicalize(filter());
        EXPECT_EQ(cachedEntry(*shape) != nullptr, c.entryKept);

        raceToTheEnd();
        EXPECT_NE(cachedEntry(*shape), nullptr);
        for (const DiskLoc& loc : added)
            collection()->deleteDocument(loc);
    }
}

// The backup takes over a cached plan that fails before its first result;
// the report then carries the backup's statistics under the cached entry,
// and the plan summary still names the cached solution.
TEST_F(CachedPlanRunnerTest, ACachedPlanFailingBeforeItsFirstResultFallsBackOnce) {
    struct Case {
        const char* what;
        std::vector<ScriptStep> cached;
        std::vector<int> results;
        Runner::RunnerState last;
    };
    const Case cases[] = {
        {"failing at once", {kFail}, {5, 6}, Runner::RUNNER_EOF},
        {"failing after a result", {R(1), kFail}, {1}, Runner::RUNNER_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        planCache()->clear();
        cacheScriptedShape();

        auto* ws = new WorkingSet();
        CachedPlanRunner runner(collection(), canonicalize(filter()).release(), scriptedSolution(),
                                scriptedChild(ws, c.cached), ws);
        auto* backupWs = new WorkingSet();
        runner.setBackupPlan(scriptedSolution("{b: 1}"), scriptedChild(backupWs, {R(5), R(6)}), backupWs);

        std::vector<int> results;
        BSONObj obj;
        Runner::RunnerState last;
        while ((last = runner.getNext(&obj, nullptr)) == Runner::RUNNER_ADVANCED)
            results.push_back(obj.getField("a").numberInt());
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(last, c.last);

        PlanInfo* info = nullptr;
        ASSERT_TRUE(runner.getInfo(nullptr, &info).isOK());
        EXPECT_EQ(info->planSummary, "COLLSCAN");
        delete info;

        if (c.last == Runner::RUNNER_EOF) {
            std::unique_ptr<PlanCacheEntry> entry = cachedEntry(*canonicalize(filter()));
            ASSERT_NE(entry, nullptr);
            ASSERT_EQ(entry->feedback.size(), 1u);
            EXPECT_EQ(entry->feedback[0]->stats->common.advanced, 2u);
        }
    }
}

// A runner destroyed on a thread that has no client sends nothing and
// throws nothing out of its destructor.
TEST_F(CachedPlanRunnerTest, ARunnerDestroyedWhereThereIsNoClientSendsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    raceToTheEnd();
    EXPECT_EXIT(
        {
            std::unique_ptr<CachedPlanRunner> runner = cachedRunner();
            std::thread([&runner] { runner.reset(); }).join();
            std::_Exit(feedbackCount() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CachedPlanRunnerTest, ExplainDescribesTheRunningPlan) {
    raceToTheEnd();
    std::unique_ptr<CachedPlanRunner> runner = cachedRunner();
    ASSERT_NE(runner, nullptr);
    while (runner->getNext(nullptr, nullptr) == Runner::RUNNER_ADVANCED) {
    }
    TypeExplain* explain = nullptr;
    ASSERT_TRUE(runner->getInfo(&explain, nullptr).isOK());
    std::unique_ptr<TypeExplain> owned(explain);
    EXPECT_EQ(explain->getN(), 1);
    EXPECT_EQ(explain->sizeAllPlans(), 1u);
    EXPECT_EQ(explain->getNScannedAllPlans(), explain->getNScanned());
    EXPECT_EQ(explain->getCursor(), "BtreeCursor a_1");
}

}  // namespace
}  // namespace telvo
