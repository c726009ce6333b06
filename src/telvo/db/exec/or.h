// OrStage: the union of its children's results. The children are drained one
// after the other in the order they were added; with dedup, a result whose
// record location an earlier result already had is dropped (results without
// a location are never duplicates), and with a filter, a result that does not
// match it is dropped. A location stays seen until its record is deleted.
// Each seen location is charged 8 bytes; past the memory limit the stage
// fails as the other buffering stages do (stage_memory_limit.h).
// Owns its children; the working set and the filter are the caller's. The
// stage holds no member between calls. One thread, as every stage.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "telvo/db/exec/multi_child_stage.h"
#include "telvo/db/exec/stage_memory_limit.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"

namespace telvo {

struct OrStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<OrStats>(*this);
    }

    // Results with a location that went through the duplicate test.
    size_t dupsTested = 0;
    size_t dupsDropped = 0;
    // Seen locations forgotten because their record was deleted.
    size_t locsForgotten = 0;
    // Entry i counts child i's results that passed the filter (with a filter
    // only); empty until the first work, then one entry per child.
    std::vector<size_t> matchTested;
};

class OrStage : public MultiChildStage {
public:
    // filter may be null. maxMemoryUsageBytes bounds the charge of the seen
    // locations.
    OrStage(WorkingSet* ws, bool dedup, const MatchExpression* filter,
            uint64_t maxMemoryUsageBytes = kMaxStageMemoryUsageBytes);
    ~OrStage() override;

    StageState work(WorkingSetID* out) override;
    // True once every child has ended; from the start without children.
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    WorkingSet* _ws;
    const MatchExpression* _filter;
    // The child being drained.
    size_t _currentChild = 0;
    bool _dedup;
    // Every location that passed the duplicate test, with dedup only.
    std::unordered_set<DiskLoc, DiskLoc::Hasher> _seenLocs;
    uint64_t _maxMemUsage;
    // Set by the first work that finds the charge above the limit.
    bool _memoryLimitExceeded = false;
    OrStats _specificStats;
};

}  // namespace telvo
