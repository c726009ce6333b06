/*
 * Merges the sorted results of several children into one sorted stream. A child that has not ended
 * is either in _childrenToWork, owing a result, or has exactly one entry in _mergingEntries,
 * referred to from the _merging heap. work first drains _childrenToWork, one child answer per
 * call, and takes the heap's top only when no child owes a result, since an owed result could sort
 * first. The order holds only if each child already delivers its results in the order of the
 * pattern.
 */
#include "telvo/db/exec/merge_sort.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

MergeSortStage::MergeSortStage(const MergeSortStageParams& params, WorkingSet* ws)
    : _ws(ws),
      _pattern(params.pattern),
      _dedup(params.dedup),
      _merging(StageWithValueComparison(ws, params.pattern)) {}

MergeSortStage::~MergeSortStage() = default;

void MergeSortStage::addChild(PlanStage* child) {
    MultiChildStage::addChild(child);
    _childrenToWork.push(child);
}

bool MergeSortStage::isEOF() {
    return _merging.empty() && _childrenToWork.empty();
}

PlanStage::StageState MergeSortStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    if (!_childrenToWork.empty()) {
        PlanStage* child = _childrenToWork.front();
        WorkingSetID id = WorkingSet::INVALID_ID;
        StageState code = child->work(&id);

        if (code == ADVANCED) {
            WorkingSetMember* member = _ws->get(id);
            if (_dedup && member->hasLoc()) {
                ++_specificStats.dupsTested;
                if (!_seenLocs.insert(member->loc).second) {
                    // The child stays at the front for its next result.
                    _ws->free(id);
                    ++_commonStats.needTime;
                    ++_specificStats.dupsDropped;
                    return NEED_TIME;
                }
            }
            // The child now waits with one result and is not worked again until that result leaves
            // the heap. The heap stores iterators, so _mergingEntries must keep them valid while
            // other entries come and go.
            _childrenToWork.pop();
            _mergingEntries.push_front(StageWithValue{id, child});
            _merging.push(_mergingEntries.begin());
            ++_commonStats.needTime;
            return NEED_TIME;
        }
        if (code == IS_EOF) {
            _childrenToWork.pop();
            ++_commonStats.needTime;
            return NEED_TIME;
        }
        // The child has not been popped, so the next call works it again.
        return passUpChild(code, id, out);
    }

    verify(!_merging.empty());
    // The reference leaves the heap before its entry is erased, because the heap's comparisons
    // dereference what it holds. The child is queued again, so its next result is fetched before
    // another one is chosen.
    MergingRef top = _merging.top();
    _merging.pop();
    _childrenToWork.push(top->stage);
    const WorkingSetID id = top->id;
    _mergingEntries.erase(top);

    *out = id;
    ++_commonStats.advanced;
    if (_ws->isFlagged(id)) {
        // Invalidated while it waited; freeing the id also drops its flag.
        _ws->free(id);
        return NEED_TIME;
    }
    return ADVANCED;
}

void MergeSortStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    invalidateChildren(dl, type);

    // Waiting results have already left their children, so this stage must look after them itself.
    // The loop does not stop at a match: without dedup, several entries may hold the same
    // location.
    for (const StageWithValue& entry : _mergingEntries) {
        WorkingSetMember* member = _ws->get(entry.id);
        if (member->hasLoc() && member->loc == dl) {
            fetchAndInvalidate(member);
            _ws->flagForReview(entry.id);
            ++_specificStats.forcedFetches;
        }
    }

    // A record changed in place keeps its location and may be met again
    // in another child; only a deleted one's location can come back new.
    if (_dedup && type == INVALIDATION_DELETION)
        _seenLocs.erase(dl);
}

// Answers whether lhs comes out after rhs, the reverse of a usual less-than, because the heap puts
// its greatest element on top. With pattern {a: 1}, a 5 against a 3 gives true, so 3 comes out
// first; with {a: -1} the result is negated and 5 does. Each member must be able to supply every
// pattern field, or verify fails.
bool MergeSortStage::StageWithValueComparison::operator()(const MergingRef& lhs,
                                                         const MergingRef& rhs) const {
    WorkingSetMember* lhsMember = _ws->get(lhs->id);
    WorkingSetMember* rhsMember = _ws->get(rhs->id);

    BSONObjIterator it(_pattern);
    while (it.hasMore()) {
        BSONElement patternElt = it.next();
        StringData fn(patternElt.fieldName());

        BSONElement lhsElt;
        verify(lhsMember->getFieldDotted(fn, &lhsElt));
        BSONElement rhsElt;
        verify(rhsMember->getFieldDotted(fn, &rhsElt));

        int result = lhsElt.woCompare(rhsElt, false);
        if (patternElt.numberDouble() < 0)
            result = -result;
        // The first field that differs decides; later pattern fields only break ties.
        if (result != 0)
            return result > 0;
    }
    return false;
}

std::unique_ptr<PlanStageStats> MergeSortStage::getStats() {
    return statsWithChildren(STAGE_SORT_MERGE, _specificStats);
}

}  // namespace telvo
