// AndSortedStage: the intersection of two or more children that each return
// their results in ascending record-location order (file number, then
// offset). One child's current result is the target; every other child is
// worked, one call at a time, until it reaches the target or passes it. A
// target that every child reaches is returned, with the other children's
// index keys and computed data merged into it (mergeMembers), if it passes
// the filter; a child that passes it makes its own result the new target.
// Output is in ascending location order. The stage ends with the first
// child that ends or fails, freeing its target.
//
// A result without a location is flagged for review and takes no part. An
// invalidated target is made to own its document, flagged for review and
// dropped; the search starts again from the first child. The stage holds at
// most one member between calls. Owns its children; the working set and the
// filter are the caller's. One thread, as every stage.
#pragma once

#include <limits>
#include <memory>
#include <vector>

#include "telvo/db/exec/multi_child_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

// The sorted AND's statistics.
struct AndSortedStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<AndSortedStats>(*this);
    }

    // Entry i counts the targets taken from child i that another child
    // passed; empty until the first work, then one entry per child.
    std::vector<size_t> failedAnd;
    // Invalidations that hit the current target.
    size_t flagged = 0;
    // Intersected results that passed the filter (with a filter only).
    size_t matchTested = 0;
};

class AndSortedStage : public MultiChildStage {
public:
    // filter may be null.
    AndSortedStage(WorkingSet* ws, const MatchExpression* filter);
    ~AndSortedStage() override;

    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    static constexpr size_t kNoTarget = std::numeric_limits<size_t>::max();

    StageState findTarget(WorkingSetID* out);
    StageState moveTowardTarget(WorkingSetID* out);
    // Makes child's result at id the target and queues every other child.
    void setTarget(size_t child, WorkingSetID id);
    // No target and no pending child.
    void resetTarget();

    WorkingSet* _ws;
    const MatchExpression* _filter;
    size_t _targetNode = kNoTarget;
    DiskLoc _targetLoc;
    WorkingSetID _targetId = WorkingSet::INVALID_ID;
    // The children other than the target's, in index order, are worked in
    // turn: the first _nextPending of them have reached the target. None
    // without a target.
    size_t pendingCount() const {
        return _targetNode == kNoTarget ? 0 : _children.size() - 1;
    }
    // The index of the child that comes at place n of that order.
    size_t pendingChild(size_t n) const {
        return n < _targetNode ? n : n + 1;
    }
    size_t _nextPending = 0;
    bool _done = false;
    AndSortedStats _specificStats;
};

}  // namespace telvo
