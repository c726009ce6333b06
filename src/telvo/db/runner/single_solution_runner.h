// SingleSolutionRunner: runs the one plan the planner produced, or the one
// that runner selection chose without a race, through a PlanExecutor.
//
// Owns its canonical query, solution (which may be null when the tree was
// built by hand), root stage and working set; the collection is not owned
// and is forgotten on kill. One thread at a time (see Runner).
#pragma once

#include <memory>
#include <string>

#include "telvo/db/catalog/runner.h"

namespace telvo {

class CanonicalQuery;
class PlanExecutor;
class PlanStage;
class QuerySolution;
class WorkingSet;

class SingleSolutionRunner final : public Runner {
public:
    SingleSolutionRunner(Collection* collection,
                         CanonicalQuery* canonicalQuery,
                         QuerySolution* soln,
                         PlanStage* root,
                         WorkingSet* ws);
    ~SingleSolutionRunner() override;

    void setYieldPolicy(YieldPolicy policy) override;
    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override;
    // Under a root projection that writes only field, values read from
    // index keys or documents without projecting them (see
    // PlanExecutor::getNextFieldValue); otherwise as every runner.
    RunnerState getNextFieldValue(StringData field, BSONObj* objOut, BSONElement* valueOut) override;
    // PlanExecutor::forEachFieldValue.
    RunnerState forEachFieldValue(StringData field, BSONObj* objOut, FieldValueSink& sink) override;
    // PlanExecutor::forEachObject.
    RunnerState forEachObject(BSONObj* objOut, ObjectSink& sink) override;
    // PlanExecutor::givesEachValueOnce.
    bool givesEachValueOnce(StringData field) override;
    // PlanExecutor::countToEnd.
    RunnerState countToEnd(long long* count) override;
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    void kill() override;
    void saveState() override;
    bool restoreState() override;
    // The canonical query's namespace.
    const std::string& ns() override;
    Collection* collection() override;
    // The explain record from the tree's statistics; the plan summary from
    // the solution (InternalError "no solution available for plan info"
    // without one).
    Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const override;

private:
    Collection* _collection;
    std::unique_ptr<CanonicalQuery> _canonicalQuery;
    std::unique_ptr<QuerySolution> _solution;
    std::unique_ptr<PlanExecutor> _exec;
};

// The explain record of the executor's tree, shared by the runners that own
// one executor: the full record, with the summary record as its one entry
// of "allPlans" and its own counts as the all-plans counts. InternalError
// "no stats available to explain plan" when the tree gives no statistics.
Status explainExecutor(PlanExecutor* exec, TypeExplain** explainOut);

// getInfo of a runner that owns one executor over one solution: the
// executor's explain record when explainOut is given, else the solution's
// plan summary when planInfoOut is (InternalError "no solution available for
// plan info" without a solution).
Status explainSolutionRunner(PlanExecutor* exec, const QuerySolution* solution, TypeExplain** explainOut,
                             PlanInfo** planInfoOut);

}  // namespace telvo
