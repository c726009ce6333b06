/*
 * Checks that cloning a statistics tree gives an independent deep copy and that a null child ends
 * the process.
 */
#include "telvo/db/query/plan_stats.h"

#include <gtest/gtest.h>

#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

// Its clone keeps the class, so the test can cast the copied statistics back and read the counter.
struct CountingStats : public SpecificStats {
    explicit CountingStats(int k) : keysExamined(k) {}
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<CountingStats>(keysExamined);
    }
    int keysExamined;
};

std::unique_ptr<PlanStageStats> node(StageType type, uint64_t works, uint64_t advanced) {
    CommonStats common;
    common.works = works;
    common.advanced = advanced;
    // Derived from works, rounding down: 10 works give the 5 yields expected below.
    common.yields = works / 2;
    common.isEOF = true;
    return std::make_unique<PlanStageStats>(common, type);
}

TEST(PlanStageStatsTest, CloneCopiesTheWholeTreeIndependently) {
    auto root = node(STAGE_FETCH, 10, 4);
    root->children.push_back(node(STAGE_IXSCAN, 9, 4));
    root->children[0]->specific = std::make_unique<CountingStats>(7);
    root->children.push_back(node(STAGE_COLLSCAN, 3, 0));

    std::unique_ptr<PlanStageStats> copy = root->clone();
    // Changes the original only after cloning: anything shared would show up in the copy as 99 or
    // as a missing second child.
    root->children[0]->common.works = 99;
    static_cast<CountingStats*>(root->children[0]->specific.get())->keysExamined = 99;
    root->children.pop_back();

    EXPECT_EQ(copy->stageType, STAGE_FETCH);
    EXPECT_EQ(copy->common.works, 10u);
    EXPECT_EQ(copy->common.advanced, 4u);
    EXPECT_EQ(copy->common.yields, 5u);
    EXPECT_TRUE(copy->common.isEOF);
    EXPECT_EQ(copy->specific, nullptr);
    ASSERT_EQ(copy->children.size(), 2u);
    EXPECT_EQ(copy->children[0]->stageType, STAGE_IXSCAN);
    EXPECT_EQ(copy->children[0]->common.works, 9u);
    auto* specific = dynamic_cast<CountingStats*>(copy->children[0]->specific.get());
    ASSERT_NE(specific, nullptr);
    EXPECT_EQ(specific->keysExamined, 7);
    EXPECT_EQ(copy->children[1]->stageType, STAGE_COLLSCAN);
}

TEST(PlanStageStatsDeathTest, CloningANullChildIsAnInvariantFailure) {
    // EXPECT_DEATH matches against stderr, so the failure message has to be logged there.
    unittest::LogToStderr toStderr;
    auto root = node(STAGE_OR, 1, 0);
    root->children.push_back(node(STAGE_IXSCAN, 1, 0));
    // The valid child before it lets the clone loop pass index 0 and fail at index 1.
    root->children.push_back(nullptr);
    EXPECT_DEATH(root->clone(), "Invariant failure children\\[i\\]");
}

}  // namespace
}  // namespace telvo
