/*
 * Implements a runner that is at its end from the start: every getNext answers RUNNER_EOF and
 * touches neither output. Saving, invalidating and killing do nothing because there is no position
 * to keep. Only getInfo produces something, an all-zero explain record or a plan summary.
 */
#include "telvo/db/runner/eof_runner.h"

#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/explain_plan.h"

namespace telvo {

EOFRunner::EOFRunner(CanonicalQuery* cq, const std::string& ns) : _cq(cq), _ns(ns) {}

EOFRunner::~EOFRunner() = default;

void EOFRunner::setYieldPolicy(YieldPolicy) {}

Runner::RunnerState EOFRunner::getNext(BSONObj*, DiskLoc*) {
    return RUNNER_EOF;
}

bool EOFRunner::isEOF() {
    return true;
}

void EOFRunner::invalidate(const DiskLoc&, InvalidationType) {}

void EOFRunner::kill() {}

void EOFRunner::saveState() {}

// False even though saveState had nothing to lose: a caller that yields must not go on with this
// runner.
bool EOFRunner::restoreState() {
    return false;
}

const std::string& EOFRunner::ns() {
    return _ns;
}

Collection* EOFRunner::collection() {
    return nullptr;
}

Status EOFRunner::getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const {
    // The explain record wins when both outputs are given; *planInfoOut is then left unset.
    if (explainOut) {
        auto explain = std::make_unique<TypeExplain>();
        explain->setN(0);
        explain->setNScannedObjects(0);
        explain->setNScanned(0);
        explain->setCursor("BasicCursor");
        explain->setScanAndOrder(false);
        explain->setIsMultiKey(false);
        explain->setIndexOnly(false);
        explain->setNYields(0);
        explain->setNChunkSkips(0);
        auto allPlan = std::make_unique<TypeExplain>();
        allPlan->setCursor("BasicCursor");
        // The release hands the inner record over to the outer one.
        explain->addToAllPlans(allPlan.release());
        explain->setNScannedObjectsAllPlans(0);
        explain->setNScannedAllPlans(0);
        *explainOut = explain.release();
    } else if (planInfoOut) {
        *planInfoOut = new PlanInfo();
        (*planInfoOut)->planSummary = "EOF";
    }
    return Status::OK();
}

}  // namespace telvo
