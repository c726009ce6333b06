#include "telvo/db/exec/distinct_scan.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/exec/btree_cursor_for.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

int scanDirection(const DistinctParams& params) {
    return params.direction == 1 ? 1 : -1;
}

}  // namespace

DistinctScan::DistinctScan(const DistinctParams& params, WorkingSet* ws)
    : _workingSet(ws),
      _descriptor(params.descriptor),
      _iam(params.descriptor->getCollection()->getIndexCatalog()->getIndex(params.descriptor)),
      _params(params) {}

DistinctScan::~DistinctScan() = default;

void DistinctScan::initIndexCursor() {
    const int direction = scanDirection(_params);
    _btreeCursor = newBtreeCursor(_iam, direction);
    _checker = std::make_unique<IndexBoundsChecker>(&_params.bounds, _descriptor->keyPattern(), direction);

    const size_t fieldCount = static_cast<size_t>(_descriptor->keyPattern().nFields());
    std::vector<const BSONElement*> startValues(fieldCount);
    std::vector<bool> startInclusive(fieldCount);
    if (!_checker->getFirstSeekPoint(&startValues, &startInclusive)) {
        _hitEnd = true;
        return;
    }
    _btreeCursor->seek(startValues, startInclusive);
    _keyElts.resize(fieldCount);
    _keyEltsInc.resize(fieldCount);
}

void DistinctScan::checkEnd() {
    if (isEOF()) {
        _commonStats.isEOF = true;
        return;
    }
    do {
        const BSONObj key = _btreeCursor->getKey();
        const IndexBoundsChecker::KeyState keyState =
            _checker->checkKey(key, &_keyEltsToUse, &_movePastKeyElts, &_keyElts, &_keyEltsInc);
        if (keyState == IndexBoundsChecker::DONE)
            break;
        ++_specificStats.keysExamined;
        if (keyState == IndexBoundsChecker::VALID)
            return;
        verify(IndexBoundsChecker::MUST_ADVANCE == keyState);
        _btreeCursor->skip(key, _keyEltsToUse, _movePastKeyElts, _keyElts, _keyEltsInc);
    } while (!_btreeCursor->isEOF());
    _hitEnd = true;
}

BSONObj DistinctScan::leadingValues(const BSONObj& key) const {
    BSONObjBuilder prefix;
    BSONObjIterator it(key);
    for (int i = 0; i <= _params.fieldNo && it.hasMore(); ++i)
        prefix.appendAs(it.next(), "");
    return prefix.obj();
}

bool DistinctScan::isEOF() {
    return _btreeCursor && (_hitEnd || _btreeCursor->isEOF());
}

PlanStage::StageState DistinctScan::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (!_btreeCursor) {
        initIndexCursor();
        checkEnd();
    }
    if (isEOF())
        return IS_EOF;

    const BSONObj key = _btreeCursor->getKey().getOwned();
    const DiskLoc loc = _btreeCursor->getValue();
    _btreeCursor->skip(key, _params.fieldNo + 1, true, _keyElts, _keyEltsInc);
    checkEnd();

    // Runs are told apart by their leading values, not by record: a multikey
    // record starts one run per value, and each of them is a distinct value.
    if (!_returned.insert(leadingValues(key)).second) {
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    const WorkingSetID id = _workingSet->allocate();
    WorkingSetMember* member = _workingSet->get(id);
    member->loc = loc;
    member->keyData.push_back(IndexKeyDatum(_descriptor->keyPattern(), key));
    member->state = WorkingSetMember::LOC_AND_IDX;
    *out = id;
    ++_commonStats.advanced;
    return ADVANCED;
}

void DistinctScan::prepareToYield() {
    ++_commonStats.yields;
    if (!_btreeCursor || isEOF())
        return;
    _savedKey = _btreeCursor->getKey().getOwned();
    _savedLoc = _btreeCursor->getValue();
    _btreeCursor->savePosition();
}

void DistinctScan::recoverFromYield() {
    ++_commonStats.unyields;
    if (!_btreeCursor || isEOF())
        return;
    if (!_btreeCursor->restorePosition().isOK() || _btreeCursor->isEOF()) {
        _hitEnd = true;
        return;
    }
    // The cursor moved while the locks were free: it may now stand outside
    // the bounds.
    if (!_btreeCursor->getKey().binaryEqual(_savedKey) || _btreeCursor->getValue() != _savedLoc)
        checkEnd();
}

// Runs are remembered by value, so a deleted record leaves nothing to forget.
void DistinctScan::invalidate(const DiskLoc&, InvalidationType) {
    ++_commonStats.invalidates;
}

std::unique_ptr<PlanStageStats> DistinctScan::getStats() {
    _commonStats.isEOF = isEOF();
    auto stats = std::make_unique<PlanStageStats>(_commonStats, STAGE_DISTINCT);
    stats->specific = _specificStats.clone();
    return stats;
}

}  // namespace telvo
