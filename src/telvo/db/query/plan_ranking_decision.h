// PlanRankingDecision: the outcome of ranking the candidate plans of one
// query, as the plan cache keeps it with the winning plan. The decision owns
// its statistics trees; it holds no stage and no working set.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "telvo/db/query/plan_stats.h"

namespace telvo {

// The k-th elements of the three lists describe the k-th best candidate;
// scores do not increase along the lists, and among equal scores the
// candidate indices ascend.
struct PlanRankingDecision {
    // A deep copy owned by the caller; a null stats tree is the invariant
    // failure "s".
    std::unique_ptr<PlanRankingDecision> clone() const;

    std::vector<std::unique_ptr<PlanStageStats>> stats;
    std::vector<double> scores;
    // The index in the ranked candidates of each plan, best first.
    std::vector<uint64_t> candidateOrder;
};

}  // namespace telvo
