/*
 * Passes reading, invalidation and state saving on to a PlanExecutor, and itself looks after the
 * registration with the collection's cursor cache. _policy and _collection together tell whether
 * there is a registration to undo.
 */
#include "telvo/db/runner/internal_runner.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/runner/plan_executor.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/runner/single_solution_runner.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Checks the pointer within the constructor's initializer list; a check in the constructor's body
// would come only after _ns had been read through it.
const std::string& namespaceOf(Collection* collection) {
    invariant(collection);
    return collection->ns();
}

}  // namespace

InternalRunner::InternalRunner(Collection* collection, PlanStage* root, WorkingSet* ws)
    : _collection(collection), _ns(namespaceOf(collection)), _exec(std::make_unique<PlanExecutor>(ws, root)) {}

InternalRunner::~InternalRunner() {
    // A killed runner has no _collection left, so it does not go back to the cache.
    if (_policy == YIELD_AUTO && _collection)
        _collection->cursorCache()->deregisterRunner(this);
}

void InternalRunner::setYieldPolicy(YieldPolicy policy) {
    // Setting the same policy again neither registers twice nor needs a collection, so it also
    // passes after kill.
    if (policy == _policy)
        return;
    invariant(_collection);
    if (policy == YIELD_MANUAL)
        _collection->cursorCache()->deregisterRunner(this);
    else
        _collection->cursorCache()->registerRunner(this);
    _policy = policy;
    _exec->setYieldPolicy(policy);
}

Runner::RunnerState InternalRunner::getNext(BSONObj* objOut, DiskLoc* dlOut) {
    return _exec->getNext(objOut, dlOut);
}

bool InternalRunner::isEOF() {
    return _exec->isEOF();
}

void InternalRunner::invalidate(const DiskLoc& dl, InvalidationType type) {
    _exec->invalidate(dl, type);
}

void InternalRunner::kill() {
    _exec->kill();
    _collection = nullptr;
}

void InternalRunner::saveState() {
    _exec->saveState();
}

bool InternalRunner::restoreState() {
    return _exec->restoreState();
}

const std::string& InternalRunner::ns() {
    return _ns;
}

Collection* InternalRunner::collection() {
    return _collection;
}

Status InternalRunner::getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const {
    // When both outputs are asked for, only the explain record is filled in and planInfoOut stays
    // untouched.
    if (explainOut)
        return explainExecutor(_exec.get(), explainOut);
    if (planInfoOut) {
        *planInfoOut = new PlanInfo();
        (*planInfoOut)->planSummary = "INTERNAL";
    }
    return Status::OK();
}

}  // namespace telvo
