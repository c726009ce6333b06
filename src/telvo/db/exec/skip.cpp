/*
 * Turns the child's leading results into NEED_TIME until the count runs out, then hands results
 * through unchanged.
 */
#include "telvo/db/exec/skip.h"

namespace telvo {

SkipStage::SkipStage(int toSkip, WorkingSet* ws, PlanStage* child)
    : SingleChildStage(child), _ws(ws), _toSkip(toSkip) {}

SkipStage::~SkipStage() = default;

PlanStage::StageState SkipStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    // A local id keeps *out untouched when a result is dropped.
    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState status = _child->work(&id);
    if (status == ADVANCED) {
        // Only results lower the count: with _toSkip 2, the child's first two results answer
        // NEED_TIME and the third is handed out.
        if (_toSkip > 0) {
            --_toSkip;
            _ws->free(id);
            ++_commonStats.needTime;
            return NEED_TIME;
        }
        *out = id;
        ++_commonStats.advanced;
    } else {
        passUpChildAnswer(status, id, out, &_commonStats);
    }
    return status;
}

bool SkipStage::isEOF() {
    return _child->isEOF();
}

std::unique_ptr<PlanStageStats> SkipStage::getStats() {
    auto stats = statsWithChild(STAGE_SKIP);
    return stats;
}

}  // namespace telvo
