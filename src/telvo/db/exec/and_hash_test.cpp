/*
 * Works the hashed intersection one call at a time over scripted children and checks every answer,
 * the values that come out and the counts left behind. A table of cases covers the plain runs;
 * separate tests cover merged index keys, the memory limit and invalidation between two calls. The
 * exact number of calls matters throughout, because the end of a hashed child takes a call of its
 * own. The working set is declared before the stage in each test, so it outlives the stage that
 * points to it.
 */
#include "telvo/db/exec/and_hash.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "telvo/db/exec/parsed_filter_test_support.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

using namespace stage_answers;

// One row of the table: the children's scripts and what the stage must answer to them, call by
// call. The length of expected is also the number of works the stage must have counted.
struct Case {
    const char* name;
    const char* filter;  // nullptr for none
    std::vector<std::vector<ScriptStep>> children;
    std::vector<State> expected;
    std::vector<int> results;
    // Can be less than the number of T answers: a result without a location is answered T but not
    // counted, and a T passed up from the last child is not counted either.
    uint64_t needTime;
    uint64_t needFetch;
    // The last child has no entry, as it is streamed. An empty first child leaves the list empty,
    // while an empty middle child adds a 0, as in {1, 0}.
    std::vector<size_t> mapAfterChild;
    // The works each child saw, in child order.
    std::vector<int> childWorks;
    // The members left flagged in the working set, here the results without a location.
    size_t flagged;
};

// In the first row, three results and the end of the first child take four calls, hence needTime
// 4. The second child's 33 and 11 then match locations 3 and 1, but 3 and 1 come out, the values
// of the held members. Location 2 is still held at that point; the stage ends because the last
// child has nothing more, and sees this without working it again, so that child's works stay at 2.
const Case kCases[] = {
    {"two children: the last child's order, the first child's members",
     nullptr, {{R(1, 1), R(2, 2), R(3, 3)}, {R(33, 3), R(11, 1)}},
     {T, T, T, T, A, A, E}, {3, 1}, 4, 0, {3}, {4, 2}, 0},
    {"three children: the middle one narrows, a location it repeats is merged once",
     nullptr, {{R(1, 1), R(2, 2), R(3, 3)}, {R(3, 3), R(2, 2), R(2, 2)}, {R(3, 3), R(4, 4), R(2, 2)}},
     {T, T, T, T, T, T, T, T, A, T, A, E}, {3, 2}, 9, 0, {3, 2}, {4, 4, 3}, 0},
    {"an empty middle child ends the stage before the last child is worked",
     nullptr, {{R(1, 1)}, {}, {R(1, 1)}}, {T, T, E, E}, {}, 2, 0, {1, 0}, {2, 1, 0}, 0},
    {"an empty first child ends the stage at once",
     nullptr, {{}, {R(1, 1)}}, {E, E}, {}, 0, 0, {}, {1, 0}, 0},
    {"the last child's second copy of a location is dropped",
     nullptr, {{R(1, 1), R(2, 2)}, {R(1, 1), R(1, 1), R(2, 2)}},
     {T, T, T, A, T, A, E}, {1, 2}, 4, 0, {2}, {3, 3}, 0},
    {"the stage ends once every held location was met, whatever the last child holds",
     nullptr, {{R(1, 1)}, {R(1, 1), R(2, 2)}}, {T, T, A, E}, {1}, 2, 0, {1}, {2, 1}, 0},
    {"a matched member the filter rejects is dropped",
     "{a: {$lt: 10}}", {{R(1, 1), R(20, 2)}, {R(20, 2), R(1, 1)}},
     {T, T, T, T, A, E}, {1}, 4, 0, {2}, {3, 2}, 0},
    {"results without a location are flagged and take no part",
     nullptr, {{R(5), R(1, 1)}, {R(6), R(1, 1)}}, {T, T, T, T, A, E}, {1}, 2, 0, {1}, {3, 2}, 2},
    {"child answers pass up; only the hashing phases count them",
     nullptr, {{{T}, {F}, R(1, 1), {D}, {X}}, {{T}, {F}, R(1, 1), {X}}, {{F}, {T}, {D}, {X}, R(1, 1)}},
     {T, F, T, D, X, T, T, F, T, X, T, F, T, D, X, A, E}, {1}, 6, 2, {1, 1}, {6, 5, 5}, 0},
};

