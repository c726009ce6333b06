// IndexScan: the leaf stage that reads one B-tree index between bounds and
// hands out, for each entry in bounds, a member with the record location and
// the index key (LOC_AND_IDX), never reading the record. Simple-range bounds
// (a start and an end key) are walked entry by entry; per-field interval
// lists are checked key by key by an IndexBoundsChecker, whose advice makes
// the cursor jump over keys out of bounds. On a multikey index a location is
// handed out once, unless the caller asks for every entry.
//
// keysExamined counts each key the cursor stands on once, when it is reached:
// in simple-range mode the keys inside the range, in interval-list mode every
// key the checker does not declare past the bounds. A nonzero maxScan ends
// the scan when one more key would take keysExamined past it, in both modes,
// so every key counted inside the bounds is handed out (subject to the
// filter and the duplicate test).
//
// The stage owns its index cursor and checker; the index descriptor, the
// working set and the filter belong to the caller and outlive the stage. The
// cursor's position is valid only under the database lock: prepareToYield
// saves it, recoverFromYield restores it. One thread, as every stage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/index_bounds.h"

namespace telvo {

class BtreeIndexCursor;
class IndexAccessMethod;
class IndexCursor;
class IndexDescriptor;
class PreparedIndexKey;

struct IndexScanParams {
    // The index to scan; not owned.
    const IndexDescriptor* descriptor = nullptr;
    IndexBounds bounds;
    // 1 forwards through the index, -1 backwards.
    int direction = 1;
    // Hand out every entry, even repeated locations of a multikey index.
    bool doNotDedup = false;
    // The most keys to examine; 0 for no bound.
    uint64_t maxScan = 0;
    // Give every result the key with the key pattern's field names as its
    // COMPUTED_INDEX_KEY datum.
    bool addKeyMetadata = false;
    // Hand out members with no index key (LOC_AND_IDX, keyData empty), for
    // a caller that replaces them unread with the document; no filter and
    // no key metadata go with it. Which keys are examined, and every
    // statistic, stay as with the keys.
    bool withoutKeys = false;
};

struct IndexScanStats : public SpecificStats {
    // keyPattern and indexBounds own their bytes in the copy.
    std::unique_ptr<SpecificStats> clone() const override;

    std::string indexType;
    // The "name" field of the index's spec document.
    std::string indexName;
    BSONObj keyPattern;
    // The bounds in document form; empty for a simple range.
    BSONObj indexBounds;
    int direction = 1;
    // Whether the index was multikey when the stage was made.
    bool isMultiKey = false;
    // Recoveries that found the cursor on another entry than the saved one.
    uint64_t yieldMovedCursor = 0;
    // Entries checked against the locations already handed out.
    uint64_t dupsTested = 0;
    uint64_t dupsDropped = 0;
    // Deletions of a location that had been handed out.
    uint64_t seenInvalidated = 0;
    // Members that passed a non-null filter.
    uint64_t matchTested = 0;
    uint64_t keysExamined = 0;
};

class IndexScan : public PlanStage, public KeptBlocksAllocated<IndexScan, kKeptStages> {
public:
    // Looks up the index's access method and multikey state; opens nothing.
    // filter may be null; it is applied to each member's index key. The
    // stage keeps params, bounds included: a caller done with its own moves
    // them in, and the bounds are not copied.
    IndexScan(IndexScanParams params, WorkingSet* ws, const MatchExpression* filter);
    ~IndexScan() override;

    // Never answers NEED_FETCH, DEAD or FAILURE. A failed opening seek logs
    // "Seek failed: " with the status and ends the scan.
    StageState work(WorkingSetID* out) override;
    bool isEOF() override;
    void prepareToYield() override;
    // A cursor that cannot be restored ends the scan quietly.
    void recoverFromYield() override;
    // A deleted location that was handed out is forgotten, so a new record
    // at the same place is not taken for a repeat.
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    // Opens and positions the cursor (the first work).
    void openCursor();
    // Decides whether the cursor's current entry is past the bounds (or past
    // maxScan), jumping over keys out of bounds in interval-list mode, and
    // counts the key it stops on.
    void checkEnd();
    // Encodes the ends of bounds of one field into _inPlaceBounds, or
    // leaves it empty.
    void prepareInPlaceBounds();
    // The encoded form in _inPlaceBounds of the interval start at value
    // (an interval's own start, as the checker's seek points are), or null
    // where there is none.
    const char* encodedIntervalStart(const BSONElement* value) const;
    // The checker's verdict on the cursor's entry, its stored key compared
    // with the encoded ends where it lies; nothing, with the checker
    // unchanged, where the key is no sound compact key of one element (the
    // decoded key then goes to the checker, which judges or refuses it).
    std::optional<IndexBoundsChecker::KeyState> checkKeyInPlace();
    // Counts the current key as examined; false, with the scan ended, when
    // maxScan keys were already examined.
    bool examineKey();
    void markAtEnd();

    WorkingSet* _ws;
    const IndexAccessMethod* _accessMethod;
    std::unique_ptr<IndexCursor> _indexCursor;
    const IndexDescriptor* _descriptor;
    bool _atEnd = false;
    const MatchExpression* _filter;
    bool _dedup;
    std::unordered_set<DiskLoc, DiskLoc::Hasher> _returnedLocs;
    // The key at the cursor, owned, when the bounds check converted it.
    BSONObj _keyAtCursor;
    bool _haveKeyAtCursor = false;
    // The record location of the cursor's entry, read with the key, when
    // the key was read from the entry's slot (getValue's answer).
    std::optional<DiskLoc> _locAtCursor;
    BSONObj _savedKey;
    DiskLoc _savedLoc;
    bool _cursorMoved = false;
    IndexScanParams _params;

    // Simple-range mode over a B-tree cursor: the end key prepared for the
    // end test of every entry; null otherwise.
    BtreeIndexCursor* _rangeCursor = nullptr;
    std::unique_ptr<PreparedIndexKey> _preparedEndKey;

    // Interval-list mode only: the checker and its advice for the next jump.
    // Held in place: a point lookup opens one scan, and each allocation of
    // its opening is paid once per lookup.
    std::optional<IndexBoundsChecker> _checker;
    BtreeIndexCursor* _btreeCursor = nullptr;
    int _prefixLength = 0;
    bool _afterPrefix = false;
    IndexSeekPoint _seekPoint;
    // The keys the checker reads, decoded here rather than each into an
    // allocation of its own; a key handed out is copied out of it (one
    // judged in place is decoded for the hand-out alone).
    BufBuilder _checkedKeys{0};
    // Bounds of one field whose interval ends all have a compact form: the
    // ends, encoded once, against which a stored compact key of one element
    // is checked in place, without being decoded (checkKeyInPlace). Interval
    // i's start is at _boundOffsets[2 * i] of _inPlaceBounds, its end at
    // _boundOffsets[2 * i + 1]; empty otherwise. The encoded ends of a few
    // points are kept in the stage itself, more in _boundBytes.
    static constexpr int kInlineBoundBytes = 32;
    char _inlineBounds[kInlineBoundBytes];
    BufBuilder _boundBytes{0};
    const char* _inPlaceBounds = nullptr;
    boost::container::small_vector<int, 2> _boundOffsets;

    CommonStats _commonStats;
    IndexScanStats _specificStats;
    bool _boundsRendered = false;
};

}  // namespace telvo
