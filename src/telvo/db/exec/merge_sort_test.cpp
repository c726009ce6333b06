/*
 * Works the merge one call at a time and compares every answer with an expected sequence, so that
 * order, duplicate handling and the timing of each child's work are all pinned down. Scripted
 * children feed the table cases, whose counters are then checked; the remaining tests cover a
 * missing sort value, yields, invalidations and cloned statistics. The invalidation tests stop
 * after two works, when both children have a result waiting, and continue once the notice has been
 * given. Each working set is declared before its stage, which keeps a pointer to it, and so
 * outlives it.
 */
#include "telvo/db/exec/merge_sort.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/catalog_fixture.h"
#include "telvo/unittest/log_to_stderr.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

using namespace stage_answers;

struct MergeSortCase {
    const char* name;
    const char* pattern;
    bool dedup;
    // One script per child, in the order the children are added and therefore first worked.
    std::vector<std::vector<ScriptStep>> children;
    // One entry per call of work, so its size is also the expected number of works.
    std::vector<State> expected;
    std::vector<int> results;
    uint64_t needTime;
    uint64_t needFetch;
    // Results without a location skip the duplicate test, so this stays 0 for them even with dedup
    // on.
    size_t dupsTested;
    size_t dupsDropped;
};

// Two works load the two children, then each of the four results is followed by one work on the
// child it came from, even if that child has ended: 2 + 4 = 6 works without a result, 4 with one
// and 1 for the end, 11 in all.
const std::vector<State> kFourMerged = {T, T, A, T, A, T, A, T, A, T, E};

// In the dedup case the second child's copy of location 2 is admitted during the two loading
// works. The first child's copy, read after 1 is returned, is therefore the one dropped, and that
// child is worked again at once and ends. This gives two works without a result in a row, with 4
// locations tested and 1 dropped.
const MergeSortCase kMergeSortCases[] = {
    {"ascending children merge ascending",
     "{a: 1}", true, {{R(1), R(4)}, {R(2), R(3)}},
     kFourMerged, {1, 2, 3, 4}, 6, 0, 0, 0},
    {"-1 merges descending",
     "{a: -1}", true, {{R(4), R(1)}, {R(3), R(2)}},
     kFourMerged, {4, 3, 2, 1}, 6, 0, 0, 0},
    {"any negative direction merges descending",
     "{a: -2}", true, {{R(4), R(1)}, {R(3), R(2)}},
     kFourMerged, {4, 3, 2, 1}, 6, 0, 0, 0},
    {"a fractional negative direction merges descending",
     "{a: -0.5}", true, {{R(4), R(1)}, {R(3), R(2)}},
     kFourMerged, {4, 3, 2, 1}, 6, 0, 0, 0},
    {"dedup drops a location admitted before",
     "{a: 1}", true, {{R(1, 1), R(2, 2)}, {R(2, 2), R(3, 3)}},
     {T, T, A, T, T, A, T, A, T, E}, {1, 2, 3}, 6, 0, 4, 1},
    {"without dedup both copies merge",
     "{a: 1}", false, {{R(1, 1), R(2, 2)}, {R(2, 2), R(3, 3)}},
     {T, T, A, T, A, T, A, T, A, T, E}, {1, 2, 2, 3}, 6, 0, 0, 0},
    {"equal values from two children are both returned",
     "{a: 1}", true, {{R(5)}, {R(5)}}, {T, T, A, T, A, T, E}, {5, 5}, 4, 0, 0, 0},
    {"child answers pass up and the child stays waiting",
     "{a: 1}", true, {{{T}, {F}, {D}, {X}, R(1)}},
     {T, F, D, X, T, A, T, E}, {1}, 3, 1, 0, 0},
    {"a child that ends at once leaves the queue",
     "{a: 1}", true, {{}, {R(5)}}, {T, T, A, T, E}, {5}, 3, 0, 0, 0},
    {"a merge without children is at its end", "{a: 1}", true, {}, {E}, {}, 0, 0, 0, 0},
};

