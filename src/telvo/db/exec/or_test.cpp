/*
 * Runs OrStage over scripted children and checks its answers, its results and its counters. A
 * table covers duplicates, the filter and the children's answers; separate tests cover
 * invalidation, yielding, the memory limit and the copying of statistics. The expected lists hold
 * one answer per work call, so their length is also the number of works.
 */
#include "telvo/db/exec/or.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

using namespace stage_answers;

struct OrCase {
    const char* name;
    bool dedup;
    const char* filter;  // nullptr for none
    std::vector<std::vector<ScriptStep>> children;
    std::vector<State> expected;
    std::vector<int> results;
    // Counts dropped duplicates, results the filter rejects, NEED_TIME answers passed up, and the
    // end of each child but the last.
    uint64_t needTime;
    uint64_t needFetch;
    size_t dupsTested;
    size_t dupsDropped;
    // One entry per child even without a filter, when the entries stay 0; empty when the stage has
    // no children, since work then ends before it sizes the vector.
    std::vector<size_t> matchTested;
};

// In the first case four locations are tested and one is dropped; needTime is 2, one for the
// dropped copy and one for the first child's end. In the third it is 3: the filter's rejection,
// the first child's end and the duplicate.
const OrCase kOrCases[] = {
    {"dedup drops the second copy of a location",
     true, nullptr, {{R(1, 1), R(2, 2)}, {R(2, 2), R(3, 3)}},
     {A, A, T, T, A, E}, {1, 2, 3}, 2, 0, 4, 1, {0, 0}},
    {"without dedup every copy is returned",
     false, nullptr, {{R(1, 1), R(2, 2)}, {R(2, 2), R(3, 3)}},
     {A, A, T, A, A, E}, {1, 2, 2, 3}, 1, 0, 0, 0, {0, 0}},
    {"a location the filter rejected is still a duplicate",
     true, "{a: {$lt: 10}}", {{R(1, 1), R(20, 2)}, {R(2, 2)}},
     {A, T, T, T, E}, {1}, 3, 0, 3, 1, {1, 0}},
    {"the filter counts its matches per child",
     false, "{a: {$lt: 10}}", {{R(1, 1), R(20, 2)}, {R(3, 3), R(4, 4)}},
     {A, T, T, A, A, E}, {1, 3, 4}, 2, 0, 0, 0, {1, 2}},
    {"members without a location are never duplicates",
     true, nullptr, {{R(7)}, {R(7)}}, {A, T, A, E}, {7, 7}, 1, 0, 0, 0, {0, 0}},
    {"child answers pass up and DEAD or FAILURE stay on the child",
     false, nullptr, {{{T}, {F}, {D}, {X}, R(1)}, {{D}}},
     {T, F, D, X, A, T, D, E}, {1}, 2, 1, 0, 0, {0, 0}},
    {"an OR without children is at its end", true, nullptr, {}, {E, E}, {}, 0, 0, 0, 0, {}},
};

TEST(OrStageTest, AnswersAndCounts) {
    for (const OrCase& c : kOrCases) {
        SCOPED_TRACE(c.name);
        // The working set and the filter are declared before the stage, which keeps bare pointers
        // to both, so they are destroyed after it.
        WorkingSet ws;
        const OptionalFilter filter(c.filter);
        OrStage stage(&ws, c.dedup, filter.get());
        for (const auto& script : c.children)
            stage.addChild(scriptedChild(&ws, script));
        // Before the first work the stage is at its end only when it has no children.
        EXPECT_EQ(stage.isEOF(), c.children.empty());

        EXPECT_EQ(checkAnswers(&stage, &ws, c.expected), c.results);
        EXPECT_TRUE(stage.isEOF());

        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        checkFinishedStats(*stats, STAGE_OR, c.expected.size(), c.results.size(), c.needTime,
                           c.needFetch, c.children.size());
        for (const auto& child : stats->children)
            EXPECT_EQ(child->stageType, STAGE_COLLSCAN);
        auto* specific = dynamic_cast<OrStats*>(stats->specific.get());
        ASSERT_NE(specific, nullptr);
        EXPECT_EQ(specific->dupsTested, c.dupsTested);
        EXPECT_EQ(specific->dupsDropped, c.dupsDropped);
        EXPECT_EQ(specific->locsForgotten, 0u);
        EXPECT_EQ(specific->matchTested, c.matchTested);
    }
}

