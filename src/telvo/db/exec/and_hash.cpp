/*
 * Intersects its children by record location. The first child fills _dataMap, each middle child
 * merges into the entries it also returns and removes the rest, and the last child is streamed
 * against what remains, each match leaving the map as a result. _memUsage follows the charge of
 * the held members through all of this, so a held member may change only with its charge taken off
 * first.
 */
#include "telvo/db/exec/and_hash.h"

#include "telvo/db/exec/and_common.h"
#include "telvo/db/exec/filter.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

AndHashStage::AndHashStage(WorkingSet* ws, const MatchExpression* filter,
                           uint64_t maxMemoryUsageBytes)
    : _ws(ws), _filter(filter), _maxMemUsage(maxMemoryUsageBytes) {}

AndHashStage::~AndHashStage() = default;

// While hashing, an empty map means nothing yet, since the first child may still fill it.
// Afterwards it means no match is possible, even if the last child has more to give.
bool AndHashStage::isEOF() {
    if (_hashing)
        return false;
    if (_dataMap.empty())
        return true;
    return _children.back()->isEOF();
}

// For example, a 100-byte document with one 20-byte key costs 8 + 100 + 20 = 128. The charge is
// recomputed from the member rather than stored, so it must be taken off while the member is as it
// was when charged.
uint64_t AndHashStage::memoryCharge(const WorkingSetMember& member) {
    uint64_t charge = 8;
    if (member.hasObj())
        charge += member.obj.objsize();
    for (const IndexKeyDatum& entry : member.keyData)
        charge += entry.keyData.objsize();
    return charge;
}

// Call before the member is merged, fetched or freed, as the charge is read from it here. The
// member itself stays allocated and is the caller's to free, return or flag.
void AndHashStage::dropHeld(std::unordered_map<DiskLoc, WorkingSetID, DiskLoc::Hasher>::iterator it) {
    _memUsage -= memoryCharge(*_ws->get(it->second));
    _dataMap.erase(it);
}

PlanStage::StageState AndHashStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    // An insertion that passes the limit still returns normally, and the next call fails. The flag
    // keeps the failure permanent even if an invalidation later lowers the usage. Usage exactly at
    // the limit is allowed.
    if (_memoryLimitExceeded || _memUsage > _maxMemUsage) {
        _memoryLimitExceeded = true;
        return FAILURE;
    }
    if (isEOF())
        return IS_EOF;

    if (_hashing) {
        if (_currentChild == 0)
            return readFirstChild(out);
        // With three children, child 0 fills the map, child 1 narrows it and child 2 is streamed
        // below. With two, this step is skipped. At least two children are needed.
        if (_currentChild < _children.size() - 1)
            return hashOtherChild(out);
        _hashing = false;
    }

    verify(!_dataMap.empty());
    verify(_currentChild == _children.size() - 1);
    StageState childStatus = _children[_currentChild]->work(out);
    if (childStatus != ADVANCED)
        return childStatus;

    const WorkingSetID id = *out;
    WorkingSetMember* member = _ws->get(id);
    if (!member->hasLoc())
        return flagWithoutLocation(id);

    auto held = _dataMap.find(member->loc);
    if (held == _dataMap.end()) {
        _ws->free(id);
        ++_commonStats.needTime;
        return NEED_TIME;
    }

    // Dropping the entry first takes off the charge as it was added, and makes a repeat of this
    // record from the last child a miss, so it is not returned twice.
    const WorkingSetID heldId = held->second;
    dropHeld(held);
    WorkingSetMember* heldMember = _ws->get(heldId);
    mergeMembers(heldMember, *member);
    _ws->free(id);

    // The filter runs after the merge, so it can use what every child supplied.
    if (passesFilter(heldMember, _filter)) {
        *out = heldId;
        ++_commonStats.advanced;
        return ADVANCED;
    }
    _ws->free(heldId);
    ++_commonStats.needTime;
    return NEED_TIME;
}