TEST(MergeSortStageTest, AnswersAndCounts) {
    for (const MergeSortCase& c : kMergeSortCases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        MergeSortStageParams params;
        params.pattern = fromjson(c.pattern);
        params.dedup = c.dedup;
        MergeSortStage stage(params, &ws);
        for (const auto& script : c.children)
            stage.addChild(scriptedChild(&ws, script));

        EXPECT_EQ(checkAnswers(&stage, &ws, c.expected), c.results);
        EXPECT_TRUE(stage.isEOF());

        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        checkFinishedStats(*stats, STAGE_SORT_MERGE, c.expected.size(), c.results.size(),
                           c.needTime, c.needFetch, c.children.size());
        auto* specific = dynamic_cast<MergeSortStats*>(stats->specific.get());
        // Stops here if the node carries another statistics type, since the cast is then null and
        // the lines below read through it.
        ASSERT_NE(specific, nullptr);
        EXPECT_EQ(specific->dupsTested, c.dupsTested);
        EXPECT_EQ(specific->dupsDropped, c.dupsDropped);
        EXPECT_EQ(specific->forcedFetches, 0u);
    }
}

// The members hold a document with "a", but their state says index-only, so the value has to come
// from key data, which they lack.
TEST(MergeSortStageTest, AMemberWithoutTheSortFieldFailsTheCheck) {
    WorkingSet ws;
    MergeSortStageParams params;
    params.pattern = DOC("a" << 1);
    MergeSortStage stage(params, &ws);
    // Index-only members without key data have no value to compare.
    for (int loc : {1, 2}) {
        auto* child = new QueuedDataStage(&ws);
        child->pushBack(DiskLoc(0, loc), DOC("a" << loc), WorkingSetMember::LOC_AND_IDX);
        stage.addChild(child);
    }
    WorkingSetID id = WorkingSet::INVALID_ID;
    // A single waiting result is compared with nothing, so the first work succeeds; the second
    // adds another entry to the queue and forces the first comparison.
    ASSERT_EQ(stage.work(&id), T);
    // The expected text is the source of the checked condition, so renaming a variable in that
    // condition means changing it here too.
    EXPECT_TRUE(unittest::failsVerify([&] { stage.work(&id); },
                                      "lhsMember->getFieldDotted(fn, &lhsElt)"));
}

// No work is made before the yield, so the counts show that yields also reach children that have
// not been started.
TEST(MergeSortStageTest, YieldsReachEveryChild) {
    WorkingSet ws;
    MergeSortStage stage(MergeSortStageParams{DOC("a" << 1), true}, &ws);
    stage.addChild(scriptedChild(&ws, {R(1)}));
    stage.addChild(scriptedChild(&ws, {}));
    stage.prepareToYield();
    stage.recoverFromYield();
    std::unique_ptr<PlanStageStats> stats = stage.getStats();
    for (const PlanStageStats* node :
         {stats.get(), stats->children[0].get(), stats->children[1].get()}) {
        EXPECT_EQ(node->common.yields, 1u);
        EXPECT_EQ(node->common.unyields, 1u);
    }
}

// A fixture of its own name is needed because googletest does not allow TEST and TEST_F to share a
// suite name.
class MergeSortInvalidationTest : public unittest::CatalogTest {};

TEST_F(MergeSortInvalidationTest, AnInvalidatedWaitingResultIsDroppedAtItsTurn) {
    const DiskLoc first = insertDocument(DOC("a" << 1));
    const DiskLoc second = insertDocument(DOC("a" << 2));

    WorkingSet ws;
    MergeSortStage stage(MergeSortStageParams{DOC("a" << 1), true}, &ws);
    auto* left = new QueuedDataStage(&ws);
    left->pushBack(first, first.obj());
    auto* right = new QueuedDataStage(&ws);
    right->pushBack(second, second.obj());
    // The same record again, after its first copy was invalidated.
    right->pushBack(second, second.obj());
    stage.addChild(left);
    stage.addChild(right);

    EXPECT_EQ(checkAnswers(&stage, &ws, {T, T}), std::vector<int>{});
    // The record with 2 is waiting behind 1 at this point, so the notice hits a result inside the
    // merge, not one already returned.
    stage.invalidate(second, INVALIDATION_DELETION);
    EXPECT_EQ(left->invalidatesCalled(), 1);
    EXPECT_EQ(right->invalidatesCalled(), 1);

    // The invalidated result is counted as advanced but dropped; its deleted
    // location is forgotten, so the record's next copy is admitted and, though it may
    // reuse the freed id, it is not taken for flagged.
    EXPECT_EQ(checkAnswers(&stage, &ws, {A, T, T, T, A, T, E}), (std::vector<int>{1, 2}));
    EXPECT_TRUE(ws.getFlagged().empty());

    // This record was returned long ago and the stage has ended: the notice still reaches the
    // children, but forces no further fetch.
    stage.invalidate(first, INVALIDATION_DELETION);
    EXPECT_EQ(left->invalidatesCalled(), 2);

    std::unique_ptr<PlanStageStats> stats = stage.getStats();
    // Two results are returned and the dropped one is counted here as well. The nine works thus
    // split into 3 advanced, 5 needing time and 1 end, although six of them answered without a
    // result.
    EXPECT_EQ(stats->common.advanced, 3u);
    EXPECT_EQ(stats->common.needTime, 5u);
    EXPECT_EQ(stats->common.invalidates, 2u);
    auto* specific = static_cast<MergeSortStats*>(stats->specific.get());
    EXPECT_EQ(specific->forcedFetches, 1u);
    // The first record once and the second twice; the second copy passes because the deletion
    // removed its location from those seen.
    EXPECT_EQ(specific->dupsTested, 3u);
    EXPECT_EQ(specific->dupsDropped, 0u);
}

