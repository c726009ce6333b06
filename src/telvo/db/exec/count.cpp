#include "telvo/db/exec/count.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/exec/btree_cursor_for.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/db/index/prepared_index_key.h"

namespace telvo {

Count::Count(const CountParams& params, WorkingSet* ws)
    : _workingSet(ws),
      _descriptor(params.descriptor),
      _iam(params.descriptor->getCollection()->getIndexCatalog()->getIndex(params.descriptor)),
      _params(params),
      _preparedEndKey(std::make_unique<PreparedIndexKey>(_params.endKey, _descriptor->keyPattern())) {
    readMultikey();
}

Count::~Count() = default;

inline bool Count::atEnd() const {
    return _btreeCursor && (_hitEnd || _btreeCursor->isEOF());
}

void Count::checkEnd() {
    _currentRecord.reset();
    _entryCheckedInRange = false;
    if (atEnd())
        return;
    if (_btreeCursor->currentBucket() != _judgedBucket)
        judgeBucket();
    // An entry whose key the move checked needs no comparison of its own
    // in a bucket inside the range, and cannot be where the end cursor
    // stands, in another bucket; the last entry, checked against no
    // neighbour, is always compared.
    if (_bucketInsideRange && _btreeCursor->keyCheckedByMove()) {
        _hitEnd = false;
        _entryCheckedInRange = true;
        return;
    }
    if (pastEnd()) {
        _hitEnd = true;
        return;
    }
    _hitEnd = _btreeCursor->pointsAtSamePlace(*_endCursor);
}

bool Count::pastEnd() {
    DiskLoc record;
    const std::optional<int> inPlace = _btreeCursor->compareKeyInPlaceAfterMove(*_preparedEndKey, &record);
    if (inPlace)
        _currentRecord = record;
    const int cmp = inPlace ? *inPlace
                            : _btreeCursor->getKey().woCompare(_params.endKey, _descriptor->keyPattern(), false);
    return cmp > 0 || (cmp == 0 && !_params.endKeyInclusive);
}

void Count::judgeBucket() {
    _judgedBucket = _btreeCursor->currentBucket();
    _bucketInsideRange = false;
    if (_endCursor->currentBucket() == _judgedBucket)
        return;
    const std::optional<int> last = _btreeCursor->compareLastKeyOfBucketInPlace(*_preparedEndKey);
    _bucketInsideRange = last && (*last < 0 || (*last == 0 && _params.endKeyInclusive));
}

void Count::readMultikey() {
    _shouldDedup = _descriptor->getCollection()->getIndexCatalog()->isMultikey(_descriptor);
}

void Count::initIndexCursor() {
    _btreeCursor = newBtreeCursor(_iam, 1);
    _btreeCursor->seek(_params.startKey, !_params.startKeyInclusive);
    _endCursor = newBtreeCursor(_iam, 1);
    _endCursor->seek(_params.endKey, _params.endKeyInclusive);
    checkEnd();
}

bool Count::isEOF() {
    return atEnd();
}

inline PlanStage::StageState Count::step() {
    if (atEnd())
        return IS_EOF;

    // In a bucket inside the range the entry's location is read only to
    // de-duplicate: the move checked the entry, so reading it raises nothing.
    const bool readLoc = _shouldDedup || !_entryCheckedInRange;
    const DiskLoc loc = _currentRecord ? *_currentRecord : (readLoc ? _btreeCursor->getValue() : DiskLoc());
    // next(), called without the virtual dispatch.
    _btreeCursor->advance("BtreeIndexCursor::next");
    checkEnd();

    if (_shouldDedup && !_returned.insert(loc).second) {
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    ++_commonStats.advanced;
    return ADVANCED;
}

PlanStage::StageState Count::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (!_btreeCursor) {
        initIndexCursor();
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    const StageState state = step();
    if (state == ADVANCED)
        *out = WorkingSet::INVALID_ID;
    return state;
}

inline PlanStage::StageState Count::countingStep() {
    if (!_entryCheckedInRange || _shouldDedup)
        return step();
    // step of an entry whose key its move checked in a bucket inside the
    // range: not at the end, no record read by the end test, none to read
    // for de-duplication. When the cursor's next entry is in the same
    // bucket and checked by the move, checkEnd leaves the state as it is.
    _btreeCursor->advance("BtreeIndexCursor::next");
    if (_btreeCursor->isEOF() || _btreeCursor->currentBucket() != _judgedBucket || !_btreeCursor->keyCheckedByMove())
        checkEnd();
    ++_commonStats.advanced;
    return ADVANCED;
}

PlanStage::StageState Count::workCounting(int maxWorks, int* worked, long long* counted, WorkingSetID* out) {
    if (!_btreeCursor)
        return PlanStage::workCounting(maxWorks, worked, counted, out);
    return countSteps(maxWorks, worked, counted, &_commonStats, [this] { return countingStep(); });
}

void Count::prepareToYield() {
    ++_commonStats.yields;
    _currentRecord.reset();
    // The entries counted in a bucket inside the range lie before the
    // cursor's, in the order checked so far, but are known to lie inside it
    // only through the order of the entries still ahead, which a write
    // during the yield may change. Settled now, before the locks are given
    // up: when the cursor's entry lies inside the range, so do they; when it
    // does not, the entries ahead are out of order, and refused.
    if (_bucketInsideRange && !atEnd() && pastEnd())
        _btreeCursor->checkEntriesAheadInBucket();
    _currentRecord.reset();
    _judgedBucket = DiskLoc();
    _bucketInsideRange = false;
    _entryCheckedInRange = false;
    if (!_btreeCursor || isEOF())
        return;
    _btreeCursor->savePosition();
    if (!_endCursor->isEOF())
        _endCursor->savePosition();
}

void Count::recoverFromYield() {
    ++_commonStats.unyields;
    if (!_btreeCursor || isEOF())
        return;
    if (!_btreeCursor->restorePosition().isOK())
        _hitEnd = true;
    // An end cursor at the index's end is sought again, so that entries
    // added past the range during the yield bound it.
    if (_endCursor->isEOF())
        _endCursor->seek(_params.endKey, _params.endKeyInclusive);
    else if (!_endCursor->restorePosition().isOK())
        _hitEnd = true;
    readMultikey();
    checkEnd();
}

void Count::invalidate(const DiskLoc& dl, InvalidationType type) {
    if (type == INVALIDATION_DELETION)
        _returned.erase(dl);
}

std::unique_ptr<PlanStageStats> Count::getStats() {
    _commonStats.isEOF = isEOF();
    return std::make_unique<PlanStageStats>(_commonStats, STAGE_COUNT);
}

}  // namespace telvo
