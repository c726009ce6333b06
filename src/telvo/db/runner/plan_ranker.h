// PlanRanker: scores the candidate plans that the multi-plan runner raced
// from their trial statistics and orders them, best first, into a
// PlanRankingDecision. The same score rates complete runs of a cached plan.
//
// The ranker keeps no state; its operations work on data the calling thread
// owns and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "telvo/db/query/plan_ranking_decision.h"
#include "telvo/db/query/plan_stats.h"

namespace telvo {

class PlanStage;
class QuerySolution;
class WorkingSet;

// One plan raced by the multi-plan runner. Nothing here is owned: the runner
// keeps the solution, the stage tree and its working set alive.
struct CandidatePlan {
    CandidatePlan(QuerySolution* s, PlanStage* r, WorkingSet* w) : solution(s), root(r), ws(w) {}

    QuerySolution* solution;
    PlanStage* root;
    WorkingSet* ws;
};

class PlanRanker {
public:
    // Scores every candidate from the stats tree of its root stage, refills
    // why with all of them best first (dropping what it held) and answers
    // the index of the best candidate; ties go to the earlier candidate.
    // Empty candidates and a null why are invariant failures.
    static uint64_t rankCandidates(const std::vector<CandidatePlan*>& candidates,
                                   PlanRankingDecision* why);

    // The score of one stats tree, between 1.999 and 3.0: 1 plus the root's
    // advanced per work plus 1, less 0.001 when the tree both fetches and
    // projects. A root that was never worked counts as having produced
    // nothing, so the score is never NaN.
    static double scoreStatsTree(const PlanStageStats& stats);
};

// Whether the tree holds a node of the given type, searched depth first.
bool containsStageType(StageType type, const PlanStageStats& stats);

}  // namespace telvo