TEST(AndHashStageTest, AnswersAndCounts) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        const OptionalFilter filter(c.filter);
        AndHashStage stage(&ws, filter.get());
        for (const auto& script : c.children)
            stage.addChild(scriptedChild(&ws, script));
        // Holds even for the row whose first child is empty: the stage learns of a hashed child's
        // end only by working it.
        EXPECT_FALSE(stage.isEOF());

        EXPECT_EQ(checkAnswers(&stage, &ws, c.expected), c.results);
        EXPECT_TRUE(stage.isEOF());
        EXPECT_EQ(ws.getFlagged().size(), c.flagged);

        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        checkFinishedStats(*stats, STAGE_AND_HASH, c.expected.size(), c.results.size(),
                           c.needTime, c.needFetch, c.children.size());
        // A child the stage had no need to work must show 0, as the last one does after an empty
        // middle child.
        for (size_t i = 0; i < stats->children.size(); ++i)
            EXPECT_EQ(stats->children[i]->common.works, static_cast<uint64_t>(c.childWorks[i]))
                << "child " << i;
        auto* specific = dynamic_cast<AndHashStats*>(stats->specific.get());
        ASSERT_NE(specific, nullptr);
        EXPECT_EQ(specific->mapAfterChild, c.mapAfterChild);
        // No row invalidates anything, so results flagged for want of a location must not show up
        // in these two counts.
        EXPECT_EQ(specific->flaggedInProgress, 0u);
        EXPECT_EQ(specific->flaggedButPassed, 0u);
    }
}

// The key for b is offered three times over: the middle child returns location 2 twice, and the
// last child has the same key pattern as the middle one. The result must still carry one key for a
// and one for b, in child order.
TEST(AndHashStageTest, ResultsCarryEveryChildsIndexKeysOnce) {
    WorkingSet ws;
    AndHashStage stage(&ws, nullptr);
    stage.addChild(keyedScriptedChild(&ws, DOC("a" << 1), {R(1, 1), R(2, 2)}));
    stage.addChild(keyedScriptedChild(&ws, DOC("b" << 1), {R(2, 2), R(2, 2), R(1, 1)}));
    stage.addChild(keyedScriptedChild(&ws, DOC("b" << 1), {R(1, 1)}));

    WorkingSetID id = WorkingSet::INVALID_ID;
    State state = T;
    // The first child takes three calls and the middle one four, so the eighth call brings the
    // result. The bound of 20 only keeps a stage that goes on answering T from hanging the test.
    for (int i = 0; i < 20 && state == T; ++i)
        state = stage.work(&id);
    ASSERT_EQ(state, A);
    const WorkingSetMember* member = ws.get(id);
    EXPECT_EQ(member->loc, DiskLoc(0, 1));
    ASSERT_EQ(member->keyData.size(), 2u);
    EXPECT_TRUE(member->keyData[0].indexKeyPattern.equal(DOC("a" << 1)));
    EXPECT_TRUE(member->keyData[1].indexKeyPattern.equal(DOC("b" << 1)));
}

TEST(AndHashStageTest, HeldMembersPastTheMemoryLimitFailTheStage) {
    // A held member {a: n} is charged its 12 bytes plus 8, and 11 more for
    // each index key {"": n} it carries.
    struct LimitCase {
        const char* name;
        uint64_t limit;
        bool keyed;
        std::vector<State> expected;
        std::vector<int> results;
    };
    // Unkeyed, three members cost 3 * 20 = 60, which a limit of 60 still allows. With 59, the call
    // that takes in the third member answers T, and the next one fails. Keyed, the first child's
    // member costs 20 + 11 = 31, already above 30, and the key merged from the middle child brings
    // it to 42.
    const LimitCase cases[] = {
        {"three members fill the budget", 60, false, {T, T, T, T, A, A, E}, {1, 2}},
        {"one byte less fails on the next call, and for good", 59, false, {T, T, T, X, X, X}, {}},
        {"a key merged from a middle child fills the budget", 42, true, {T, T, T, T, A, E}, {1}},
        {"a key merged from a middle child is charged", 41, true, {T, T, T, X, X}, {}},
        {"the first child's keys are charged", 30, true, {T, X}, {}},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        AndHashStage stage(&ws, nullptr, c.limit);
        if (c.keyed) {
            stage.addChild(keyedScriptedChild(&ws, DOC("a" << 1), {R(1, 1)}));
            stage.addChild(keyedScriptedChild(&ws, DOC("b" << 1), {R(1, 1)}));
            // The third child makes the second a middle child, which is hashed and whose merged
            // key is therefore charged. It repeats the key pattern for b.
            stage.addChild(keyedScriptedChild(&ws, DOC("b" << 1), {R(1, 1)}));
        } else {
            stage.addChild(scriptedChild(&ws, {R(1, 1), R(2, 2), R(3, 3)}));
            // Location 3 stays held to the end, so the final E comes from the end of this child
            // and not from an empty table.
            stage.addChild(scriptedChild(&ws, {R(1, 1), R(2, 2)}));
        }
        EXPECT_EQ(checkAnswers(&stage, &ws, c.expected), c.results);
    }
    EXPECT_EQ(kMaxStageMemoryUsageBytes, 33554432u);
}

