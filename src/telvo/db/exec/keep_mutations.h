// KeepMutationsStage: passes on its child's results unchanged, then hands out
// the members flagged for review in the working set (those whose record
// changed while a stage of the tree held them) that still match the filter,
// so that a document changed during a yield is not lost. The flagged ids are
// those flagged when the child ended; each is handed out only while it is
// still flagged. Flagged members own their documents, so the filter sees
// the changed document. Owns its child; the working set and the filter are
// the caller's. No specific statistics. One thread, as every stage.
#pragma once

#include <memory>
#include <vector>

#include "telvo/db/exec/single_child_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"

namespace telvo {

class KeepMutationsStage : public SingleChildStage, public KeptBlocksAllocated<KeepMutationsStage, kKeptStages> {
public:
    // filter may be null: every flagged member is handed out.
    KeepMutationsStage(const MatchExpression* filter, WorkingSet* ws, PlanStage* child);
    ~KeepMutationsStage() override;

    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    WorkingSet* _ws;
    const MatchExpression* _filter;
    // The child has answered IS_EOF.
    bool _childDone = false;
    // Every flagged member has been considered.
    bool _doneReturningFlagged = false;
    // The ids flagged when the child ended, and the next one to consider.
    // A copy, since flagging more ids may rehash the working set's set.
    std::vector<WorkingSetID> _flagged;
    size_t _flaggedPosition = 0;
};

}  // namespace telvo
