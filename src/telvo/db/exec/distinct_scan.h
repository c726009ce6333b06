// DistinctScan: answers a distinct-values request from a B-tree index. Within
// the bounds it returns the first entry of each run of entries that agree on
// the key's fields up to and including the field at fieldNo, then jumps over
// the rest of the run, so its cost grows with the number of distinct values
// rather than with the number of entries. Each result is a LOC_AND_IDX member
// holding the entry's location and one IndexKeyDatum (the key pattern and the
// full key); the caller reads the value from the key. Both are views, so that
// a result costs no allocation and no shared count: the key views a block of
// the stage that its next work overwrites, the pattern the descriptor's,
// which only a yield can take away. The caller therefore consumes a member
// before it works the stage again or yields, as a projection does.
//
// A run is returned once per distinct leading value, never dropped because
// an earlier run pointed at the same record: over a multikey index one record
// starts a run for each of its values.
//
// An index key of null stands both for a stored null and for a field the
// document lacks, which has no value at all. A run of null keys is therefore
// not trusted: its entries are stepped through one by one, each document
// looked at, and the run returned from the first entry whose document holds
// null at the field; a run of documents that all lack it returns nothing.
// Other keys are never checked against their documents.
//
// The index must be a B-tree index of a collection the caller holds locked;
// the descriptor and the working set are the caller's, returned members
// belong to the caller, and the stage owns its cursor and bounds checker.
// One thread, as every stage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/query/index_bounds.h"
#include "telvo/foundation/ordered_set_insert.h"

namespace telvo {

class BSONElement;
class BtreeIndexCursor;
class IndexAccessMethod;
class IndexDescriptor;

struct DistinctParams {
    const IndexDescriptor* descriptor = nullptr;
    // 1 reads forwards; any other value backwards.
    int direction = 1;
    // One interval list per key-pattern field; copied into the stage.
    IndexBounds bounds;
    // The 0-based position in the key pattern of the field whose distinct
    // values are wanted.
    int fieldNo = 0;
};

// The distinct scan's statistics.
struct DistinctScanStats : public SpecificStats {
    std::unique_ptr<SpecificStats> clone() const override {
        return std::make_unique<DistinctScanStats>(*this);
    }

    // Keys the bounds checker judged in bounds or to be jumped from; entries
    // jumped over are not counted.
    uint64_t keysExamined = 0;
};

class DistinctScan : public PlanStage {
public:
    DistinctScan(const DistinctParams& params, WorkingSet* ws);
    ~DistinctScan() override;

    // The first work opens and positions the cursor. A run whose leading
    // values were already returned answers NEED_TIME. Never FAILURE or DEAD.
    StageState work(WorkingSetID* out) override;
    // Whether a result's member gives, as the value of field
    // (WorkingSetMember::getFieldDotted from its one key), its key's value
    // at fieldNo: fieldNo is 0 and the key pattern's first field is named
    // field.
    bool handsOutValueOf(StringData field) const;
    // As work, counted as work, except that a result is handed out as its
    // key's value at fieldNo, with no member: a view of a block of the stage,
    // valid until the next work or yield. For a stage that handsOutValueOf
    // the field read.
    StageState workToValue(BSONElement* value);
    // False before the first work.
    bool isEOF() override;
    // A failed restore of the cursor ends the scan quietly.
    void prepareToYield() override;
    void recoverFromYield() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    // Orders leading key values (fields unnamed) in the canonical order.
    struct KeyPrefixLess {
        bool operator()(const BSONObj& a, const BSONObj& b) const {
            return a.woCompare(b, BSONObj(), false) < 0;
        }
    };

