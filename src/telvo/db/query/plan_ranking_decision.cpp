/*
 * Deep-copies a ranking decision by cloning each statistics tree, so the copy shares no tree with
 * the original, and carries scores and candidate order over unchanged.
 */
#include "telvo/db/query/plan_ranking_decision.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

std::unique_ptr<PlanRankingDecision> PlanRankingDecision::clone() const {
    auto copy = std::make_unique<PlanRankingDecision>();
    copy->stats.reserve(stats.size());
    for (const auto& s : stats) {
        invariant(s);
        copy->stats.push_back(s->clone());
    }
    copy->scores = scores;
    copy->candidateOrder = candidateOrder;
    return copy;
}

}  // namespace telvo