TEST(OrStageTest, ADeletedLocationIsForgottenAndAMutatedOneIsNot) {
    struct InvalidationCase {
        InvalidationType type;
        std::vector<State> expected;
        std::vector<int> results;
        size_t locsForgotten;
    };
    // After a deletion the second child's copy counts as new, so the answers are the first child's
    // end, the result, the second child's end and the end of the stage. After a mutation the copy
    // is dropped instead.
    const InvalidationCase cases[] = {
        {INVALIDATION_DELETION, {T, A, T, E}, {2}, 1},
        {INVALIDATION_MUTATION, {T, T, T, E}, {}, 0},
    };
    for (const InvalidationCase& c : cases) {
        SCOPED_TRACE(c.type);
        WorkingSet ws;
        OrStage stage(&ws, true, nullptr);
        // The bare pointers stay usable after addChild because the stage keeps its children until
        // it is destroyed.
        QueuedDataStage* first = scriptedChild(&ws, {R(2, 2)});
        QueuedDataStage* second = scriptedChild(&ws, {R(2, 2)});
        QueuedDataStage* third = scriptedChild(&ws, {});
        stage.addChild(first);
        stage.addChild(second);
        stage.addChild(third);
        // Stops with the first child's result out but its end not yet seen, so that child is still
        // the current one.
        EXPECT_EQ(checkAnswers(&stage, &ws, {A}), std::vector<int>{2});

        stage.invalidate(DiskLoc(0, 2), c.type);
        // This location was never seen, so the call reaches the children but adds nothing to
        // locsForgotten.
        stage.invalidate(DiskLoc(0, 99), INVALIDATION_DELETION);
        // Every child hears of it, drained, current and not yet started.
        for (QueuedDataStage* child : {first, second, third})
            EXPECT_EQ(child->invalidatesCalled(), 2);

        EXPECT_EQ(checkAnswers(&stage, &ws, c.expected), c.results);
        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        EXPECT_EQ(stats->common.invalidates, 2u);
        EXPECT_EQ(static_cast<OrStats*>(stats->specific.get())->locsForgotten, c.locsForgotten);

        // At its end the stage passes invalidations on no more.
        stage.invalidate(DiskLoc(0, 2), c.type);
        EXPECT_EQ(first->invalidatesCalled(), 2);
        // The stage counts an invalidation before it tests for its end, so this number still
        // grows.
        EXPECT_EQ(stage.getStats()->common.invalidates, 3u);
    }
}

TEST(OrStageTest, YieldsReachEveryChild) {
    WorkingSet ws;
    OrStage stage(&ws, true, nullptr);
    stage.addChild(scriptedChild(&ws, {R(1, 1)}));
    stage.addChild(scriptedChild(&ws, {R(1, 1)}));
    EXPECT_EQ(checkAnswers(&stage, &ws, {A}), std::vector<int>{1});
    stage.prepareToYield();
    stage.recoverFromYield();
    // The seen locations survive the yield.
    EXPECT_EQ(checkAnswers(&stage, &ws, {T, T, E}), std::vector<int>{});

    std::unique_ptr<PlanStageStats> stats = stage.getStats();
    EXPECT_EQ(stats->common.yields, 1u);
    EXPECT_EQ(stats->common.unyields, 1u);
    for (const auto& child : stats->children) {
        EXPECT_EQ(child->common.yields, 1u);
        EXPECT_EQ(child->common.unyields, 1u);
    }
}

TEST(OrStageTest, SeenLocationsPastTheMemoryLimitFailTheStage) {
    // Each seen location is charged 8 bytes; results without dedup keep none.
    struct LimitCase {
        const char* name;
        bool dedup;
        uint64_t limit;
        std::vector<State> expected;
        std::vector<int> results;
    };
    // Three locations are charged 24 bytes: not above a limit of 24, but above 16, where the
    // failure shows on the call after the third result. Without dedup the set stays empty, and 0
    // is not above a limit of 0.
    const LimitCase cases[] = {
        {"three locations fill the budget", true, 24, {A, A, T, A, E}, {1, 2, 3}},
        {"past it the next call fails, and every one after", true, 16, {A, A, T, A, X, X}, {1, 2, 3}},
        {"without dedup nothing is charged", false, 0, {A, A, T, A, E}, {1, 2, 3}},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        OrStage stage(&ws, c.dedup, nullptr, c.limit);
        stage.addChild(scriptedChild(&ws, {R(1, 1), R(2, 2)}));
        stage.addChild(scriptedChild(&ws, {R(3, 3)}));
        EXPECT_EQ(checkAnswers(&stage, &ws, c.expected), c.results);
    }
}

TEST(OrStageTest, StatisticsCloneWithTheirPerChildCounts) {
    OrStats stats;
    stats.dupsTested = 3;
    stats.dupsDropped = 2;
    stats.locsForgotten = 1;
    stats.matchTested = {4, 5};
    std::unique_ptr<SpecificStats> copy = stats.clone();
    // The cast shows that the copy has the derived type, although clone answers a base pointer.
    auto* orCopy = dynamic_cast<OrStats*>(copy.get());
    ASSERT_NE(orCopy, nullptr);
    EXPECT_EQ(orCopy->dupsTested, 3u);
    EXPECT_EQ(orCopy->dupsDropped, 2u);
    EXPECT_EQ(orCopy->locsForgotten, 1u);
    EXPECT_EQ(orCopy->matchTested, (std::vector<size_t>{4, 5}));
}

}  // namespace
}  // namespace telvo
