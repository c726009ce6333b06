/*
 * Checks scoring, ranking, verbose logging and the cloning of a decision on stats trees built by
 * hand, so no query is planned or run. statsNode and withChildren make the trees, StatsOnlyStage
 * reports one as if it were a plan's root, and Candidates keeps the stages, solutions and plans
 * alive while rankCandidates works on raw pointers to them. The scoring test skips the stages and
 * passes its trees straight to scoreStatsTree. Death tests cover the preconditions.
 */
#include "telvo/db/runner/plan_ranker.h"

#include <gtest/gtest.h>

#include <cmath>

#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

// The counters default to zero, which suits inner nodes: scoring reads only the root's counters
// and looks at the rest of the tree for stage types.
std::unique_ptr<PlanStageStats> statsNode(StageType type, uint64_t works = 0, uint64_t advanced = 0) {
    CommonStats common;
    common.works = works;
    common.advanced = advanced;
    return std::make_unique<PlanStageStats>(common, type);
}

// Takes over the nodes and hands the parent back, so calls can be nested to build deeper trees.
std::unique_ptr<PlanStageStats> withChildren(std::unique_ptr<PlanStageStats> parent,
                                             std::unique_ptr<PlanStageStats> first,
                                             std::unique_ptr<PlanStageStats> second = nullptr) {
    parent->children.push_back(std::move(first));
    // Without a second child nothing is appended, so the parent has one child and not a null entry
    // beside it.
    if (second)
        parent->children.push_back(std::move(second));
    return parent;
}

// A root stage that only reports the statistics it was given.
class StatsOnlyStage : public PlanStage {
public:
    explicit StatsOnlyStage(std::unique_ptr<PlanStageStats> stats) : _stats(std::move(stats)) {}
    // Reports the end at once; ranking calls getStats on a root and never works it.
    StageState work(WorkingSetID*) override {
        return IS_EOF;
    }
    bool isEOF() override {
        return true;
    }
    void prepareToYield() override {}
    void recoverFromYield() override {}
    void invalidate(const DiskLoc&, InvalidationType) override {}
    std::unique_ptr<PlanStageStats> getStats() override {
        // Hands out a copy because the ranker moves the tree it receives into the decision.
        // Keeping the original lets the same candidates be ranked twice, as the logging test does.
        return _stats->clone();
    }

private:
    std::unique_ptr<PlanStageStats> _stats;
};

// Candidates whose roots report the given trees.
class Candidates {
public:
    // Stage, solution and plan each get their own heap allocation, so the raw pointers inside a
    // plan stay valid when the vectors grow. The working set is null because ranking does not read
    // it.
    void add(std::unique_ptr<PlanStageStats> stats) {
        _stages.push_back(std::make_unique<StatsOnlyStage>(std::move(stats)));
        _solutions.push_back(std::make_unique<QuerySolution>());
        _plans.push_back(std::make_unique<CandidatePlan>(_solutions.back().get(),
                                                         _stages.back().get(), nullptr));
    }
    // The pointers are borrowed: the list is usable only while this object lives.
    std::vector<CandidatePlan*> list() const {
        std::vector<CandidatePlan*> plans;
        for (const auto& plan : _plans)
            plans.push_back(plan.get());
        return plans;
    }

private:
    std::vector<std::unique_ptr<StatsOnlyStage>> _stages;
    std::vector<std::unique_ptr<QuerySolution>> _solutions;
    // Declared last and so destroyed first, before the stages and solutions its plans point to.
    std::vector<std::unique_ptr<CandidatePlan>> _plans;
};

