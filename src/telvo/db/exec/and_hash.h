// AndHashStage: the intersection, by record location, of two or more
// children that return their results in any order. The first child is read
// whole into a table from location to member; each middle child narrows the
// table to the locations it also returns, merging its members' index keys
// and computed data into the held ones (mergeMembers); the last child is
// streamed, and each of its results whose location is still held is
// returned as the held member, merged once more, if it passes the filter.
// Results come out in the last child's order, each location at most once.
// A result without a location is flagged for review and takes no part.
//
// The held members are charged the BSON size of their document and of each
// of their index keys, plus 8 bytes each; past the memory limit the stage
// fails as the other buffering stages do (stage_memory_limit.h).
//
// A held record that is invalidated is made to own its document, flagged
// for review and dropped from the intersection; this stage neither returns
// nor frees it. Owns its children; the working set and the filter are the
// caller's. One thread, as every stage.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "telvo/db/exec/multi_child_stage.h"
#include "telvo/db/exec/stage_memory_limit.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"

namespace telvo {

// The hashed AND's statistics.
struct AndHashStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<AndHashStats>(*this);
    }

    // Invalidations that hit a held location after every hashed child had
    // returned it.
    size_t flaggedButPassed = 0;
    // Invalidations that hit a held location while children were hashed.
    size_t flaggedInProgress = 0;
    // The number of held locations after each hashed child ended, in child
    // order.
    std::vector<size_t> mapAfterChild;
};

class AndHashStage : public MultiChildStage {
public:
    // filter may be null. maxMemoryUsageBytes bounds the charge of the held
    // members. The stage needs at least two children.
    AndHashStage(WorkingSet* ws, const MatchExpression* filter,
                 uint64_t maxMemoryUsageBytes = kMaxStageMemoryUsageBytes);
    ~AndHashStage() override;

    StageState work(WorkingSetID* out) override;
    // False while children are hashed; then true once nothing is held or the
    // last child has ended.
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    StageState readFirstChild(WorkingSetID* out);
    StageState hashOtherChild(WorkingSetID* out);
    // Flags a result that has no location; it takes no part in the AND.
    StageState flagWithoutLocation(WorkingSetID id);
    // Removes the held entry at it, releasing its charge.
    void dropHeld(std::unordered_map<DiskLoc, WorkingSetID, DiskLoc::Hasher>::iterator it);

    static uint64_t memoryCharge(const WorkingSetMember& member);

    WorkingSet* _ws;
    const MatchExpression* _filter;
    // The locations every child hashed so far returned, each with the
    // member holding the merged data for it.
    std::unordered_map<DiskLoc, WorkingSetID, DiskLoc::Hasher> _dataMap;
    // While a middle child is hashed: the held locations it returned.
    std::unordered_set<DiskLoc, DiskLoc::Hasher> _seenByChild;
    bool _hashing = true;
    size_t _currentChild = 0;
    // The charge of the members in _dataMap.
    uint64_t _memUsage = 0;
    uint64_t _maxMemUsage;
    // Set by the first work that finds the charge above the limit.
    bool _memoryLimitExceeded = false;
    AndHashStats _specificStats;
};

}  // namespace telvo
