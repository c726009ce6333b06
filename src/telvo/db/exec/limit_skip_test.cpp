/*
 * Runs LimitStage and SkipStage over a scripted QueuedDataStage and compares each answer, the
 * results and the counters with a table. Both stages share one table and one loop, since they
 * differ only in which results they let through. Two further tests cover what the table does not:
 * that skipped members go back to the working set, and that yields and invalidations reach the
 * child.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "telvo/db/exec/limit.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/skip.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

using namespace stage_answers;

enum LimitSkipKind { LIMIT, SKIP };

struct LimitSkipCase {
    const char* name;
    LimitSkipKind kind;
    // The limit or the number to skip, by kind; it may be zero or negative.
    int count;
    // The child's script: ADVANCED answers carry {n: <position>}, NEED_FETCH
    // answers a member too; every other state carries none.
    std::vector<State> script;
    // The stage's answers, one per work, until the script's end and beyond.
    std::vector<State> expected;
    // The n of each result, in order.
    std::vector<int> results;
    // The child is not worked once it reports isEOF.
    int childWorks;
    CommonStats counted;  // works, advanced, needTime and needFetch are checked
};

// Lets a table row give the four checked counters in one expression: counts(6, 2, 2, 0) is six
// works, two advanced, two needTime and no needFetch.
CommonStats counts(uint64_t works, uint64_t advanced, uint64_t needTime, uint64_t needFetch) {
    CommonStats stats;
    stats.works = works;
    stats.advanced = advanced;
    stats.needTime = needTime;
    stats.needFetch = needFetch;
    return stats;
}

// In the row "limit 2 of 5", the results sit at script positions 0, 3, 5, 6 and 7. The fourth work
// passes on n 3 and uses up the limit, so the last two works answer IS_EOF and the child stays at
// 4 works while the stage counts 6.
const LimitSkipCase kLimitSkipCases[] = {
    {"limit 0 never works the child", LIMIT, 0, {A, A}, {E, E}, {}, 0, counts(2, 0, 0, 0)},
    {"limit 2 of 5 with NEED_TIME between",
     LIMIT, 2, {A, T, T, A, T, A, A, A}, {A, T, T, A, E, E}, {0, 3}, 4, counts(6, 2, 2, 0)},
    {"limit above the results ends with the child",
     LIMIT, 5, {A, A}, {A, A, E}, {0, 1}, 2, counts(3, 2, 0, 0)},
    {"a negative limit passes everything",
     LIMIT, -1, {A, A, A}, {A, A, A, E}, {0, 1, 2}, 3, counts(4, 3, 0, 0)},
    {"limit passes NEED_FETCH up and counts it",
     LIMIT, 1, {F, A, A}, {F, A, E}, {1}, 2, counts(3, 1, 0, 1)},
    {"limit passes DEAD up uncounted", LIMIT, 3, {D}, {D, E}, {}, 1, counts(2, 0, 0, 0)},
    {"skip 2 of 3", SKIP, 2, {A, A, A}, {T, T, A, E}, {2}, 3, counts(4, 1, 2, 0)},
    {"skip 0 drops nothing", SKIP, 0, {A, A}, {A, A, E}, {0, 1}, 2, counts(3, 2, 0, 0)},
    {"a negative skip drops nothing", SKIP, -3, {A}, {A, E}, {0}, 1, counts(2, 1, 0, 0)},
    {"skip does not count NEED_FETCH as skipped",
     SKIP, 1, {F, A, A}, {F, T, A, E}, {2}, 3, counts(4, 1, 1, 1)},
    {"skip passes FAILURE up uncounted", SKIP, 1, {X}, {X, E}, {}, 1, counts(2, 0, 0, 0)},
};

TEST(LimitSkipTest, AnswersAndCounts) {
    for (const LimitSkipCase& c : kLimitSkipCases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        // The stage built below owns the child; this raw pointer is kept to read worksCalled and
        // is valid only as long as that stage lives.
        auto* child = new QueuedDataStage(&ws);
        // The position counts every script entry, not just the results, so n also tells which
        // answers came before a result.
        for (size_t i = 0; i < c.script.size(); ++i) {
            if (c.script[i] == A || c.script[i] == F)
                child->pushBack(DOC("n" << static_cast<int>(i)), WorkingSetMember::OWNED_OBJ,
                                c.script[i]);
            else
                child->pushBack(c.script[i]);
        }
        // Declared after ws, so the stage and its child are destroyed while the working set still
        // exists.
        std::unique_ptr<PlanStage> stage;
        if (c.kind == LIMIT)
            stage = std::make_unique<LimitStage>(c.count, &ws, child);
        else
            stage = std::make_unique<SkipStage>(c.count, &ws, child);

        std::vector<int> results;
        // The number of works comes from the expected answers, so a row can go on past the end and
        // check that IS_EOF repeats.
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // A marker id that the few members of a script do not reach, which makes a write to
            // the out parameter visible.
            const WorkingSetID untouched = 12345;
            WorkingSetID id = untouched;
            State state = stage->work(&id);
            ASSERT_EQ(state, c.expected[i]) << "answer " << i;
            if (state == A || state == F) {
                ASSERT_NE(id, untouched);
                if (state == A)
                    results.push_back(ws.get(id)->obj.getField("n").numberInt());
            } else {
                // Answers that carry no member must leave the caller's id alone.
                EXPECT_EQ(id, untouched) << "answer " << i;
            }
        }
        EXPECT_EQ(results, c.results);
        // Shows that the stage stops at its own end instead of asking the child once more.
        EXPECT_EQ(child->worksCalled(), c.childWorks);

        std::unique_ptr<PlanStageStats> stats = stage->getStats();
        EXPECT_EQ(stats->stageType, c.kind == LIMIT ? STAGE_LIMIT : STAGE_SKIP);
        EXPECT_EQ(stats->specific, nullptr);
        ASSERT_EQ(stats->children.size(), 1u);
        EXPECT_EQ(stats->children[0]->common.works, static_cast<uint64_t>(c.childWorks));
        EXPECT_EQ(stats->common.works, c.counted.works);
        EXPECT_EQ(stats->common.advanced, c.counted.advanced);
        EXPECT_EQ(stats->common.needTime, c.counted.needTime);
        EXPECT_EQ(stats->common.needFetch, c.counted.needFetch);
    }
}

TEST(LimitSkipTest, SkippedMembersAreFreedAtOnce) {
    WorkingSet ws;
    auto* child = new QueuedDataStage(&ws);
    for (int i = 0; i < 4; ++i)
        child->pushBack(DOC("n" << i));
    // Skips all but the last of the four documents, so each of the first three works drops one
    // member and answers NEED_TIME.
    SkipStage skip(3, &ws, child);
    WorkingSetID id = WorkingSet::INVALID_ID;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(skip.work(&id), PlanStage::NEED_TIME);
    ASSERT_EQ(skip.work(&id), PlanStage::ADVANCED);
    // Every dropped member went back to the pool, so the table never grew.
    EXPECT_EQ(id, 0u);
    // The fourth document, n 3, now sits in the slot with id 0.
    EXPECT_EQ(ws.get(id)->obj.getField("n").numberInt(), 3);
}

TEST(LimitSkipTest, YieldsAndInvalidationsReachTheChild) {
    for (LimitSkipKind kind : {LIMIT, SKIP}) {
        WorkingSet ws;
        auto* child = new QueuedDataStage(&ws);
        std::unique_ptr<PlanStage> stage;
        // A limit of 0 is at its end from the start, yet it must still forward yields and
        // invalidations.
        if (kind == LIMIT)
            stage = std::make_unique<LimitStage>(0, &ws, child);
        else
            stage = std::make_unique<SkipStage>(1, &ws, child);
        stage->prepareToYield();
        // One call for each invalidation type, hence the two invalidates expected below.
        stage->invalidate(DiskLoc(0, 64), INVALIDATION_DELETION);
        stage->invalidate(DiskLoc(0, 64), INVALIDATION_MUTATION);
        stage->recoverFromYield();

        std::unique_ptr<PlanStageStats> stats = stage->getStats();
        // The stage and its child must show the same counts, which proves that each call was both
        // counted and forwarded.
        for (const PlanStageStats* node : {stats.get(), stats->children[0].get()}) {
            EXPECT_EQ(node->common.yields, 1u) << kind;
            EXPECT_EQ(node->common.unyields, 1u) << kind;
            EXPECT_EQ(node->common.invalidates, 2u) << kind;
            EXPECT_EQ(node->common.works, 0u) << kind;
        }
        // The child's queue is empty, so either stage is at its end before any work.
        EXPECT_TRUE(stats->common.isEOF) << kind;
    }
}

}  // namespace
}  // namespace telvo
