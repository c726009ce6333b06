/*
 * Reduces each candidate's execution statistics to one number and sorts the candidates by it.
 * rankCandidates first takes a stats tree from every root, then scores each through
 * scoreStatsTree, which searches the tree with containsStageType, and finally moves the trees into
 * the decision in ranked order. Until that last step a tree's position equals its candidate's
 * index, which is what ties score, solution and tree together.
 */
#include "telvo/db/runner/plan_ranker.h"

#include <algorithm>
#include <utility>

#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

using ScoreAndCandidate = std::pair<double, uint64_t>;

// Strictly greater, so equal scores count as equivalent, as a sort comparator requires, and
// stable_sort leaves them in input order.
bool scoreDescending(const ScoreAndCandidate& lhs, const ScoreAndCandidate& rhs) {
    return lhs.first > rhs.first;
}

}  // namespace

bool containsStageType(StageType type, const PlanStageStats& stats) {
    if (stats.stageType == type)
        return true;
    // A null child is skipped, not dereferenced.
    for (const auto& child : stats.children) {
        if (child && containsStageType(type, *child))
            return true;
    }
    return false;
}

double PlanRanker::scoreStatsTree(const PlanStageStats& stats) {
    // A root that was never worked has produced nothing; dividing would put
    // NaN into the score, and NaN compares false with every score, which
    // breaks the ordering the ranking sorts by.
    double productivity = 0;
    if (stats.common.works != 0) {
        productivity =
            static_cast<double>(stats.common.advanced) / static_cast<double>(stats.common.works);
    }

    const double baseScore = 1;

    // A projection over fetched documents loses a little to an otherwise
    // equal plan that answers it from the index.
    double noFetchBonus = 1;
    // The two stages may sit anywhere in the tree, even in separate branches. With 4 advanced in 4
    // works the sum is 1 + 1 + 0.999 = 2.999, so the deduction only outweighs productivity gaps
    // below 0.001.
    if (containsStageType(STAGE_PROJECTION, stats) && containsStageType(STAGE_FETCH, stats))
        noFetchBonus = 1 - 0.001;

    const double score = productivity + baseScore + noFetchBonus;

    if (verboseQueryLogging()) {
        log() << "score (" << score << ") = baseScore (" << baseScore << ")"
              << " + productivity(" << productivity << ")"
              << " + noFetchBonus(" << noFetchBonus << ")";
    }
    return score;
}

uint64_t PlanRanker::rankCandidates(const std::vector<CandidatePlan*>& candidates,
                                    PlanRankingDecision* why) {
    invariant(!candidates.empty());
    invariant(why);

    std::vector<std::unique_ptr<PlanStageStats>> statTrees;
    statTrees.reserve(candidates.size());
    for (CandidatePlan* candidate : candidates)
        statTrees.push_back(candidate->root->getStats());

    std::vector<ScoreAndCandidate> scoresAndCandidates;
    scoresAndCandidates.reserve(candidates.size());
    for (uint64_t i = 0; i < statTrees.size(); ++i) {
        if (verboseQueryLogging())
            log() << "scoring plan " << i << ":\n" << candidates[i]->solution->toString();
        const double score = scoreStatsTree(*statTrees[i]);
        if (verboseQueryLogging())
            log() << "score = " << score;
        // The index travels with the score because sorting loses the original position.
        scoresAndCandidates.emplace_back(score, i);
    }

    std::stable_sort(scoresAndCandidates.begin(), scoresAndCandidates.end(), scoreDescending);

    why->stats.clear();
    why->scores.clear();
    why->candidateOrder.clear();
    why->stats.reserve(scoresAndCandidates.size());
    why->scores.reserve(scoresAndCandidates.size());
    why->candidateOrder.reserve(scoresAndCandidates.size());
    // Entry k of the three vectors describes the same candidate. Each index occurs once, so no
    // tree is moved from twice.
    for (const auto& [score, candidateIndex] : scoresAndCandidates) {
        why->stats.push_back(std::move(statTrees[candidateIndex]));
        why->scores.push_back(score);
        why->candidateOrder.push_back(candidateIndex);
    }
    return scoresAndCandidates[0].second;
}

}  // namespace telvo