TEST(AndHashStageTest, YieldsAndInvalidationsReachEveryChild) {
    WorkingSet ws;
    AndHashStage stage(&ws, nullptr);
    stage.addChild(scriptedChild(&ws, {R(1, 1)}));
    stage.addChild(scriptedChild(&ws, {R(1, 1)}));
    checkYieldAndInvalidationReachChildren(&stage);
}

// These cases need real records, because the children are filled with documents read through their
// locations.
class AndHashInvalidationTest : public unittest::StageCollectionTest {};

TEST_F(AndHashInvalidationTest, AHeldRecordIsFlaggedAndLeavesTheIntersection) {
    const std::vector<DiskLoc> locs = insert({DOC("_id" << 1 << "a" << 1), DOC("_id" << 2 << "a" << 2)});
    struct InvalidationCase {
        const char* name;
        // Answers before the invalidation of the first record, and after.
        std::vector<State> before;
        std::vector<State> after;
        std::vector<int> results;
        size_t flaggedInProgress;
        size_t flaggedButPassed;
    };
    const InvalidationCase cases[] = {
        {"while a middle child is hashed", {T, T, T, T}, {T, T, A, E}, {2}, 1, 0},
        {"after it passed every hashed child", {T, T, T, T, T, T, A}, {E}, {2}, 0, 1},
    };
    for (const InvalidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        AndHashStage stage(&ws, nullptr);
        // The last child returns the second record first. That way the first record is still held
        // after the seventh call, when the second case invalidates it.
        for (const std::vector<DiskLoc>& order :
             {locs, locs, std::vector<DiskLoc>{locs[1], locs[0]}}) {
            auto* child = new QueuedDataStage(&ws);
            for (const DiskLoc& loc : order)
                child->pushBack(loc, loc.obj());
            stage.addChild(child);
        }
        // Four calls read the first child to its end and take the first record from the middle
        // child. Seven calls finish both hashed children and return the second record.
        std::vector<int> results = checkAnswers(&stage, &ws, c.before);
        stage.invalidate(locs[0], INVALIDATION_MUTATION);

        ASSERT_EQ(ws.getFlagged().size(), 1u);
        const WorkingSetMember* flagged = ws.get(*ws.getFlagged().begin());
        EXPECT_EQ(flagged->state, WorkingSetMember::OWNED_OBJ);
        EXPECT_TRUE(flagged->loc.isNull());
        // The document must still be readable from the flagged member, though its location is
        // gone.
        EXPECT_EQ(flagged->obj.getField("a").numberInt(), 1);

        std::vector<int> after = checkAnswers(&stage, &ws, c.after);
        results.insert(results.end(), after.begin(), after.end());
        EXPECT_EQ(results, c.results);

        // At its end the stage only counts an invalidation.
        stage.invalidate(locs[1], INVALIDATION_DELETION);
        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        EXPECT_EQ(stats->common.invalidates, 2u);
        for (const auto& child : stats->children)
            EXPECT_EQ(child->common.invalidates, 1u);
        auto* specific = static_cast<AndHashStats*>(stats->specific.get());
        EXPECT_EQ(specific->flaggedInProgress, c.flaggedInProgress);
        EXPECT_EQ(specific->flaggedButPassed, c.flaggedButPassed);
    }
}

// Each field gets its own value, so a field left out or swapped in the copy would show.
TEST(AndHashStatsTest, CloneCopiesEveryField) {
    AndHashStats stats;
    stats.flaggedButPassed = 1;
    stats.flaggedInProgress = 2;
    stats.mapAfterChild = {3, 4};
    std::unique_ptr<SpecificStats> copy = stats.clone();
    auto* andCopy = dynamic_cast<AndHashStats*>(copy.get());
    ASSERT_NE(andCopy, nullptr);
    EXPECT_EQ(andCopy->flaggedButPassed, 1u);
    EXPECT_EQ(andCopy->flaggedInProgress, 2u);
    EXPECT_EQ(andCopy->mapAfterChild, (std::vector<size_t>{3, 4}));
}

}  // namespace
}  // namespace telvo
