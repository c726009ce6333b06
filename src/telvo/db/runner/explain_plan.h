// Explain of plan statistics: turns the statistics tree a stage tree reports
// into its document form (every stage with its counters) and into the
// classic explain record (TypeExplain), and a query solution into a one-line
// plan summary (PlanInfo). Runners call these from getInfo; the plan-cache
// listing shows the document form of a cached ranking's statistics.
//
// Stateless: the functions read only their arguments, and what they return
// belongs to the caller.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/query/stage_types.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/foundation/status.h"

namespace telvo {

// The summary of a chosen plan that runners hand out beside or instead of an
// explain record.
class PlanInfo {
public:
    // One line, e.g. "IXSCAN { a: 1 }, IXSCAN { b: 1 }".
    std::string planSummary;
};

// Appends the document form of the tree rooted at stats to bob: "type", the
// common counters, "isEOF" (0 or 1), the stage's own counters and
// "children" (an array, empty for a leaf). Counters below 2^30 are 32-bit
// integers, larger ones 64-bit. bob must not be null (invariant "bob").
void statsToBSON(const PlanStageStats& stats, BSONObjBuilder* bob);

// A new explain record for the tree in *explainOut, owned by the caller.
// fullDetails adds the yields and the document form of the tree. A leaf
// that no cursor describes is InternalError "cannot interpret execution
// plan", and *explainOut is left alone.
Status explainPlan(const PlanStageStats& stats, TypeExplain** explainOut, bool fullDetails);

// explainPlan for a tree holding an AND_HASH or AND_SORTED: the cursor
// "Complex Plan" with the counts of every leaf summed.
Status explainIntersectPlan(const PlanStageStats& stats, TypeExplain** explainOut, bool fullDetails);

// A new PlanInfo in *infoOut (nothing when infoOut is null) whose summary
// names every leaf of the solution, with the key pattern of index leaves,
// joined by ", ".
void getPlanInfo(const QuerySolution& soln, PlanInfo** infoOut);

// Whether any node of the tree is an AND_HASH or AND_SORTED.
bool isIntersectPlan(const PlanStageStats& stats);

// OR and SORT_MERGE, the stages that unite their children's results.
bool isOrStage(StageType stageType);

// Appends the leaves of the tree, depth first, children in order.
void getLeaves(const PlanStageStats& root, std::vector<const PlanStageStats*>* leaves);

// The first node of type type in depth-first pre-order, or null.
const PlanStageStats* findNode(const PlanStageStats* root, StageType type);

// Appends one text per leaf of the solution tree, depth first: the stage
// name, and for index leaves a space and the key pattern's text.
void getLeafStrings(const QuerySolutionNode* node, std::vector<std::string>* leafStrings);

}  // namespace telvo
