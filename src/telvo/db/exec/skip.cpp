#include "telvo/db/exec/skip.h"

namespace telvo {

SkipStage::SkipStage(int toSkip, WorkingSet* ws, PlanStage* child)
    : _ws(ws), _child(child), _toSkip(toSkip) {}

SkipStage::~SkipStage() = default;

PlanStage::StageState SkipStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState status = _child->work(&id);
    if (status == ADVANCED) {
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

void SkipStage::prepareToYield() {
    ++_commonStats.yields;
    _child->prepareToYield();
}

void SkipStage::recoverFromYield() {
    ++_commonStats.unyields;
    _child->recoverFromYield();
}

void SkipStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    _child->invalidate(dl, type);
}

std::unique_ptr<PlanStageStats> SkipStage::getStats() {
    _commonStats.isEOF = isEOF();
    auto stats = std::make_unique<PlanStageStats>(_commonStats, STAGE_SKIP);
    stats->children.push_back(_child->getStats());
    return stats;
}

}  // namespace telvo