PlanStage::StageState AndHashStage::readFirstChild(WorkingSetID* out) {
    verify(_currentChild == 0);

    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState childStatus = _children[0]->work(&id);

    if (childStatus == ADVANCED) {
        WorkingSetMember* member = _ws->get(id);
        if (!member->hasLoc())
            return flagWithoutLocation(id);
        // The first child must not repeat a held record: overwriting the entry would lose the
        // earlier member and leave its charge behind.
        verify(_dataMap.end() == _dataMap.find(member->loc));
        _dataMap[member->loc] = id;
        _memUsage += memoryCharge(*member);
        ++_commonStats.needTime;
        return NEED_TIME;
    }

    if (childStatus == IS_EOF) {
        _currentChild = 1;
        // Nothing can intersect with an empty set, so the other children are never run.
        if (_dataMap.empty()) {
            _hashing = false;
            return IS_EOF;
        }
        _specificStats.mapAfterChild.push_back(_dataMap.size());
        ++_commonStats.needTime;
        return NEED_TIME;
    }

    return passUpChild(childStatus, id, out);
}

PlanStage::StageState AndHashStage::hashOtherChild(WorkingSetID* out) {
    verify(_currentChild > 0);

    WorkingSetID id = WorkingSet::INVALID_ID;
    StageState childStatus = _children[_currentChild]->work(&id);

    if (childStatus == ADVANCED) {
        WorkingSetMember* member = _ws->get(id);
        if (!member->hasLoc())
            return flagWithoutLocation(id);
        auto held = _dataMap.find(member->loc);
        if (held != _dataMap.end()) {
            _seenByChild.insert(member->loc);
            WorkingSetMember* heldMember = _ws->get(held->second);
            // Merging can add keys, so the charge is replaced: 128 becomes 148 after gaining a
            // 20-byte key.
            _memUsage -= memoryCharge(*heldMember);
            mergeMembers(heldMember, *member);
            _memUsage += memoryCharge(*heldMember);
        }
        _ws->free(id);
        ++_commonStats.needTime;
        return NEED_TIME;
    }

    if (childStatus == IS_EOF) {
        ++_currentChild;
        // Keeps only what this child returned too: with A, B and C held and a child that gave B
        // and D, B alone remains. The next iterator is taken before the erase invalidates the
        // current one.
        for (auto it = _dataMap.begin(); it != _dataMap.end();) {
            if (_seenByChild.count(it->first) != 0) {
                ++it;
                continue;
            }
            const WorkingSetID heldId = it->second;
            auto next = std::next(it);
            dropHeld(it);
            _ws->free(heldId);
            it = next;
        }
        _specificStats.mapAfterChild.push_back(_dataMap.size());
        // Marks left over would let records pass the next child without being returned by it.
        _seenByChild.clear();
        if (_dataMap.empty()) {
            _hashing = false;
            return IS_EOF;
        }
        ++_commonStats.needTime;
        return NEED_TIME;
    }

    return passUpChild(childStatus, id, out);
}

// The member is flagged rather than freed, and the stage carries on without it.
PlanStage::StageState AndHashStage::flagWithoutLocation(WorkingSetID id) {
    _ws->flagForReview(id);
    return NEED_TIME;
}

void AndHashStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    if (isEOF())
        return;

    invalidateChildren(dl, type);

    _seenByChild.erase(dl);

    auto held = _dataMap.find(dl);
    if (held == _dataMap.end())
        return;
    const WorkingSetID heldId = held->second;
    WorkingSetMember* member = _ws->get(heldId);
    verify(member->loc == dl);
    if (_hashing)
        ++_specificStats.flaggedInProgress;
    else
        ++_specificStats.flaggedButPassed;
    // The charge must come off before the fetch, which can change the member's size. Once out of
    // the map, the record can no longer be matched here, so it is flagged instead.
    dropHeld(held);
    fetchAndInvalidate(member);
    _ws->flagForReview(heldId);
}

std::unique_ptr<PlanStageStats> AndHashStage::getStats() {
    return statsWithChildren(STAGE_AND_HASH, _specificStats);
}

}  // namespace telvo
