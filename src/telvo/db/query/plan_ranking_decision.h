// PlanRankingDecision: the outcome of ranking the candidate plans of one
// query, as the plan cache keeps it with the winning plan. The decision
// shares its statistics trees with the race that made them, which explains
// its losers from the same trees; nobody changes a tree once it is ranked.
// It holds no stage and no working set.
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

    std::vector<std::shared_ptr<PlanStageStats>> stats;
    std::vector<double> scores;
    // The index in the ranked candidates of each plan, best first.
    std::vector<uint64_t> candidateOrder;
};

}  // namespace telvo
