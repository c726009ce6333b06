#include "telvo/db/runner/multi_plan_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/planned_query_test_support.h"

namespace telvo {
namespace {

using namespace stage_answers;

// The bare answers as script steps.
const ScriptStep kTime{T};
const ScriptStep kDead{D};
const ScriptStep kFailing{X};

// A scripted candidate: its stage replays the script; its solution is a
// collection scan, sorting in memory when blockingSort is set, with cache
// data so that a race over such candidates may be cached.
struct ScriptedCandidate {
    std::vector<ScriptStep> script;
    bool blockingSort = false;
};

std::vector<ScriptStep> repeated(ScriptStep step, int times) {
    return std::vector<ScriptStep>(times, step);
}

std::vector<ScriptStep> concat(std::vector<std::vector<ScriptStep>> parts) {
    std::vector<ScriptStep> script;
    for (const auto& part : parts)
        script.insert(script.end(), part.begin(), part.end());
    return script;
}

class MultiPlanRunnerTest : public unittest::PlannedQueryTest {
protected:
    void SetUp() override {
        PlannedQueryTest::SetUp();
        collection();
    }

    // A runner over {a: 1} (a cacheable shape) racing the scripted
    // candidates, in order.
    std::unique_ptr<MultiPlanRunner> scriptedRace(const std::vector<ScriptedCandidate>& candidates) {
        auto runner = std::make_unique<MultiPlanRunner>(collection(), canonicalize(fromjson("{a: 1}")).release());
        for (const ScriptedCandidate& candidate : candidates) {
            auto* solution = new QuerySolution();
            solution->ns = kNs;
            solution->root = std::make_unique<CollectionScanNode>();
            solution->hasBlockingSort = candidate.blockingSort;
            solution->cacheData = std::make_unique<SolutionCacheData>();
            solution->cacheData->solutionType = SolutionCacheData::COLLECTION_SCAN_SOLUTION;
            auto* ws = new WorkingSet();
            runner->addPlan(solution, scriptedChild(ws, candidate.script), ws);
        }
        return runner;
    }

    // The "a" of every result up to the first state that is not
    // RUNNER_ADVANCED, which goes to *last.
    static std::vector<int> drainA(Runner* runner, Runner::RunnerState* last) {
        std::vector<int> results;
        BSONObj obj;
        while ((*last = runner->getNext(&obj, nullptr)) == Runner::RUNNER_ADVANCED)
            results.push_back(obj.getField("a").numberInt());
        return results;
    }

    static std::vector<int> range(int from, int count) {
        std::vector<int> values;
        for (int i = 0; i < count; ++i)
            values.push_back(from + i);
        return values;
    }
};

// Over real indexes the race keeps the plan the ranker scores best, answers
// its results, writes the ranking to the plan cache and explains the winner
// beside the loser.
TEST_F(MultiPlanRunnerTest, TheRaceOverTheCollectionKeepsTheRankersChoiceAndCachesIt) {
    for (int i = 0; i < 200; ++i)
        insert(DOC("_id" << i << "a" << i << "b" << i % 2));
    addIndex(fromjson("{a: 1}"));
    addIndex(fromjson("{b: 1}"));

    const BSONObj filter = fromjson("{a: 7, b: 1}");
    std::unique_ptr<CanonicalQuery> query = canonicalize(filter);
    std::vector<BuiltPlan> plans = planAll(*query);
    ASSERT_EQ(plans.size(), 2u);
    std::vector<std::string> summaries;
    std::vector<std::string> cacheTexts;
    for (const BuiltPlan& plan : plans) {
        PlanInfo* info = nullptr;
        getPlanInfo(*plan.solution, &info);
        summaries.push_back(info->planSummary);
        delete info;
        cacheTexts.push_back(plan.solution->cacheData->toString());
    }

    MultiPlanRunner runner(collection(), query.release());
    for (const BuiltPlan& plan : plans)
        runner.addPlan(plan.solution, plan.root, plan.ws);

    TypeExplain* explain = nullptr;
    const Status early = runner.getInfo(&explain, nullptr);
    EXPECT_EQ(early.code(), ErrorCode::InternalError);
    EXPECT_EQ(early.reason(), "No plan available to provide stats");

    size_t winner = 99;
    ASSERT_TRUE(runner.pickBestPlan(&winner));
    ASSERT_LT(winner, plans.size());
    EXPECT_NE(summaries[winner].find("{ a: 1 }"), std::string::npos) << summaries[winner];

    std::unique_ptr<CanonicalQuery> sameShape = canonicalize(filter);
    std::unique_ptr<PlanCacheEntry> entry = cachedEntry(*sameShape);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->plannerData.size(), 2u);
    ASSERT_EQ(entry->decision->candidateOrder.size(), 2u);
    EXPECT_EQ(entry->decision->candidateOrder[0], winner);
    EXPECT_GT(entry->decision->scores[0], entry->decision->scores[1]);
    // Each entry holds the cache data its candidate was planned with, the
    // winner's copied and the loser's handed over.
    for (size_t k = 0; k < entry->plannerData.size(); ++k)
        EXPECT_EQ(entry->plannerData[k]->toString(), cacheTexts[entry->decision->candidateOrder[k]]) << k;

