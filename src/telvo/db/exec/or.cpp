/*
 * Drains the children in turn: each work call makes at most one call on the current child and
 * answers at most one result. A result goes through the duplicate test first and the filter
 * second, and a member dropped by either is freed here and answered as NEED_TIME. The set of seen
 * locations ties work, which fills it, to invalidate, which takes deleted locations out.
 */
#include "telvo/db/exec/or.h"

#include "telvo/db/exec/filter.h"

namespace telvo {

namespace {

// What one seen location is charged.
constexpr uint64_t kSeenLocCharge = sizeof(DiskLoc);

}  // namespace

OrStage::OrStage(WorkingSet* ws, bool dedup, const MatchExpression* filter,
                 uint64_t maxMemoryUsageBytes)
    : _ws(ws), _filter(filter), _dedup(dedup), _maxMemUsage(maxMemoryUsageBytes) {}

OrStage::~OrStage() = default;

bool OrStage::isEOF() {
    return _currentChild >= _children.size();
}

PlanStage::StageState OrStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    // Tested before a child is worked, so the result that crosses the limit is still handed out:
    // with a limit of 16, the third location makes 24 and the next call fails.
    if (_memoryLimitExceeded || _seenLocs.size() * kSeenLocCharge > _maxMemUsage) {
        _memoryLimitExceeded = true;
        return FAILURE;
    }
    if (isEOF())
        return IS_EOF;

    // Children are added after construction, so their number is first known here.
    if (_specificStats.matchTested.empty())
        _specificStats.matchTested.assign(_children.size(), 0);

    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState childStatus = _children[_currentChild]->work(&id);

    if (childStatus == ADVANCED) {
        WorkingSetMember* member = _ws->get(id);
        if (_dedup && member->hasLoc()) {
            ++_specificStats.dupsTested;
            if (!_seenLocs.insert(member->loc).second) {
                ++_specificStats.dupsDropped;
                _ws->free(id);
                ++_commonStats.needTime;
                return NEED_TIME;
            }
        }
        if (_filter) {
            if (!passesFilter(member, _filter)) {
                _ws->free(id);
                ++_commonStats.needTime;
                return NEED_TIME;
            }
            ++_specificStats.matchTested[_currentChild];
        }
        *out = id;
        ++_commonStats.advanced;
        return ADVANCED;
    }

    if (childStatus == IS_EOF) {
        ++_currentChild;
        if (isEOF())
            return IS_EOF;
        ++_commonStats.needTime;
        return NEED_TIME;
    }

    return passUpChild(childStatus, id, out);
}

void OrStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    if (isEOF())
        return;

    invalidateChildren(dl, type);

    // A mutated record keeps its location, so a later child's copy of it is still a duplicate.
    if (_dedup && type == INVALIDATION_DELETION && _seenLocs.erase(dl) != 0)
        ++_specificStats.locsForgotten;
}

std::unique_ptr<PlanStageStats> OrStage::getStats() {
    return statsWithChildren(STAGE_OR, _specificStats);
}

}  // namespace telvo
