// SkipStage: drops (and frees) the first given number of its child's results
// and passes on the rest; zero or a negative count drops nothing. Owns its
// child; the working set is the caller's. No specific statistics. One
// thread, as every stage.
#pragma once

#include <memory>

#include "telvo/db/exec/single_child_stage.h"
#include "telvo/db/exec/working_set.h"

namespace telvo {

class SkipStage : public SingleChildStage {
public:
    SkipStage(int toSkip, WorkingSet* ws, PlanStage* child);
    ~SkipStage() override;

    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    WorkingSet* _ws;
    // Results still to drop.
    int _toSkip;
};

}  // namespace telvo
