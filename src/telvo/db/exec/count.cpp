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
    if (atEnd())
        return;
    DiskLoc record;
    const std::optional<int> inPlace = _btreeCursor->compareKeyInPlaceAfterMove(*_preparedEndKey, &record);
    if (inPlace)
        _currentRecord = record;
    const int cmp = inPlace ? *inPlace
                            : _btreeCursor->getKey().woCompare(_params.endKey, _descriptor->keyPattern(), false);
    if (cmp > 0 || (cmp == 0 && !_params.endKeyInclusive)) {
        _hitEnd = true;
        return;
    }
    _hitEnd = _btreeCursor->pointsAtSamePlace(*_endCursor);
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

PlanStage::StageState Count::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (!_btreeCursor) {
        initIndexCursor();
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    if (atEnd())
        return IS_EOF;

    const DiskLoc loc = _currentRecord ? *_currentRecord : _btreeCursor->getValue();
    _btreeCursor->next();
    checkEnd();

    if (_shouldDedup && !_returned.insert(loc).second) {
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    ++_commonStats.advanced;
    *out = WorkingSet::INVALID_ID;
    return ADVANCED;
}

void Count::prepareToYield() {
    ++_commonStats.yields;
    _currentRecord.reset();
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
