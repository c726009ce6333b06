/*
 * Checks the sorted intersection call by call against scripted children whose locations ascend, as
 * the stage requires. The table fixes the order of answers, whose member is returned and how the
 * counts move; other tests cover merged keys and an invalidated target. A result's value tells
 * which child's member came out, since some children give the same location different values.
 */
#include "telvo/db/exec/and_sorted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

using namespace stage_answers;

// One row: the children's scripts, the answer to each call, and the counts at the end.
struct AndSortedCase {
    const char* name;
    const char* filter;  // nullptr for none
    std::vector<std::vector<ScriptStep>> children;
    std::vector<State> expected;
    std::vector<int> results;
    uint64_t needTime;
    uint64_t needFetch;
    // Has an entry for each child, even for those that were not worked. A target lost because
    // another child ended is not counted.
    std::vector<size_t> failedAnd;
    size_t matchTested;
    // Compared with the working set's flagged members, not with the statistic of the same name,
    // which counts invalidations and must stay 0 here.
    size_t flagged;
};

// In the first row, location 1 from the first child becomes the target, and the second child
// answers with location 3. That makes failedAnd {1, 0} and 30 the new target, so 30 is returned
// once the first child reaches 3. The first child then supplies location 5; the second child's 40
// at location 4 is behind and dropped, its 50 matches, and 5 is returned. The T answers are two
// new targets, one takeover and one skipped result: needTime 4.
const AndSortedCase kAndSortedCases[] = {
    {"a child that passes the target takes it over",
     nullptr, {{R(1, 1), R(3, 3), R(5, 5)}, {R(30, 3), R(40, 4), R(50, 5)}},
     {T, T, A, T, T, A, E}, {30, 5}, 4, 0, {1, 0}, 0, 0},
    {"three children meet on every common location",
     nullptr, {{R(1, 1), R(2, 2), R(4, 4)}, {R(2, 2), R(4, 4)}, {R(1, 1), R(2, 2), R(3, 3), R(4, 4)}},
     {T, T, T, T, A, T, T, T, A, E}, {2, 4}, 7, 0, {1, 0, 0}, 0, 0},
    {"the last of three children takes the target over and waits for the others in order",
     nullptr, {{R(1, 1), R(5, 5)}, {R(1, 1), R(5, 5)}, {R(50, 5)}},
     {T, T, T, T, A, E}, {50}, 4, 0, {1, 0, 0}, 0, 0},
    {"a child's end ends the stage at once",
     nullptr, {{R(1, 1), R(2, 2)}, {R(1, 1)}}, {T, A, T, E, E}, {1}, 2, 0, {0, 0}, 0, 0},
    {"an intersected result the filter rejects is dropped",
     "{a: {$lt: 10}}", {{R(1, 1), R(20, 2)}, {R(1, 1), R(20, 2)}},
     {T, A, T, T, E}, {1}, 3, 0, {0, 0}, 1, 0},
    {"results without a location are flagged and take no part",
     nullptr, {{R(7), R(1, 1)}, {R(8), R(1, 1)}}, {T, T, T, A, E}, {1}, 1, 0, {0, 0}, 0, 2},
    {"child answers pass up; FAILURE ends the stage, DEAD does not",
     nullptr, {{{T}, {F}, R(1, 1), {D}, {X}, R(2, 2)}, {{T}, {F}, {D}, R(1, 1)}},
     {T, F, T, T, F, D, A, D, X, E}, {1}, 3, 2, {0, 0}, 0, 0},
    {"the first work sizes the per-child counts even at an empty first child",
     nullptr, {{}, {R(1, 1)}, {R(1, 1)}}, {E, E}, {}, 0, 0, {0, 0, 0}, 0, 0},
};

TEST(AndSortedStageTest, AnswersAndCounts) {
    for (const AndSortedCase& c : kAndSortedCases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        const OptionalFilter filter(c.filter);
        AndSortedStage stage(&ws, filter.get());
        for (const auto& script : c.children)
            stage.addChild(scriptedChild(&ws, script));
        // Before the first work the counts have no entries. The statistics object is a temporary
        // that lives until the end of this statement, so the pointer into it must not be kept.
        EXPECT_TRUE(static_cast<AndSortedStats*>(stage.getStats()->specific.get())
                        ->failedAnd.empty());

        EXPECT_EQ(checkAnswers(&stage, &ws, c.expected), c.results);
        EXPECT_TRUE(stage.isEOF());
        EXPECT_EQ(ws.getFlagged().size(), c.flagged);

        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        checkFinishedStats(*stats, STAGE_AND_SORTED, c.expected.size(), c.results.size(),
                           c.needTime, c.needFetch, c.children.size());
        auto* specific = dynamic_cast<AndSortedStats*>(stats->specific.get());
        ASSERT_NE(specific, nullptr);
        EXPECT_EQ(specific->failedAnd, c.failedAnd);
        EXPECT_EQ(specific->matchTested, c.matchTested);
        EXPECT_EQ(specific->flagged, 0u);
    }
}

