// InternalRunner: runs a stage tree that internal code built by hand, with
// no canonical query: the oplog start search, internal index and collection
// scans.
//
// Owns the root stage and working set; the collection is not owned, must be
// given, and is forgotten on kill. The runner is registered with the
// collection's cursor cache exactly while its yield policy is YIELD_AUTO, so
// that it receives invalidation notices while it yields on its own; it
// starts with YIELD_MANUAL. One thread at a time (see Runner).
#pragma once

#include <memory>
#include <string>

#include "telvo/db/catalog/runner.h"

namespace telvo {

class PlanExecutor;
class PlanStage;
class WorkingSet;

class InternalRunner final : public Runner {
public:
    // A null collection stops the process.
    InternalRunner(Collection* collection, PlanStage* root, WorkingSet* ws);
    ~InternalRunner() override;

    // Switching to YIELD_AUTO without a collection stops the process.
    void setYieldPolicy(YieldPolicy policy) override;
    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override;
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    void kill() override;
    void saveState() override;
    bool restoreState() override;
    // The collection's namespace, kept from construction.
    const std::string& ns() override;
    Collection* collection() override;
    // The explain record from the tree's statistics; the plan summary
    // "INTERNAL".
    Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const override;

private:
    Collection* _collection;
    const std::string _ns;
    std::unique_ptr<PlanExecutor> _exec;
    YieldPolicy _policy = YIELD_MANUAL;
};

}  // namespace telvo
