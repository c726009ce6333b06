// Count: the leaf stage of a fast count. It walks one contiguous range of a
// B-tree index and answers ADVANCED once per entry in the range, carrying no
// member (WorkingSet::INVALID_ID in *out); the runner counts those answers.
// Only the index is read: no document, no working-set member. Over a multikey
// index a record with several keys in the range is counted once.
//
// The index must be a B-tree index of a collection the caller holds locked;
// the descriptor and the working set are the caller's and outlive the stage,
// which owns its two cursors. One thread, as every stage.
#pragma once

#include <memory>
#include <optional>
#include <unordered_set>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"

namespace telvo {

class BtreeIndexCursor;
class IndexAccessMethod;
class IndexDescriptor;
class PreparedIndexKey;

struct CountParams {
    const IndexDescriptor* descriptor = nullptr;
    BSONObj startKey;
    // Whether entries whose key equals startKey are counted.
    bool startKeyInclusive = false;
    BSONObj endKey;
    // Whether entries whose key equals endKey are counted.
    bool endKeyInclusive = false;
};

class Count : public PlanStage {
public:
    // The first work opens the cursors and answers NEED_TIME; a range of k
    // entries (k records over a multikey index) then gives k ADVANCED
    // answers and IS_EOF. Never FAILURE or DEAD.
    Count(const CountParams& params, WorkingSet* ws);
    ~Count() override;

    StageState work(WorkingSetID* out) override;
    // Once the cursors are open, each entry counted by work is counted in
    // the batch. Otherwise work's own answers.
    StageState workCounting(int maxWorks, int* worked, long long* counted, WorkingSetID* out) override;
    // False before the first work.
    bool isEOF() override;
    // A failed restore of a cursor ends the count at what it has counted.
    void prepareToYield() override;
    void recoverFromYield() override;
    // Not counted in invalidates. A deleted location may be counted again
    // when a new record takes it.
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    // isEOF, answered in line for the stage's own steps.
    inline bool atEnd() const;
    void initIndexCursor();
    // work's step once the cursors are open: IS_EOF at the end, else the
    // entry counted (ADVANCED) or skipped as a record counted already
    // (NEED_TIME), each counted in the statistics.
    inline StageState step();
    // step, with the entries of a bucket inside the range that need no
    // de-duplication counted without checkEnd while the cursor stays in
    // the bucket on entries its moves checked.
    inline StageState countingStep();
    // Sets _hitEnd when the start cursor has passed the range's end.
    [[gnu::always_inline]] inline void checkEnd();
    // Whether the start cursor's entry lies past the range's end, compared
    // with it; sets _currentRecord when the comparison read it.
    bool pastEnd();
    // Sets _judgedBucket to the start cursor's bucket and judges it.
    void judgeBucket();
    // Sets _shouldDedup from the catalog.
    void readMultikey();

    [[maybe_unused]] WorkingSet* _workingSet;
    const IndexDescriptor* _descriptor;
    const IndexAccessMethod* _iam;
    std::unique_ptr<BtreeIndexCursor> _btreeCursor;
    // Stands on the first entry past the range; never moved by work.
    std::unique_ptr<BtreeIndexCursor> _endCursor;
    // The locations counted, filled only when de-duplicating.
    std::unordered_set<DiskLoc, DiskLoc::Hasher> _returned;
    CountParams _params;
    // endKey under the key pattern, for the end test of every entry.
    std::unique_ptr<PreparedIndexKey> _preparedEndKey;
    // The record location of the start cursor's entry, read by the end test
    // of that entry when it compared in place, which checked the entry as
    // getValue does; until the cursor moves or yields.
    std::optional<DiskLoc> _currentRecord;
    // The bucket the start cursor stood in at the last end test. While the
    // cursor stays in it, it steps from entry to entry of that bucket, each
    // checked against the next as it comes, so that it reaches the last
    // before it counts is answered: when that last entry lies inside the
    // range (and the end cursor stands in another bucket), so does every
    // entry the cursor comes to there, which _bucketInsideRange then says.
    // Forgotten at a yield.
    DiskLoc _judgedBucket;
    bool _bucketInsideRange = false;
    // Whether the last end test found the start cursor's entry in a bucket
    // inside the range with its key checked by the move that came to it,
    // until the cursor moves or yields.
    bool _entryCheckedInRange = false;
    bool _hitEnd = false;
    bool _shouldDedup = false;
    CommonStats _commonStats;
};

}  // namespace telvo
