// LimitStage: passes on at most a given number of its child's results, then
// is finished without working the child again. A negative limit never runs
// out. Owns its child; the working set is the caller's. No specific
// statistics. One thread, as every stage.
#pragma once

#include <memory>

#include "telvo/db/exec/single_child_stage.h"
#include "telvo/db/exec/working_set.h"

namespace telvo {

class LimitStage : public SingleChildStage {
public:
    LimitStage(int limit, WorkingSet* ws, PlanStage* child);
    ~LimitStage() override;

    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    [[maybe_unused]] WorkingSet* _ws;
    // Results still to pass on.
    int _numToReturn;
};

}  // namespace telvo