// Two calls are enough: the first makes the first child's result the target, the second merges the
// other child's key into it and returns it. The target's own key therefore comes first.
TEST(AndSortedStageTest, ResultsCarryEveryChildsIndexKeys) {
    WorkingSet ws;
    AndSortedStage stage(&ws, nullptr);
    stage.addChild(keyedScriptedChild(&ws, DOC("a" << 1), {R(1, 1)}));
    stage.addChild(keyedScriptedChild(&ws, DOC("b" << 1), {R(1, 1)}));

    WorkingSetID id = WorkingSet::INVALID_ID;
    ASSERT_EQ(stage.work(&id), T);
    ASSERT_EQ(stage.work(&id), A);
    const WorkingSetMember* member = ws.get(id);
    ASSERT_EQ(member->keyData.size(), 2u);
    EXPECT_TRUE(member->keyData[0].indexKeyPattern.equal(DOC("a" << 1)));
    EXPECT_TRUE(member->keyData[1].indexKeyPattern.equal(DOC("b" << 1)));
}

TEST(AndSortedStageTest, YieldsAndInvalidationsReachEveryChild) {
    WorkingSet ws;
    AndSortedStage stage(&ws, nullptr);
    stage.addChild(scriptedChild(&ws, {R(1, 1)}));
    stage.addChild(scriptedChild(&ws, {R(1, 1)}));
    checkYieldAndInvalidationReachChildren(&stage);
}

// Real records are needed, as the queued documents are read through their locations.
class AndSortedInvalidationTest : public unittest::StageCollectionTest {};

TEST_F(AndSortedInvalidationTest, AnInvalidatedTargetIsFlaggedAndTheSearchStartsAgain) {
    std::vector<DiskLoc> locs = insert({DOC("_id" << 1 << "a" << 1), DOC("_id" << 2 << "a" << 2)});
    // The stage needs ascending input, and the test does not rely on insert giving the locations
    // in that order. The expected values are read after the sort for the same reason, and before
    // the first record is invalidated.
    std::sort(locs.begin(), locs.end());
    const int firstA = locs[0].obj().getField("a").numberInt();
    const int secondA = locs[1].obj().getField("a").numberInt();

    WorkingSet ws;
    AndSortedStage stage(&ws, nullptr);
    // The stage owns the children; these pointers are kept to ask each child for its own count
    // later, while the stage is still alive.
    std::vector<QueuedDataStage*> children;
    for (int i = 0; i < 2; ++i) {
        auto* child = new QueuedDataStage(&ws);
        for (const DiskLoc& loc : locs)
            child->pushBack(loc, loc.obj());
        stage.addChild(child);
        children.push_back(child);
    }

    // One call makes the first record the target, with the second child not yet worked.
    EXPECT_EQ(checkAnswers(&stage, &ws, {T}), std::vector<int>{});
    stage.invalidate(locs[0], INVALIDATION_DELETION);
    ASSERT_EQ(ws.getFlagged().size(), 1u);
    const WorkingSetMember* flagged = ws.get(*ws.getFlagged().begin());
    EXPECT_EQ(flagged->state, WorkingSetMember::OWNED_OBJ);
    EXPECT_TRUE(flagged->loc.isNull());
    EXPECT_EQ(flagged->obj.getField("a").numberInt(), firstA);

    // The second child's copy of the dropped target is passed by the next
    // target from the first child.
    EXPECT_EQ(checkAnswers(&stage, &ws, {T, T, A, E}), std::vector<int>{secondA});

    // At its end the stage only counts an invalidation.
    stage.invalidate(locs[1], INVALIDATION_DELETION);
    // The first invalidation was passed on to both children and the second to neither, while the
    // stage itself counts 2.
    for (QueuedDataStage* child : children)
        EXPECT_EQ(child->invalidatesCalled(), 1);
    std::unique_ptr<PlanStageStats> stats = stage.getStats();
    EXPECT_EQ(stats->common.invalidates, 2u);
    EXPECT_EQ(static_cast<AndSortedStats*>(stats->specific.get())->flagged, 1u);
}

// The values differ from field to field, so a mix-up in the copy would show.
TEST(AndSortedStatsTest, CloneCopiesEveryField) {
    AndSortedStats stats;
    stats.failedAnd = {1, 2};
    stats.flagged = 3;
    stats.matchTested = 4;
    std::unique_ptr<SpecificStats> copy = stats.clone();
    auto* andCopy = dynamic_cast<AndSortedStats*>(copy.get());
    ASSERT_NE(andCopy, nullptr);
    EXPECT_EQ(andCopy->failedAnd, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(andCopy->flagged, 3u);
    EXPECT_EQ(andCopy->matchTested, 4u);
}

}  // namespace
}  // namespace telvo
