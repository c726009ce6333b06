// OplogStart: finds where a forward read of an oplog collection must begin
// so that it meets every entry the filter selects. It scans backwards from
// the newest record; the first record the filter rejects is the start point,
// answered once as a LOC_AND_UNOWNED_OBJ member. Once a matching record has
// been seen and the backward scan has run for the time limit, it stops
// reading record by record and hops backwards extent by extent, testing the
// first record of each; the first such record the filter rejects is the
// start point. IS_EOF means no start point short of the collection's
// beginning (or, in a wrapped capped collection, its oldest extent) was
// found, and the caller plans the query as usual.
//
// Owns its backward collection scan; the working set and the filter (never
// null) are the caller's. Needs a current database from its first work on.
// Keeps no statistics: getStats answers null. One thread, as every stage.
#pragma once

#include <memory>
#include <string>

#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/timer.h"

namespace telvo {

class Extent;
class MatchExpression;
class NamespaceDetails;

class OplogStart : public PlanStage {
public:
    // How long the backward scan reads record by record once a matching
    // record has been seen, in whole seconds.
    static constexpr int kBackwardScanTimeLimitSeconds = 5;

    // Reads nothing. backwardScanTimeLimitSeconds lets tests switch to
    // extent hopping without waiting.
    OplogStart(const std::string& ns, const MatchExpression* filter, WorkingSet* workingSet,
               int backwardScanTimeLimitSeconds = kBackwardScanTimeLimitSeconds);
    ~OplogStart() override;

    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    void prepareToYield() override;
    void recoverFromYield() override;
    // A DELETION of the record under test while hopping makes the next work
    // answer IS_EOF; MUTATION changes nothing.
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    // Null: the stage keeps no statistics.
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    StageState workBackwardsScan(WorkingSetID* out);
    void switchToExtentHopping();
    StageState workExtentHopping(WorkingSetID* out);
    // The first record of the nearest earlier non-empty extent before e;
    // null when there is none (or, in a wrapped capped collection, when the
    // walk comes back to the extent inserts fill).
    DiskLoc firstRecordOfEarlierExtent(const Extent* e) const;

    std::unique_ptr<CollectionScan> _cs;
    // Scanning backwards: the last record seen that matched; hopping: the
    // record under test.
    DiskLoc _curloc;
    bool _needInit = true;
    bool _backwardsScanning = false;
    bool _extentHopping = false;
    bool _done = false;
    const NamespaceDetails* _nsd = nullptr;
    Timer _timer;
    WorkingSet* _workingSet;
    const std::string _ns;
    const MatchExpression* _filter;
    const int _backwardScanTimeLimitSeconds;
};

}  // namespace telvo
