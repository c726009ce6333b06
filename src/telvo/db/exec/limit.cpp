/*
 * Counts down the results still allowed and stops working the child once the count reaches zero.
 */
#include "telvo/db/exec/limit.h"

namespace telvo {

LimitStage::LimitStage(int limit, WorkingSet* ws, PlanStage* child)
    : SingleChildStage(child), _ws(ws), _numToReturn(limit) {}

LimitStage::~LimitStage() = default;

PlanStage::StageState LimitStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState status = _child->work(&id);
    if (status == ADVANCED) {
        *out = id;
        // Only ADVANCED uses up the limit: with limit 2 and the child answering ADVANCED,
        // NEED_TIME, ADVANCED, the count goes 2, 1, 1, 0.
        --_numToReturn;
        ++_commonStats.advanced;
    } else {
        passUpChildAnswer(status, id, out, &_commonStats);
    }
    return status;
}

bool LimitStage::isEOF() {
    return _numToReturn == 0 || _child->isEOF();
}

std::unique_ptr<PlanStageStats> LimitStage::getStats() {
    auto stats = statsWithChild(STAGE_LIMIT);
    return stats;
}

}  // namespace telvo
