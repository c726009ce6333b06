/*
 * Intersects children sorted by location by moving one candidate, the target, through them. With
 * no target, a call works the first child to get one; with a target, a call works one of the other
 * children and either merges a match, skips a result that lies behind, or replaces the target with
 * one that lies ahead. Each call to work makes at most one call to a child, so the progress is
 * kept in the target fields and _nextPending.
 */
#include "telvo/db/exec/and_sorted.h"

#include "telvo/db/exec/and_common.h"
#include "telvo/db/exec/filter.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

AndSortedStage::AndSortedStage(WorkingSet* ws, const MatchExpression* filter)
    : _ws(ws), _filter(filter) {}

AndSortedStage::~AndSortedStage() = default;

bool AndSortedStage::isEOF() {
    return _done;
}

PlanStage::StageState AndSortedStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    // Sized here because the children are added after construction.
    if (_specificStats.failedAnd.empty())
        _specificStats.failedAnd.assign(_children.size(), 0);

    // Without a target both sides are 0. With one, _nextPending stays below the count between
    // calls, since the last match resets the target; this relies on there being at least two
    // children.
    if (_nextPending == pendingCount())
        return findTarget(out);
    return moveTowardTarget(out);
}

void AndSortedStage::setTarget(size_t child, WorkingSetID id) {
    _targetNode = child;
    _targetId = id;
    // The caller must have checked that the member has a location.
    _targetLoc = _ws->get(id)->loc;
    _nextPending = 0;
}

void AndSortedStage::resetTarget() {
    _targetNode = kNoTarget;
    _targetId = WorkingSet::INVALID_ID;
    _targetLoc = DiskLoc();
    _nextPending = 0;
}

PlanStage::StageState AndSortedStage::findTarget(WorkingSetID* out) {
    verify(std::numeric_limits<size_t>::max() == _targetNode);
    verify(WorkingSet::INVALID_ID == _targetId);
    verify(DiskLoc() == _targetLoc);

    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState childStatus = _children[0]->work(&id);

    if (childStatus == ADVANCED) {
        WorkingSetMember* member = _ws->get(id);
        if (!member->hasLoc()) {
            _ws->flagForReview(id);
            return NEED_TIME;
        }
        setTarget(0, id);
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    if (childStatus == IS_EOF || childStatus == FAILURE) {
        // A failure is reported once; later calls answer IS_EOF.
        _done = true;
        return childStatus;
    }
    return passUpChild(childStatus, id, out);
}

PlanStage::StageState AndSortedStage::moveTowardTarget(WorkingSetID* out) {
    verify(std::numeric_limits<size_t>::max() != _targetNode);
    verify(WorkingSet::INVALID_ID != _targetId);

    const size_t childIndex = pendingChild(_nextPending);
    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState childStatus = _children[childIndex]->work(&id);

    if (childStatus == ADVANCED) {
        WorkingSetMember* member = _ws->get(id);
        if (!member->hasLoc()) {
            _ws->flagForReview(id);
            return NEED_TIME;
        }

        if (member->loc == _targetLoc) {
            ++_nextPending;
            mergeMembers(_ws->get(_targetId), *member);
            _ws->free(id);
            if (_nextPending == pendingCount()) {
                const WorkingSetID toReturn = _targetId;
                // Reset before the filter is tried, so that a returned and a rejected target both
                // leave the next call to look for a new one. The id is saved first because the
                // reset clears it.
                resetTarget();
                if (passesFilter(_ws->get(toReturn), _filter)) {
                    if (_filter)
                        ++_specificStats.matchTested;
                    *out = toReturn;
                    ++_commonStats.advanced;
                    return ADVANCED;
                }
                _ws->free(toReturn);
            }
            ++_commonStats.needTime;
            return NEED_TIME;
        }

        // Children ascend, so this result can't match the target or a later one. _nextPending is
        // unchanged, and the next call works the same child again.
        if (member->loc < _targetLoc) {
            _ws->free(id);
            ++_commonStats.needTime;
            return NEED_TIME;
        }

        // Past the target: the target is in no intersection.
        ++_specificStats.failedAnd[_targetNode];
        // Frees the old target before setTarget overwrites its id. Children that had reached it
        // are queued again, as the new target lies further on.
        _ws->free(_targetId);
        setTarget(childIndex, id);
        ++_commonStats.needTime;
        return NEED_TIME;
    }

    if (childStatus == IS_EOF || childStatus == FAILURE) {
        _done = true;
        _ws->free(_targetId);
        resetTarget();
        return childStatus;
    }
    return passUpChild(childStatus, id, out);
}

void AndSortedStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    if (isEOF())
        return;

    invalidateChildren(dl, type);

    if (_targetNode == kNoTarget || dl != _targetLoc)
        return;
    ++_specificStats.flagged;
    WorkingSetMember* member = _ws->get(_targetId);
    fetchAndInvalidate(member);
    _ws->flagForReview(_targetId);
    // The flagged member is not freed here; the stage only lets go of it. Copies of it in other
    // children fall behind the next target and are skipped.
    resetTarget();
}

std::unique_ptr<PlanStageStats> AndSortedStage::getStats() {
    return statsWithChildren(STAGE_AND_SORTED, _specificStats);
}

}  // namespace telvo
