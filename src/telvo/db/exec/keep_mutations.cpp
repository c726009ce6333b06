#include "telvo/db/exec/keep_mutations.h"

#include "telvo/db/exec/filter.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

KeepMutationsStage::KeepMutationsStage(const MatchExpression* filter, WorkingSet* ws,
                                       PlanStage* child)
    : _ws(ws), _child(child), _filter(filter) {}

KeepMutationsStage::~KeepMutationsStage() = default;

bool KeepMutationsStage::isEOF() {
    return _childDone && _doneReturningFlagged;
}

PlanStage::StageState KeepMutationsStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    if (!_childDone) {
        StageState status = _child->work(out);
        if (status == ADVANCED) {
            ++_commonStats.advanced;
            return status;
        }
        if (status != IS_EOF) {
            passUpChildAnswer(status, *out, out, &_commonStats);
            return status;
        }
        _childDone = true;
        const auto& flagged = _ws->getFlagged();
        _flagged.assign(flagged.begin(), flagged.end());
        _flaggedPosition = 0;
    }

    invariant(!_doneReturningFlagged);
    // An id freed since the child ended is no longer flagged, and may
    // already name another member.
    while (_flaggedPosition < _flagged.size() && !_ws->isFlagged(_flagged[_flaggedPosition]))
        ++_flaggedPosition;
    if (_flaggedPosition == _flagged.size()) {
        _doneReturningFlagged = true;
        return IS_EOF;
    }

    const WorkingSetID id = _flagged[_flaggedPosition++];
    if (passesFilter(_ws->get(id), _filter)) {
        *out = id;
        ++_commonStats.advanced;
        return ADVANCED;
    }
    _ws->free(id);
    ++_commonStats.needTime;
    return NEED_TIME;
}

void KeepMutationsStage::prepareToYield() {
    ++_commonStats.yields;
    _child->prepareToYield();
}

void KeepMutationsStage::recoverFromYield() {
    ++_commonStats.unyields;
    _child->recoverFromYield();
}

void KeepMutationsStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    _child->invalidate(dl, type);
}

std::unique_ptr<PlanStageStats> KeepMutationsStage::getStats() {
    _commonStats.isEOF = isEOF();
    auto stats = std::make_unique<PlanStageStats>(_commonStats, STAGE_KEEP_MUTATIONS);
    stats->children.push_back(_child->getStats());
    return stats;
}

}  // namespace telvo
