// CachedPlanRunner: runs the plan that the collection's plan cache supplied
// for the query's shape, without a race. When that plan fails before
// returning anything it falls back, once, to the backup plan given to it.
// When it is done (its first end of results, or its destruction before
// that) it reports how the plan performed to the plan cache, which drops
// the entry when the plan has degraded, so that the next query of the shape
// is planned and raced afresh.
//
// Owns its canonical query, the solutions, stage trees and working sets;
// the collection is not owned and is forgotten on kill. At most one report
// per runner, none from a killed one. One thread at a time (see Runner).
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

class CachedPlanRunner final : public Runner {
public:
    // Takes ownership of the query, the cached solution, its root stage and
    // its working set.
    CachedPlanRunner(Collection* collection,
                     CanonicalQuery* canonicalQuery,
                     QuerySolution* solution,
                     PlanStage* root,
                     WorkingSet* ws);
    // Reports to the plan cache unless a report was already attempted.
    ~CachedPlanRunner() override;

    // Replaces any earlier backup; takes ownership of all three.
    void setBackupPlan(QuerySolution* solution, PlanStage* root, WorkingSet* ws);

    void setYieldPolicy(YieldPolicy policy) override;
    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override;
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    void kill() override;
    void saveState() override;
    bool restoreState() override;
    // The canonical query's namespace.
    const std::string& ns() override;
    Collection* collection() override;
    // The explain record of the running plan; the plan summary of the
    // cached solution, even after a fallback to the backup.
    Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const override;

private:
    // Sends the running plan's statistics and score to the plan cache of the
    // query's collection, at most once; nothing when killed or when the
    // current database does not hold the collection.
    void updateCache();

    Collection* _collection;
    std::unique_ptr<CanonicalQuery> _canonicalQuery;
    // Each solution is declared before (and so outlives) the executor whose
    // stages point into it.
    std::unique_ptr<QuerySolution> _solution;
    std::unique_ptr<QuerySolution> _backupSolution;
    std::unique_ptr<PlanExecutor> _exec;
    std::unique_ptr<PlanExecutor> _backupPlan;
    bool _alreadyProduced = false;
    bool _updatedCache = false;
    bool _killed = false;
};

}  // namespace telvo
