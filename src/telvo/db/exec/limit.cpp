#include "telvo/db/exec/limit.h"

namespace telvo {

LimitStage::LimitStage(int limit, WorkingSet* ws, PlanStage* child)
    : _ws(ws), _child(child), _numToReturn(limit) {}

LimitStage::~LimitStage() = default;

PlanStage::StageState LimitStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState status = _child->work(&id);
    if (status == ADVANCED) {
        *out = id;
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

void LimitStage::prepareToYield() {
    ++_commonStats.yields;
    _child->prepareToYield();
}

void LimitStage::recoverFromYield() {
    ++_commonStats.unyields;
    _child->recoverFromYield();
}

void LimitStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    _child->invalidate(dl, type);
}

std::unique_ptr<PlanStageStats> LimitStage::getStats() {
    _commonStats.isEOF = isEOF();
    auto stats = std::make_unique<PlanStageStats>(_commonStats, STAGE_LIMIT);
    stats->children.push_back(_child->getStats());
    return stats;
}

}  // namespace telvo
