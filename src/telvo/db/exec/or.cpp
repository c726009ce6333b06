#include "telvo/db/exec/or.h"

#include "telvo/db/exec/filter.h"

namespace telvo {

OrStage::OrStage(WorkingSet* ws, bool dedup, const MatchExpression* filter)
    : _ws(ws), _filter(filter), _dedup(dedup) {}

OrStage::~OrStage() = default;

void OrStage::addChild(PlanStage* child) {
    _children.emplace_back(child);
}

bool OrStage::isEOF() {
    return _currentChild >= _children.size();
}

PlanStage::StageState OrStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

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

    passUpChildAnswer(childStatus, id, out, &_commonStats);
    return childStatus;
}

void OrStage::prepareToYield() {
    ++_commonStats.yields;
    for (auto& child : _children)
        child->prepareToYield();
}

void OrStage::recoverFromYield() {
    ++_commonStats.unyields;
    for (auto& child : _children)
        child->recoverFromYield();
}

void OrStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    if (isEOF())
        return;

    for (auto& child : _children)
        child->invalidate(dl, type);

    if (_dedup && type == INVALIDATION_DELETION && _seenLocs.erase(dl) != 0)
        ++_specificStats.locsForgotten;
}

std::unique_ptr<PlanStageStats> OrStage::getStats() {
    _commonStats.isEOF = isEOF();
    auto stats = std::make_unique<PlanStageStats>(_commonStats, STAGE_OR);
    stats->specific = _specificStats.clone();
    for (auto& child : _children)
        stats->children.push_back(child->getStats());
    return stats;
}

}  // namespace telvo
