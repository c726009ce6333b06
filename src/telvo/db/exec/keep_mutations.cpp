/*
 * Runs in two phases inside work: the child is worked until IS_EOF, then the ids copied into
 * _flagged are considered in turn. _childDone marks the switch, which happens within a single
 * call, so that call may already hand out a flagged member; _doneReturningFlagged marks the end.
 */
#include "telvo/db/exec/keep_mutations.h"

#include "telvo/db/exec/filter.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

KeepMutationsStage::KeepMutationsStage(const MatchExpression* filter, WorkingSet* ws,
                                       PlanStage* child)
    : SingleChildStage(child), _ws(ws), _filter(filter) {}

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
        // Answers such as NEED_TIME or DEAD leave _childDone unset, so the next call works the
        // child again.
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

    // The position moves on before the filter runs, so each id is considered once. With a filter
    // of a < 10 and members 5 and 20, 5 is handed out and 20 is freed with NEED_TIME.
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

std::unique_ptr<PlanStageStats> KeepMutationsStage::getStats() {
    auto stats = statsWithChild(STAGE_KEEP_MUTATIONS);
    return stats;
}

}  // namespace telvo
