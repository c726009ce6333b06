// FetchStage: turns its child's results that carry only a record location and
// index keys into results that carry the document, borrowed from the mapped
// data file, and drops those the filter rejects. A record whose page is not
// estimated to be in memory is not read under the lock: the stage answers
// NEED_FETCH with the member's id, and the next work hands that member out
// (read without testing again) before asking the child for anything new. At
// most one such fetch is pending; if its record is invalidated meanwhile the
// member takes a copy of the document and is handed out from it. Results that
// already carry a document pass through without touching their record.
//
// The fail points "fetchInMemoryFail" and "fetchInMemorySucceed" force the
// residency test to answer "not in memory" (the first wins) or "in memory".
//
// Owns its child; the working set and the filter are the caller's. One
// thread, as every stage.
#pragma once

#include <cstdint>
#include <memory>

#include "telvo/db/exec/single_child_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/util/fail_point.h"

namespace telvo {

extern FailPoint fetchInMemoryFail;
extern FailPoint fetchInMemorySucceed;

struct FetchStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<FetchStats>(*this);
    }

    // Child results that already carried a document.
    uint64_t alreadyHasObj = 0;
    // Reported for explain; the stage counts no forced fetches.
    uint64_t forcedFetches = 0;
    // Results that passed a non-null filter.
    uint64_t matchTested = 0;
};

class FetchStage : public SingleChildStage, public KeptBlocksAllocated<FetchStage, kKeptStages> {
public:
    // filter may be null. The child's members must carry a document or be
    // LOC_AND_IDX (internal assertion otherwise).
    FetchStage(WorkingSet* ws, PlanStage* child, const MatchExpression* filter);
    ~FetchStage() override;

    StageState work(WorkingSetID* out) override;
    // False while a fetch is pending, whatever the child says.
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    // Hands out the member the caller was asked to bring into memory.
    StageState fetchCompleted(WorkingSetID* out);
    // ADVANCED with id when the member passes the filter; otherwise the
    // member is freed and the answer is NEED_TIME.
    StageState returnIfMatches(WorkingSetMember* member, WorkingSetID id, WorkingSetID* out);

    WorkingSet* _ws;
    const MatchExpression* _filter;
    WorkingSetID _idBeingPagedIn = WorkingSet::INVALID_ID;
    FetchStats _specificStats;
};

}  // namespace telvo