TEST(PlanRankerTest, ScoresProductivityAndTheFetchingProjection) {
    struct Case {
        const char* what;
        std::unique_ptr<PlanStageStats> tree;
        double score;
    };
    // Expected scores are advanced / works + 1 + 1 or 0.999. The last case has a root at 0 of 4
    // above a child at 4 of 4 and still expects 2.0, so a score that summed counters over the tree
    // would fail.
    Case cases[] = {
        {"advanced on every work", statsNode(STAGE_IXSCAN, 10, 10), 3.0},
        {"never advanced", statsNode(STAGE_COLLSCAN, 10, 0), 2.0},
        {"half", statsNode(STAGE_COLLSCAN, 8, 4), 2.5},
        {"never worked", statsNode(STAGE_COLLSCAN, 0, 0), 2.0},
        {"never worked, fetching projection",
         withChildren(statsNode(STAGE_PROJECTION), withChildren(statsNode(STAGE_FETCH), statsNode(STAGE_IXSCAN))),
         1.999},
        {"fetching projection",
         withChildren(statsNode(STAGE_PROJECTION, 4, 4), withChildren(statsNode(STAGE_FETCH), statsNode(STAGE_IXSCAN))),
         2.999},
        {"fetching projection, never advanced",
         withChildren(statsNode(STAGE_PROJECTION, 4, 0), withChildren(statsNode(STAGE_FETCH), statsNode(STAGE_IXSCAN))),
         1.999},
        {"fetch without projection", withChildren(statsNode(STAGE_FETCH, 4, 4), statsNode(STAGE_IXSCAN)), 3.0},
        {"covered projection", withChildren(statsNode(STAGE_PROJECTION, 4, 4), statsNode(STAGE_IXSCAN)), 3.0},
        {"projection and fetch in different branches",
         withChildren(statsNode(STAGE_OR, 2, 2), statsNode(STAGE_PROJECTION), statsNode(STAGE_FETCH)), 2.999},
        {"only the root's counters count",
         withChildren(statsNode(STAGE_FETCH, 4, 0), statsNode(STAGE_IXSCAN, 4, 4)), 2.0},
    };
    // Iterates by reference, since the unique_ptr member makes a Case impossible to copy.
    for (const Case& c : cases) {
        const double score = PlanRanker::scoreStatsTree(*c.tree);
        EXPECT_FALSE(std::isnan(score)) << c.what;
        EXPECT_DOUBLE_EQ(score, c.score) << c.what;
    }
}

