/*
 * Tears down and deep-copies statistics trees. Both recurse through the children, so stack use
 * grows with the depth of the tree; missing specific statistics stay null in the copy.
 */
#include "telvo/db/query/plan_stats.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

PlanStageStats::~PlanStageStats() {
    children.clear();
    specific.reset();
}

std::unique_ptr<PlanStageStats> PlanStageStats::clone() const {
    auto copy = std::make_unique<PlanStageStats>(common, stageType);
    if (specific)
        copy->specific = specific->clone();
    copy->children.reserve(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
        invariant(children[i]);
        copy->children.push_back(children[i]->clone());
    }
    return copy;
}

}  // namespace telvo
