#include "telvo/db/exec/keep_mutations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

using namespace stage_answers;

// Flags a new owned member {a: a}, as an invalidation would.
WorkingSetID flagMember(WorkingSet* ws, int a) {
    WorkingSetID id = ws->allocate();
    ws->get(id)->obj = DOC("a" << a);
    ws->get(id)->state = WorkingSetMember::OWNED_OBJ;
    ws->flagForReview(id);
    return id;
}

// Works stage until IS_EOF (at most limit times); the "a" of each result, in
// order, and the other answers by kind.
struct Answers {
    std::vector<int> results;
    std::vector<State> others;
};
Answers runToEnd(PlanStage* stage, WorkingSet* ws, int limit = 20) {
    Answers run;
    for (int i = 0; i < limit; ++i) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        State state = stage->work(&id);
        if (state == A)
            run.results.push_back(ws->get(id)->obj.getField("a").numberInt());
        else
            run.others.push_back(state);
        if (state == E)
            break;
    }
    return run;
}

struct KeepMutationsCase {
    const char* name;
    const char* filter;  // nullptr for none
    std::vector<ScriptStep> child;
    std::vector<int> flagged;
    // The results of the flagged members come after the child's, in the
    // order of the flagged set; the test sorts them.
    std::vector<int> childResults;
    std::vector<int> flaggedResults;
    std::vector<State> others;  // the other answers, in order
    uint64_t needTime;
    uint64_t needFetch;
};

const KeepMutationsCase kKeepMutationsCases[] = {
    {"nothing flagged: the child's results pass through",
     "{a: {$lt: 10}}", {R(1), R(20)}, {}, {1, 20}, {}, {E}, 0, 0},
    {"a flagged member that no longer matches is freed",
     "{a: {$lt: 10}}", {R(1)}, {5, 20}, {1}, {5}, {T, E}, 1, 0},
    {"without a filter every flagged member follows",
     nullptr, {R(1)}, {5, 20}, {1}, {5, 20}, {E}, 0, 0},
    {"the child's NEED_TIME and NEED_FETCH pass up",
     nullptr, {{T}, {F}, R(1)}, {}, {1}, {}, {T, F, E}, 1, 1},
};

TEST(KeepMutationsStageTest, AnswersAndCounts) {
    for (const KeepMutationsCase& c : kKeepMutationsCases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        const OptionalFilter filter(c.filter);
        for (int a : c.flagged)
            flagMember(&ws, a);
        KeepMutationsStage stage(filter.get(), &ws,
                                 scriptedChild(&ws, c.child));

        Answers run = runToEnd(&stage, &ws);
        ASSERT_GE(run.results.size(), c.childResults.size());
        std::vector<int> fromChild(run.results.begin(),
                                   run.results.begin() + c.childResults.size());
        std::vector<int> fromFlagged(run.results.begin() + c.childResults.size(),
                                     run.results.end());
        std::sort(fromFlagged.begin(), fromFlagged.end());
        EXPECT_EQ(fromChild, c.childResults);
        EXPECT_EQ(fromFlagged, c.flaggedResults);
        // A NEED_TIME of a dropped member may come before or after a result.
        EXPECT_EQ(run.others, c.others);
        EXPECT_TRUE(stage.isEOF());
        EXPECT_EQ(stage.work(nullptr), E);

        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        checkFinishedStats(*stats, STAGE_KEEP_MUTATIONS, run.results.size() + run.others.size() + 1,
                           run.results.size(), c.needTime, c.needFetch, 1);
        EXPECT_EQ(stats->specific, nullptr);
        // Handed-out members stay flagged; dropped ones are freed.
        EXPECT_EQ(ws.getFlagged().size(), c.flaggedResults.size());
    }
}

TEST(KeepMutationsStageTest, ADeadChildIsPassedUpAndTheFlaggedSetIsNotRead) {
    for (State failure : {D, X}) {
        WorkingSet ws;
        flagMember(&ws, 5);
        KeepMutationsStage stage(nullptr, &ws, scriptedChild(&ws, {{failure}}));
        WorkingSetID id = WorkingSet::INVALID_ID;
        EXPECT_EQ(stage.work(&id), failure);
        EXPECT_FALSE(stage.isEOF());
        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        EXPECT_EQ(stats->common.advanced, 0u);
        EXPECT_EQ(stats->common.needTime, 0u);
    }
}

TEST(KeepMutationsStageTest, AFlaggedIdFreedBeforeItsTurnIsSkipped) {
    WorkingSet ws;
    WorkingSetID first = flagMember(&ws, 5);
    WorkingSetID second = flagMember(&ws, 6);
    KeepMutationsStage stage(nullptr, &ws, scriptedChild(&ws, {}));
    WorkingSetID id = WorkingSet::INVALID_ID;
    ASSERT_EQ(stage.work(&id), A);
    // The other id is freed and handed out again, unflagged, meanwhile.
    WorkingSetID other = id == first ? second : first;
    ws.free(other);
    EXPECT_EQ(ws.allocate(), other);
    EXPECT_EQ(stage.work(&id), E);
    EXPECT_TRUE(stage.isEOF());
}

TEST(KeepMutationsStageTest, YieldsAndInvalidationsReachTheChild) {
    WorkingSet ws;
    KeepMutationsStage stage(nullptr, &ws, scriptedChild(&ws, {}));
    checkYieldAndInvalidationReachChildren(&stage);
}

}  // namespace
}  // namespace telvo
