#include "telvo/db/runner/cached_plan_runner.h"

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/collection_planning_state.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/plan_stats.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/query_solution.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/plan_executor.h"
#include "telvo/db/runner/plan_ranker.h"
#include "telvo/db/runner/single_solution_runner.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

CachedPlanRunner::CachedPlanRunner(Collection* collection,
                                   CanonicalQuery* canonicalQuery,
                                   QuerySolution* solution,
                                   PlanStage* root,
                                   WorkingSet* ws)
    : _collection(collection),
      _canonicalQuery(canonicalQuery),
      _solution(solution),
      _exec(std::make_unique<PlanExecutor>(ws, root)) {}

CachedPlanRunner::~CachedPlanRunner() {
    if (!_updatedCache)
        updateCache();
}

void CachedPlanRunner::setBackupPlan(QuerySolution* solution, PlanStage* root, WorkingSet* ws) {
    _backupPlan = std::make_unique<PlanExecutor>(ws, root);
    _backupSolution.reset(solution);
}

Runner::RunnerState CachedPlanRunner::getNext(BSONObj* objOut, DiskLoc* dlOut) {
    RunnerState state = _exec->getNext(objOut, dlOut);

    if (state == RUNNER_ADVANCED) {
        _alreadyProduced = true;
        return state;
    }

    if (state == RUNNER_ERROR && !_alreadyProduced && _backupPlan) {
        // The plan cache is not told: the feedback later filed under the
        // cached entry carries the backup's statistics.
        _exec = std::move(_backupPlan);
        state = _exec->getNext(objOut, dlOut);
        if (state == RUNNER_ADVANCED)
            _alreadyProduced = true;
    }

    if (state == RUNNER_EOF && !_updatedCache)
        updateCache();
    return state;
}

bool CachedPlanRunner::isEOF() {
    return _exec->isEOF();
}

void CachedPlanRunner::invalidate(const DiskLoc& dl, InvalidationType type) {
    _exec->invalidate(dl, type);
    if (_backupPlan)
        _backupPlan->invalidate(dl, type);
}

void CachedPlanRunner::kill() {
    _killed = true;
    _collection = nullptr;
    _exec->kill();
    if (_backupPlan)
        _backupPlan->kill();
}

void CachedPlanRunner::saveState() {
    _exec->saveState();
    if (_backupPlan)
        _backupPlan->saveState();
}

bool CachedPlanRunner::restoreState() {
    if (_backupPlan)
        _backupPlan->restoreState();
    return _exec->restoreState();
}

void CachedPlanRunner::setYieldPolicy(YieldPolicy policy) {
    _exec->setYieldPolicy(policy);
    if (_backupPlan)
        _backupPlan->setYieldPolicy(policy);
}

const std::string& CachedPlanRunner::ns() {
    return _canonicalQuery->getParsed().getNs();
}

Collection* CachedPlanRunner::collection() {
    return _collection;
}

Status CachedPlanRunner::getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const {
    return explainSolutionRunner(_exec.get(), _solution.get(), explainOut, planInfoOut);
}

void CachedPlanRunner::updateCache() {
    _updatedCache = true;
    if (_killed)
        return;

    // The destructor may run on a thread without a client (a cursor timed
    // out, an exception unwinding): no report then, and nothing thrown.
    Client* client = currentClient();
    Client::Context* context = client ? client->getContext() : nullptr;
    Database* db = context ? context->db() : nullptr;
    if (!db)
        return;
    Collection* collection = db->getCollection(ns());
    if (!collection)
        return;

    auto feedback = std::make_unique<PlanCacheEntryFeedback>();
    feedback->stats = _exec->getStats();
    if (!feedback->stats)
        return;
    feedback->score = PlanRanker::scoreStatsTree(*feedback->stats);

    const Status status =
        getPlanCache(collection)->feedback(*_canonicalQuery, std::move(feedback));
    if (!status.isOK() && verboseQueryLogging()) {
        const LiteParsedQuery& parsed = _canonicalQuery->getParsed();
        log() << ns() << ": Failed to update cache with feedback: " << status.toString() << " - "
              << "(query: " << _canonicalQuery->getQueryObj() << "; sort: " << parsed.getSort()
              << "; projection: " << parsed.getProj() << ") is no longer in plan cache.";
    }
}

}  // namespace telvo
