/*
 * Hands the running of a query to one PlanExecutor and builds explain output from the statistics
 * of its stage tree. Iteration, yielding, state saving and invalidation are forwarded unchanged,
 * so no result position is kept here. The runner itself answers only for the namespace, taken from
 * the query, and for the collection pointer. getInfo goes through explainSolutionRunner, which
 * chooses between explainExecutor's record and the plan summary.
 */
#include "telvo/db/runner/single_solution_runner.h"

#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/plan_executor.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// explainOut must not be null, since the finished record is read back through it to fill in the
// all-plans fields.
Status explainExecutor(PlanExecutor* exec, TypeExplain** explainOut) {
    verify(exec);
    // One set of statistics feeds both explainPlan calls below, so the full and summary records
    // describe the same moment.
    const std::unique_ptr<PlanStageStats> stats = exec->getStats();
    if (!stats)
        return Status(ErrorCode::InternalError, "no stats available to explain plan");

    const Status status = explainPlan(*stats, explainOut, true /* full details */);
    if (!status.isOK())
        return status;

    // The summary is optional: if it can't be made, the full record is still returned with OK,
    // just without that entry. The totals are set either way, so a plan with nscanned 40 and 12
    // scanned objects also reports 40 and 12 for all plans.
    TypeExplain* summary = nullptr;
    if (explainPlan(*stats, &summary, false /* full details */).isOK() && summary)
        (*explainOut)->addToAllPlans(summary);
    (*explainOut)->setNScannedObjectsAllPlans((*explainOut)->getNScannedObjects());
    (*explainOut)->setNScannedAllPlans((*explainOut)->getNScanned());
    return Status::OK();
}

SingleSolutionRunner::SingleSolutionRunner(Collection* collection,
                                           CanonicalQuery* canonicalQuery,
                                           QuerySolution* soln,
                                           PlanStage* root,
                                           WorkingSet* ws)
    : _collection(collection),
      _canonicalQuery(canonicalQuery),
      _solution(soln),
      _exec(std::make_unique<PlanExecutor>(ws, root)) {}

// Defined here because the unique_ptr members need complete types to delete, and the header only
// forward-declares them.
SingleSolutionRunner::~SingleSolutionRunner() = default;

void SingleSolutionRunner::setYieldPolicy(YieldPolicy policy) {
    _exec->setYieldPolicy(policy);
}

Runner::RunnerState SingleSolutionRunner::getNext(BSONObj* objOut, DiskLoc* dlOut) {
    return _exec->getNext(objOut, dlOut);
}

Runner::RunnerState SingleSolutionRunner::getNextFieldValue(StringData field, BSONObj* objOut,
                                                           BSONElement* valueOut) {
    return _exec->getNextFieldValue(field, objOut, valueOut);
}

Runner::RunnerState SingleSolutionRunner::forEachFieldValue(StringData field, BSONObj* objOut,
                                                           FieldValueSink& sink) {
    return _exec->forEachFieldValue(field, objOut, sink);
}

Runner::RunnerState SingleSolutionRunner::forEachObject(BSONObj* objOut, ObjectSink& sink) {
    return _exec->forEachObject(objOut, sink);
}

bool SingleSolutionRunner::givesEachValueOnce(StringData field) {
    return _exec->givesEachValueOnce(field);
}

Runner::RunnerState SingleSolutionRunner::countToEnd(long long* count) {
    return _exec->countToEnd(count);
}

bool SingleSolutionRunner::isEOF() {
    return _exec->isEOF();
}

void SingleSolutionRunner::invalidate(const DiskLoc& dl, InvalidationType type) {
    _exec->invalidate(dl, type);
}

void SingleSolutionRunner::kill() {
    _exec->kill();
    // From here collection() returns null, while ns() still works because the canonical query is
    // kept.
    _collection = nullptr;
}

void SingleSolutionRunner::saveState() {
    _exec->saveState();
}

bool SingleSolutionRunner::restoreState() {
    return _exec->restoreState();
}

const std::string& SingleSolutionRunner::ns() {
    return _canonicalQuery->getParsed().getNs();
}

Collection* SingleSolutionRunner::collection() {
    return _collection;
}

Status SingleSolutionRunner::getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const {
    return explainSolutionRunner(_exec.get(), _solution.get(), explainOut, planInfoOut);
}

Status explainSolutionRunner(PlanExecutor* exec, const QuerySolution* solution, TypeExplain** explainOut,
                             PlanInfo** planInfoOut) {
    // explainOut wins when both outputs are requested, and planInfoOut is then left unwritten.
    if (explainOut)
        return explainExecutor(exec, explainOut);
    if (planInfoOut) {
        if (!solution)
            return Status(ErrorCode::InternalError, "no solution available for plan info");
        getPlanInfo(*solution, planInfoOut);
    }
    // Also reached when neither output was requested, which succeeds without touching the executor
    // or the solution.
    return Status::OK();
}

}  // namespace telvo
