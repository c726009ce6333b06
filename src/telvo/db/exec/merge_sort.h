// MergeSortStage: merges children that each return their results sorted by
// one sort pattern into one stream sorted by it. It holds at most one current
// result per child and returns the smallest; the child whose result was
// returned is worked again before anything else is returned, so the first
// result comes only once every child has delivered one or ended. With dedup,
// a result whose record location was already admitted is dropped.
//
// A pattern field's value of exactly -1 sorts that field descending, any
// other value ascending; values are read from a member's document, else from
// its index keys, and compared in BSON element order. Results equal on every
// pattern field come out in an order the merge chooses.
//
// A result waiting in the merge whose record is invalidated is made to own
// its document and flagged for review, then dropped when its turn comes.
// Owns its children; the working set is the caller's. One thread, as every
// stage.
#pragma once

#include <list>
#include <memory>
#include <queue>
#include <unordered_set>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/multi_child_stage.h"
#include "telvo/db/exec/working_set.h"

namespace telvo {

struct MergeSortStageParams {
    // Shared with the caller's buffer.
    BSONObj pattern;
    bool dedup = true;
};

struct MergeSortStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<MergeSortStats>(*this);
    }

    // Results with a location that went through the duplicate test.
    size_t dupsTested = 0;
    size_t dupsDropped = 0;
    // Invalidations that hit a result waiting in the merge.
    size_t forcedFetches = 0;
};

class MergeSortStage : public MultiChildStage {
public:
    MergeSortStage(const MergeSortStageParams& params, WorkingSet* ws);
    ~MergeSortStage() override;

    // Takes child and queues it to be worked; all children are added before
    // the first work.
    void addChild(PlanStage* child);

    StageState work(WorkingSetID* out) override;
    // True when no child waits to be worked and the merge is empty.
    bool isEOF() override;
    // Also after the end.
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    // The current result of a child.
    struct StageWithValue {
        WorkingSetID id;
        PlanStage* stage;
    };
    using MergingRef = std::list<StageWithValue>::iterator;

    // The merge order: whether lhs sorts after rhs.
    class StageWithValueComparison {
    public:
        StageWithValueComparison(WorkingSet* ws, const BSONObj& pattern)
            : _ws(ws), _pattern(pattern) {}
        bool operator()(const MergingRef& lhs, const MergingRef& rhs) const;

    private:
        WorkingSet* _ws;
        BSONObj _pattern;
    };

    WorkingSet* _ws;
    BSONObj _pattern;
    bool _dedup;
    // Locations already admitted to the merge, with dedup only.
    std::unordered_set<DiskLoc, DiskLoc::Hasher> _seenLocs;
    // Children without a result in the merge and not at their end.
    std::queue<PlanStage*> _childrenToWork;
    // The current result of each child that has one; new entries at the front.
    std::list<StageWithValue> _mergingEntries;
    // The smallest entry on top.
    std::priority_queue<MergingRef, std::vector<MergingRef>, StageWithValueComparison> _merging;
    MergeSortStats _specificStats;
};

}  // namespace telvo