// Works stage to its end, answering the "a" of every result.
std::vector<int> drainResults(PlanStage* stage, WorkingSet* ws) {
    std::vector<int> results;
    // The bound keeps a stage that never reaches its end from hanging the test.
    for (int i = 0; i < 100; ++i) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        const PlanStage::StageState state = stage->work(&id);
        if (state == PlanStage::IS_EOF)
            break;
        // Other answers are passed over, so callers compare only the results and not how many
        // works they took.
        if (state == PlanStage::ADVANCED)
            results.push_back(ws->get(id)->obj.getField("a").numberInt());
    }
    return results;
}

TEST_F(MergeSortInvalidationTest, OnlyADeletedRecordIsForgottenByTheDuplicateCheck) {
    // A record read from one child comes again from the other after an
    // invalidation: changed in place it is the same record and is dropped,
    // deleted (and its location reused) it is a new one and is returned.
    const DiskLoc loc = insertDocument(DOC("a" << 1));
    // The stored record itself is not touched; only the type of the notice differs between the two
    // rounds.
    for (const InvalidationType type : {INVALIDATION_MUTATION, INVALIDATION_DELETION}) {
        SCOPED_TRACE(type == INVALIDATION_MUTATION ? "mutation" : "deletion");
        WorkingSet ws;
        MergeSortStage stage(MergeSortStageParams{DOC("a" << 1), true}, &ws);
        auto* left = new QueuedDataStage(&ws);
        left->pushBack(loc, loc.obj());
        auto* right = new QueuedDataStage(&ws);
        // Having no location, this result skips the duplicate test, and as the smallest it is
        // returned first, so the right child's copy of the record is read only after the notice.
        right->pushBack(DOC("a" << 0));
        right->pushBack(loc, DOC("a" << 2));
        stage.addChild(left);
        stage.addChild(right);

        EXPECT_EQ(checkAnswers(&stage, &ws, {T, T}), std::vector<int>{});
        stage.invalidate(loc, type);
        // The waiting 1 is missing from both lists, since either notice flags it and it is dropped
        // at its turn. Only the fate of 2, at the same location, differs.
        const std::vector<int> expected =
            type == INVALIDATION_MUTATION ? std::vector<int>{0} : std::vector<int>{0, 2};
        EXPECT_EQ(drainResults(&stage, &ws), expected);
    }
}

// The three counters get different nonzero values, so one that is lost or swapped in the copy
// shows up.
TEST(MergeSortStageTest, StatisticsClone) {
    MergeSortStats stats;
    stats.dupsTested = 3;
    stats.dupsDropped = 2;
    stats.forcedFetches = 1;
    std::unique_ptr<SpecificStats> copy = stats.clone();
    // The copy comes back as the base type; the cast succeeds only if clone kept the derived one.
    auto* mergeCopy = dynamic_cast<MergeSortStats*>(copy.get());
    ASSERT_NE(mergeCopy, nullptr);
    EXPECT_EQ(mergeCopy->dupsTested, 3u);
    EXPECT_EQ(mergeCopy->dupsDropped, 2u);
    EXPECT_EQ(mergeCopy->forcedFetches, 1u);
}

}  // namespace
}  // namespace telvo
