/*
 * Runs a ProjectionStage over a QueuedDataStage that replays scripted answers, so no storage is
 * involved. One table-driven test checks the answers and counters for each kind of child answer.
 * The others look at a single result's document, a failing projection, and the forwarding of
 * yields and invalidations. In each test the stage takes ownership of the raw child pointer, and
 * both work on the same WorkingSet.
 */
#include "telvo/db/exec/projection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

using namespace stage_answers;

// The expected answers must use up the child's script, because checkFinishedStats also requires
// isEOF. The "dead" case needs no closing E: its two works already empty the queue.
struct ProjectionCase {
    const char* name;
    std::vector<ScriptStep> child;
    std::vector<State> expected;
    std::vector<int> results;
    uint64_t needFetch;
};

TEST(ProjectionStageTest, ProjectsEachResultAndPassesOtherAnswersUpUncounted) {
    const std::vector<ProjectionCase> cases = {
        {"results with and without locations", {R(1), R(2, 16), R(3, 32)}, {A, A, A, E}, {1, 2, 3}, 0},
        // The child's NEED_TIME is not counted: needTime stays 0.
        {"need time", {{T}, R(4), {T}, {T}}, {T, A, T, T, E}, {4}, 0},
        {"need fetch", {{F, 5}, R(5, 16)}, {F, A, E}, {5}, 1},
        {"dead", {R(6), {D}}, {A, D}, {6}, 0},
        {"failure", {{X}}, {X}, {}, 0},
    };
    for (const ProjectionCase& c : cases) {
        WorkingSet ws;
        ProjectionStage stage(fromjson("{a: 1, _id: 0}"), nullptr, &ws, scriptedChild(&ws, c.child));
        EXPECT_EQ(c.results, checkAnswers(&stage, &ws, c.expected)) << c.name;
        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        // Every work is counted, whatever it answers. "need time" gives works 5 and advanced 1,
        // while its three NEED_TIME answers leave needTime at 0.
        checkFinishedStats(*stats, STAGE_PROJECTION, c.expected.size(), c.results.size(), 0, c.needFetch, 1);
        EXPECT_EQ(nullptr, stats->specific) << c.name;
    }
}

// Works stage once, which must give a result; answers its document after
// checking that it is owned, without location or key data.
BSONObj firstResult(PlanStage* stage, WorkingSet* ws) {
    WorkingSetID id = WorkingSet::INVALID_ID;
    EXPECT_EQ(PlanStage::ADVANCED, stage->work(&id));
    // EXPECT_EQ does not stop the test, so without this return a failed work would look up an
    // invalid id.
    if (id == WorkingSet::INVALID_ID)
        return BSONObj();
    WorkingSetMember* member = ws->get(id);
    EXPECT_EQ(WorkingSetMember::OWNED_OBJ, member->state);
    EXPECT_TRUE(member->loc.isNull());
    EXPECT_TRUE(member->keyData.empty());
    return member->obj;
}

TEST(ProjectionStageTest, AResultBecomesItsProjectedOwnedDocumentWithoutLocation) {
    WorkingSet ws;
    auto* child = new QueuedDataStage(&ws);
    // The member starts as LOC_AND_UNOWNED_OBJ, so the checks in firstResult show that the stage
    // changed its state and cleared its location.
    child->pushBack(DiskLoc(0, 16), fromjson("{_id: 1, a: [1, 2, 3, 4, 5], b: 2}"));
    ProjectionStage stage(fromjson("{a: {$slice: -2}}"), nullptr, &ws, child);
    BSONObj result = firstResult(&stage, &ws);
    EXPECT_TRUE(fromjson("{_id: 1, a: [4, 5], b: 2}").binaryEqual(result)) << result.toString();
}

TEST(ProjectionStageTest, IndexKeyResultsAreProjectedFromTheirKeys) {
    WorkingSet ws;
    auto* child = new QueuedDataStage(&ws);
    // The member has no document, so 7 and 8 can only come from the key, matched to a and b by
    // position in the key pattern.
    child->pushBackKey(DiskLoc(0, 16), fromjson("{a: 1, b: 1}"), fromjson("{'': 7, '': 8}"));
    ProjectionStage stage(fromjson("{b: 1, a: 1, _id: 0}"), nullptr, &ws, child);
    BSONObj result = firstResult(&stage, &ws);
    EXPECT_TRUE(fromjson("{b: 8, a: 7}").binaryEqual(result)) << result.toString();
}

TEST(ProjectionStageTest, AProjectionErrorFailsThePlanAndLogsItsText) {
    WorkingSet ws;
    // The filter has no condition on a, so there is no matched array position for a.$ to use.
    ParsedFilter query("{b: 1}");
    auto* child = new QueuedDataStage(&ws);
    child->pushBack(fromjson("{a: [1, 2], b: 1}"));
    ProjectionStage stage(fromjson("{'a.$': 1}"), query.get(), &ws, child);

    unittest::LogCapture logs;
    // An arbitrary marker, which shows that a failing work leaves the caller's id untouched.
    WorkingSetID id = 12345;
    EXPECT_EQ(PlanStage::FAILURE, stage.work(&id));
    EXPECT_EQ(12345u, id);
    EXPECT_EQ(1, logs.count("Couldn't execute projection, status = BadValue positional operator (a.$) "
                            "requires corresponding field in query specifier"));
    std::unique_ptr<PlanStageStats> stats = stage.getStats();
    EXPECT_EQ(1u, stats->common.works);
    // The child did advance, but a result that cannot be projected is not counted as advanced
    // here.
    EXPECT_EQ(0u, stats->common.advanced);
}

TEST(ProjectionStageTest, YieldsAndInvalidationsReachTheChild) {
    WorkingSet ws;
    ProjectionStage stage(fromjson("{a: 1}"), nullptr, &ws, scriptedChild(&ws, {R(1)}));
    checkYieldAndInvalidationReachChildren(&stage);
}

}  // namespace
}  // namespace telvo