    BSONObj obj;
    ASSERT_EQ(runner.getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
    EXPECT_EQ(obj.getField("a").numberInt(), 7);
    EXPECT_EQ(runner.getNext(&obj, nullptr), Runner::RUNNER_EOF);
    EXPECT_TRUE(runner.isEOF());

    ASSERT_TRUE(runner.getInfo(&explain, nullptr).isOK());
    std::unique_ptr<TypeExplain> owned(explain);
    ASSERT_EQ(explain->sizeAllPlans(), 2u);
    EXPECT_EQ(explain->getNScannedAllPlans(),
              explain->getAllPlansAt(0)->getNScanned() + explain->getAllPlansAt(1)->getNScanned());
    EXPECT_GT(explain->getNScannedAllPlans(), explain->getNScanned());

    PlanInfo* info = nullptr;
    ASSERT_TRUE(runner.getInfo(nullptr, &info).isOK());
    EXPECT_EQ(info->planSummary, summaries[winner]);
    delete info;
}

// The losers are explained, in the order they were added, from the trees
// the ranking scored and the plan cache keeps: the most selective index
// wins, so the ranked order is not the order of the candidates.
TEST_F(MultiPlanRunnerTest, TheLosersAreExplainedFromTheTreesTheCacheKeeps) {
    for (int i = 0; i < 300; ++i)
        insert(DOC("_id" << i << "a" << i % 3 << "b" << i % 10 << "c" << i % 50));
    for (const char* keyPattern : {"{a: 1}", "{b: 1}", "{c: 1}"})
        addIndex(fromjson(keyPattern));

    const BSONObj filter = fromjson("{a: 0, b: 0, c: 0}");
    std::vector<BuiltPlan> plans;
    MultiPlanRunner runner(collection(), [&] {
        std::unique_ptr<CanonicalQuery> query = canonicalize(filter);
        plans = planAll(*query);
        return query.release();
    }());
    ASSERT_GE(plans.size(), 3u);
    for (const BuiltPlan& plan : plans)
        runner.addPlan(plan.solution, plan.root, plan.ws);
    size_t winner = 99;
    ASSERT_TRUE(runner.pickBestPlan(&winner));

    std::unique_ptr<CanonicalQuery> sameShape = canonicalize(filter);
    const std::unique_ptr<PlanCacheEntry> entry = cachedEntry(*sameShape);
    ASSERT_NE(entry, nullptr);
    const std::vector<uint64_t>& order = entry->decision->candidateOrder;
    ASSERT_EQ(order.size(), plans.size());
    ASSERT_EQ(order[0], winner);
    ASSERT_FALSE(std::is_sorted(order.begin(), order.end()));

    TypeExplain* explain = nullptr;
    ASSERT_TRUE(runner.getInfo(&explain, nullptr).isOK());
    const std::unique_ptr<TypeExplain> owned(explain);
    ASSERT_EQ(explain->sizeAllPlans(), plans.size());
    size_t position = 1;
    for (size_t candidate = 0; candidate < plans.size(); ++candidate) {
        if (candidate == winner)
            continue;
        const size_t rank = static_cast<size_t>(std::find(order.begin(), order.end(), candidate) - order.begin());
        ASSERT_LT(rank, order.size());
        TypeExplain* expected = nullptr;
        ASSERT_TRUE(explainPlan(*entry->decision->stats[rank], &expected, false).isOK());
        const std::unique_ptr<TypeExplain> ownedExpected(expected);
        EXPECT_EQ(explain->getAllPlansAt(position)->toBSON().toString(), expected->toBSON().toString())
            << "candidate " << candidate << " at rank " << rank;
        ++position;
    }
}

// Which candidate wins and what the caller then sees.
TEST_F(MultiPlanRunnerTest, TheWinnerIsTheBestScoredCandidateThatDidNotFail) {
    struct Case {
        const char* what;
        std::vector<ScriptedCandidate> candidates;
        size_t winner;
        std::vector<int> results;
    };
    const Case cases[] = {
        {"equal scores go to the candidate added first",
         {{{R(1), R(2)}}, {{R(11), R(12)}}},
         0,
         {1, 2}},
        {"the more productive candidate wins, not the first to end",
         {{{kTime, R(1), kTime, R(2)}}, {{R(11), R(12), R(13), R(14), R(15), R(16)}}},
         1,
         {11, 12, 13, 14, 15, 16}},
        {"a candidate that fails is out of the race however well it did before",
         {{{R(1), R(2), kFailing}}, {{kTime, R(100), kTime, R(101)}}},
         1,
         {100, 101}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<MultiPlanRunner> runner = scriptedRace(c.candidates);
        size_t winner = 99;
        ASSERT_TRUE(runner->pickBestPlan(&winner));
        EXPECT_EQ(winner, c.winner);
        Runner::RunnerState last;
        EXPECT_EQ(drainA(runner.get(), &last), c.results);
        EXPECT_EQ(last, Runner::RUNNER_EOF);
    }
}

TEST_F(MultiPlanRunnerTest, EveryCandidateFailingIsAnErrorFromThenOn) {
    std::unique_ptr<MultiPlanRunner> runner = scriptedRace({{{kFailing}}, {{kTime, kDead}}});
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_ERROR);
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_ERROR);
    EXPECT_TRUE(runner->isEOF());
    EXPECT_FALSE(runner->restoreState());
}

// A winner that sorts in memory and buffered nothing keeps the first
// candidate in insertion order that does not sort; when the winner fails
// first, the backup answers and the cached entry of the shape is dropped.
TEST_F(MultiPlanRunnerTest, AFailingWinnerThatSortsInMemoryHandsOverToItsBackup) {
    const std::vector<ScriptStep> silentRace = repeated(kTime, MultiPlanRunner::kMaxRacePasses);
    struct Case {
        const char* what;
        std::vector<ScriptedCandidate> candidates;
        std::vector<int> results;
        Runner::RunnerState last;
        bool entryKept;
    };
    const Case cases[] = {
        {"the first candidate without a blocking sort takes over",
         {{concat({silentRace, {kFailing}}), true},
          {concat({silentRace, {R(10)}}), true},
          {concat({silentRace, {R(20), R(21)}})},
          {concat({silentRace, {R(30)}})}},
         {20, 21},
         Runner::RUNNER_EOF,
         false},
        {"a winner that buffered a result keeps no backup",
         {{concat({{R(1)}, silentRace, {kFailing}}), true}, {concat({silentRace, {R(20)}})}},
         {1},
         Runner::RUNNER_ERROR,
         true},
        {"a winner that does not sort keeps no backup",
         {{concat({silentRace, {kFailing}})}, {concat({silentRace, {R(20)}})}},
         {},
         Runner::RUNNER_ERROR,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        planCache()->clear();
        std::unique_ptr<MultiPlanRunner> runner = scriptedRace(c.candidates);
        size_t winner = 99;
        ASSERT_TRUE(runner->pickBestPlan(&winner));
        EXPECT_EQ(winner, 0u);
        std::unique_ptr<CanonicalQuery> shape = canonicalize(fromjson("{a: 1}"));
        EXPECT_NE(cachedEntry(*shape), nullptr);

        Runner::RunnerState last;
        EXPECT_EQ(drainA(runner.get(), &last), c.results);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(cachedEntry(*shape) != nullptr, c.entryKept);
    }
}

TEST_F(MultiPlanRunnerTest, ASolutionWithoutCacheDataLeavesTheCacheAlone) {
    std::unique_ptr<MultiPlanRunner> runner = scriptedRace({{{R(1)}}});
    auto* solution = new QuerySolution();
    solution->ns = kNs;
    solution->root = std::make_unique<CollectionScanNode>();
    auto* ws = new WorkingSet();
    runner->addPlan(solution, scriptedChild(ws, {kTime}), ws);

    ASSERT_TRUE(runner->pickBestPlan(nullptr));
    EXPECT_EQ(cachedEntry(*canonicalize(fromjson("{a: 1}"))), nullptr);
}

// A buffered result whose record is deleted keeps its document: it is still
// answered to a caller who wants documents, and dropped for one who wants
// locations, which it no longer has.
TEST_F(MultiPlanRunnerTest, BufferedResultsOfAnInvalidatedRecordKeepTheirDocument) {
    struct Case {
        const char* what;
        bool wantLocations;
        std::vector<int> results;
    };
    const Case cases[] = {
        {"documents only", false, {1, 2}},
        {"documents and locations", true, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DiskLoc first = insert(DOC("_id" << 1 << "a" << 1));
        const DiskLoc second = insert(DOC("_id" << 2 << "a" << 2));

        auto runner = std::make_unique<MultiPlanRunner>(collection(), canonicalize(BSONObj()).release());
        for (int candidate = 0; candidate < 2; ++candidate) {
            auto* solution = new QuerySolution();
            solution->ns = kNs;
            solution->root = std::make_unique<CollectionScanNode>();
            auto* ws = new WorkingSet();
            auto* stage = new QueuedDataStage(ws);
            if (candidate == 0) {
                stage->pushBack(first, first.obj());
                stage->pushBack(second, second.obj());
            } else {
                for (int i = 0; i < 10; ++i)
                    stage->pushBack(PlanStage::NEED_TIME);
            }
            runner->addPlan(solution, stage, ws);
        }
        ASSERT_TRUE(runner->pickBestPlan(nullptr));

        runner->saveState();
        runner->invalidate(first, INVALIDATION_DELETION);
        collection()->deleteDocument(first);
        ASSERT_TRUE(runner->restoreState());

        std::vector<int> results;
        BSONObj obj;
        DiskLoc loc;
        while (runner->getNext(&obj, c.wantLocations ? &loc : nullptr) == Runner::RUNNER_ADVANCED) {
            results.push_back(obj.getField("a").numberInt());
            if (c.wantLocations) {
                EXPECT_EQ(loc, second);
            }
        }
        EXPECT_EQ(results, c.results);
        collection()->deleteDocument(second);
    }
}

// A scripted stage that kills its runner when the tree is saved for a
// yield, as a drop of the collection does while the locks are away.
class KillOnYieldStage : public QueuedDataStage {
public:
    KillOnYieldStage(WorkingSet* ws, Runner** runner) : QueuedDataStage(ws), _runner(runner) {}

    void prepareToYield() override {
        QueuedDataStage::prepareToYield();
        if (*_runner)
            (*_runner)->kill();
    }

private:
    Runner** _runner;
};

// Under automatic yielding the race checks for a yield before each work
// call; a kill delivered during the yield stops the race at once, before
// any stage is recovered or worked again.
TEST_F(MultiPlanRunnerTest, AKillDuringARaceYieldStopsTheRace) {
    constexpr int kNeedTimes = 1000;
    Runner* target = nullptr;
    auto runner = std::make_unique<MultiPlanRunner>(collection(), canonicalize(BSONObj()).release());
    std::vector<QueuedDataStage*> stages;
    for (int candidate = 0; candidate < 2; ++candidate) {
        auto* solution = new QuerySolution();
        solution->ns = kNs;
        solution->root = std::make_unique<CollectionScanNode>();
        auto* ws = new WorkingSet();
        auto* stage = new KillOnYieldStage(ws, &target);
        for (int i = 0; i < kNeedTimes; ++i)
            stage->pushBack(PlanStage::NEED_TIME);
        stages.push_back(stage);
        runner->addPlan(solution, stage, ws);
    }
    target = runner.get();
    runner->setYieldPolicy(Runner::YIELD_AUTO);

    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
    EXPECT_EQ(runner->collection(), nullptr);
    for (QueuedDataStage* stage : stages) {
        const std::unique_ptr<PlanStageStats> stats = stage->getStats();
        EXPECT_EQ(stats->common.yields, 1u);
        EXPECT_EQ(stats->common.unyields, 0u);
        // The first check fires by the 128th work call of the race.
        EXPECT_LE(stage->worksCalled(), RunnerYieldPolicy::kHitsBetweenYieldChecks);
    }
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
    TypeExplain* explain = nullptr;
    EXPECT_EQ(runner->getInfo(&explain, nullptr).reason(), "No plan available to provide stats");
}

TEST_F(MultiPlanRunnerTest, AKilledRunnerIsDeadAndForgetsItsCollection) {
    std::unique_ptr<MultiPlanRunner> runner = scriptedRace({{{R(1)}}, {{R(2)}}});
    runner->kill();
    EXPECT_EQ(runner->collection(), nullptr);
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
    EXPECT_TRUE(runner->isEOF());
    EXPECT_FALSE(runner->restoreState());
    EXPECT_EQ(runner->ns(), "test.c");
}

}  // namespace
}  // namespace telvo