TEST(PlanRankerTest, RanksBestFirstAndTiesGoToTheEarlierCandidate) {
    struct Case {
        std::vector<std::pair<uint64_t, uint64_t>> worksAndAdvanced;
        uint64_t best;
        std::vector<uint64_t> order;
        std::vector<double> scores;
    };
    // Each inner pair is works, then advanced. The four-candidate case scores 2.1, 2.9, 2.9 and
    // 2.5 in input order, so the ranking is 1, 2, 3, 0 with the tie kept in input order.
    const Case cases[] = {
        {{{4, 2}}, 0, {0}, {2.5}},
        {{{4, 2}, {8, 4}}, 0, {0, 1}, {2.5, 2.5}},
        {{{4, 2}, {4, 3}}, 1, {1, 0}, {2.75, 2.5}},
        {{{10, 1}, {10, 9}, {10, 9}, {10, 5}}, 1, {1, 2, 3, 0}, {2.9, 2.9, 2.5, 2.1}},
        // A root that was never worked scores as unproductive instead of NaN,
        // which would leave the order to chance.
        {{{0, 0}, {4, 1}, {0, 0}}, 1, {1, 0, 2}, {2.25, 2.0, 2.0}},
    };
    for (const Case& c : cases) {
        Candidates candidates;
        for (const auto& [works, advanced] : c.worksAndAdvanced)
            candidates.add(statsNode(STAGE_COLLSCAN, works, advanced));
        PlanRankingDecision why;
        EXPECT_EQ(PlanRanker::rankCandidates(candidates.list(), &why), c.best);
        EXPECT_EQ(why.candidateOrder, c.order);
        ASSERT_EQ(why.scores.size(), c.scores.size());
        for (size_t i = 0; i < c.scores.size(); ++i)
            EXPECT_DOUBLE_EQ(why.scores[i], c.scores[i]) << i;
        ASSERT_EQ(why.stats.size(), c.order.size());
        // The works count identifies a tree, which shows that trees moved along with their scores.
        // In the last case the order 1, 0, 2 must give works of 4, 0, 0.
        for (size_t i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(why.stats[i]->common.works, c.worksAndAdvanced[c.order[i]].first);
    }
}

TEST(PlanRankerTest, ARankingReplacesWhatTheDecisionHeld) {
    PlanRankingDecision why;
    // Two old entries against one new candidate, so anything left behind shows in the sizes as
    // well as in the values.
    why.stats.push_back(statsNode(STAGE_SORT, 1, 1));
    why.stats.push_back(statsNode(STAGE_SORT, 1, 1));
    why.scores = {9, 8};
    why.candidateOrder = {5, 6};

    Candidates candidates;
    candidates.add(statsNode(STAGE_IXSCAN, 2, 2));
    EXPECT_EQ(PlanRanker::rankCandidates(candidates.list(), &why), 0u);
    ASSERT_EQ(why.stats.size(), 1u);
    EXPECT_EQ(why.stats[0]->stageType, STAGE_IXSCAN);
    EXPECT_EQ(why.scores, std::vector<double>{3.0});
    EXPECT_EQ(why.candidateOrder, std::vector<uint64_t>{0});
}

TEST(PlanRankerTest, VerboseLoggingExplainsEachScore) {
    Candidates candidates;
    candidates.add(statsNode(STAGE_COLLSCAN, 4, 2));
    PlanRankingDecision why;
    {
        // This capture ends with its block, so the quiet run's messages are kept apart from those
        // counted below.
        unittest::LogCapture logs;
        PlanRanker::rankCandidates(candidates.list(), &why);
        EXPECT_EQ(logs.count("score ("), 0);
    }
    const bool was = turnOnVerboseQueryLogging();
    unittest::LogCapture logs;
    PlanRanker::rankCandidates(candidates.list(), &why);
    // The setting outlives this test, so it is put back for the tests that follow; the captured
    // messages can still be counted afterwards.
    if (!was)
        turnOffVerboseQueryLogging();
    EXPECT_EQ(logs.count("scoring plan 0:\nempty query solution"), 1);
    // 2 advanced in 4 works is 0.5, and 1 + 0.5 + 1 = 2.5. This line comes from scoreStatsTree,
    // while the shorter "score = 2.5" comes from rankCandidates; neither text contains the other,
    // so each is counted once.
    EXPECT_EQ(logs.count("score (2.5) = baseScore (1) + productivity(0.5) + noFetchBonus(1)"), 1);
    EXPECT_EQ(logs.count("score = 2.5"), 1);
}

TEST(PlanRankingDecisionTest, CloneCopiesTreesScoresAndOrder) {
    PlanRankingDecision why;
    why.stats.push_back(withChildren(statsNode(STAGE_FETCH, 3, 2), statsNode(STAGE_IXSCAN, 3, 2)));
    why.stats.push_back(statsNode(STAGE_COLLSCAN, 3, 1));
    why.scores = {2.6, 2.3};
    why.candidateOrder = {1, 0};

    std::unique_ptr<PlanRankingDecision> copy = why.clone();
    // Changing the original after cloning shows that the copy has nodes of its own; a copy sharing
    // the tree would lose its child too.
    why.stats[0]->children.clear();
    ASSERT_EQ(copy->stats.size(), 2u);
    ASSERT_EQ(copy->stats[0]->children.size(), 1u);
    EXPECT_EQ(copy->stats[0]->children[0]->stageType, STAGE_IXSCAN);
    EXPECT_EQ(copy->stats[1]->stageType, STAGE_COLLSCAN);
    EXPECT_EQ(copy->scores, why.scores);
    EXPECT_EQ(copy->candidateOrder, why.candidateOrder);
}

TEST(PlanRankerDeathTest, BrokenPreconditionsAreInvariantFailures) {
    // EXPECT_DEATH matches its pattern against what the dying process writes to stderr, so the log
    // has to go there.
    unittest::LogToStderr toStderr;
    PlanRankingDecision why;
    // The pattern is a regular expression, hence the escaped parentheses. The decision is valid
    // here, so only the empty list can trigger the failure.
    EXPECT_DEATH(PlanRanker::rankCandidates({}, &why), "Invariant failure !candidates.empty\\(\\)");
    Candidates candidates;
    candidates.add(statsNode(STAGE_COLLSCAN, 1, 1));
    EXPECT_DEATH(PlanRanker::rankCandidates(candidates.list(), nullptr), "Invariant failure why");
    // A decision holding a null tree cannot be cloned. The space that ends the pattern keeps it
    // from matching a longer expression that merely starts with s.
    why.stats.push_back(nullptr);
    EXPECT_DEATH(why.clone(), "Invariant failure s ");
}

}  // namespace
}  // namespace telvo