    // The work of work and workToValue up to a result: on ADVANCED the
    // result's key (a view of a block of the stage) and record location.
    StageState workToKey(BSONObj* key, DiskLoc* loc);
    // isEOF, answered in line for the stage's own steps.
    bool atEnd() const;
    void initIndexCursor();
    // Reads the cursor's key into _currentKey, a view of
    // _keyBlocks[_readInto].
    void readKey();
    // readKey, in line where each step of the scan reads its key.
    void readKeyInLine();
    // Moves the cursor to the next key within the bounds, or ends the scan;
    // keyRead says _currentKey already holds the cursor's key.
    void checkEnd(bool keyRead = false);
    // The part of checkEnd that asks the bounds checker.
    void checkBounds();
    // Moves the cursor past the run that starts at runKey: to the first
    // entry whose leading values differ, or to the end. Sets
    // _nextRunOrder when it learns the order of the entry it stops at.
    void moveToNextRun(const BSONObj& runKey);
    // Whether a and b agree on the values of their first fieldNo + 1 fields.
    bool sameLeadingValues(const BSONObj& a, const BSONObj& b) const;
    // The first fieldNo + 1 values of key; key itself when it has no more
    // fields, since the comparison ignores field names.
    BSONObj leadingValues(const BSONObj& key) const;
    // Whether the document at loc holds null (not nothing) at the field
    // whose distinct values are wanted.
    bool documentHoldsNull(const DiskLoc& loc) const;
    // Remembers the leading values of key and says whether no run returned
    // before had them. knownOrder, when not 0, is the order of those values
    // to the last ones returned (1 after them, -1 before), already compared.
    bool firstReturnOfKey(const BSONObj& key, int knownOrder);
    // firstReturnOfKey for prefix, the leading values themselves.
    bool firstReturnOf(const BSONObj& prefix, int knownOrder);
    // The bytes of a copy of values in _keptChunks, which live as long as
    // the stage.
    const char* keepBytes(const BSONObj& values);
    const char* keepBytesInNewChunk(const BSONObj& values);
    // keepBytes, as an object.
    BSONObj keepCopy(const BSONObj& values);
    // Puts every kept copy into _returnedSet, which answers from then on.
    void moveReturnedIntoSet();

    WorkingSet* _workingSet;
    const IndexDescriptor* _descriptor;
    const IndexAccessMethod* _iam;
    // A view of the descriptor's key pattern, for the members returned.
    BSONObj _keyPatternView;
    // The dotted path of the field at fieldNo.
    std::string _fieldPath;
    std::unique_ptr<BtreeIndexCursor> _btreeCursor;
    bool _hitEnd = false;
    // The leading values of every run returned, copied one after another
    // into chunks in the order returned. While each extends one order of
    // KeyPrefixLess (rising or falling, as the runs of a sound index come)
    // a new prefix is compared with the last alone; the first against that
    // order moves them all into _returnedSet. Membership always answers as
    // a set of every prefix returned would.
    struct KeptChunk {
        std::unique_ptr<char[]> bytes;
        std::size_t used = 0;
        std::size_t capacity = 0;
    };
    std::vector<KeptChunk> _keptChunks;
    bool _anyReturned = false;
    // The bytes of the kept copy of the last prefix returned, while not in
    // the set: a pointer, not an object, so that keeping the copy of each
    // run stores one word (an object made and moved here is written in
    // parts and read back whole, a load the processor cannot forward).
    const char* _lastReturned = nullptr;
    // 1 while the prefixes rise, -1 while they fall, 0 before the second.
    int _returnedOrder = 0;
    bool _returnedInSet = false;
    std::set<BSONObj, KeyPrefixLess> _returnedSet;
    // The order of the leading values of the cursor's key to those of the
    // key the last work took (1 after, -1 before), when moveToNextRun
    // compared them and the cursor has not moved since; 0 otherwise. The
    // next work uses it in place of comparing with the last prefix
    // returned, when the last work returned its key's.
    int _nextRunOrder = 0;
    // The key at the cursor's position while the scan is not at its end, a
    // view of a block of the stage, so that it outlives a move of the cursor.
    BSONObj _currentKey;
    // The record location of the cursor's entry, read from its slot with
    // _currentKey; nothing when the cursor stood outside its bucket's
    // slots, where reading the location raises the cursor's error.
    std::optional<DiskLoc> _currentLoc;
    // The blocks keys are read into, in turn: work reads the keys after a
    // run's first into the block that does not hold it, and the next work
    // overwrites the block of the key it returned before.
    BufBuilder _keyBlocks[2];
    int _readInto = 0;
    // The cursor's key and location at the last yield; the key views
    // _savedKeyBlock, which allocates nothing before the first yield.
    BufBuilder _savedKeyBlock{0};
    BSONObj _savedKey;
    DiskLoc _savedLoc;
    DistinctParams _params;
    // Reads _params.bounds.
    std::unique_ptr<IndexBoundsChecker> _checker;
    // Whether the bounds hold every key, so that no key needs the checker.
    bool _boundsHoldEveryKey = false;
    // The checker's seek target for the next jump.
    int _keyEltsToUse = 0;
    bool _movePastKeyElts = false;
    IndexSeekPoint _keyElts;
    CommonStats _commonStats;
    DistinctScanStats _specificStats;
};

}  // namespace telvo
