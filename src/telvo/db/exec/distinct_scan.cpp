#include "telvo/db/exec/distinct_scan.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "telvo/bson/bson_comparison.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/exec/btree_cursor_for.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/ordered_set_insert.h"

namespace telvo {

namespace {

int scanDirection(const DistinctParams& params) {
    return params.direction == 1 ? 1 : -1;
}

std::string fieldNameAt(const BSONObj& keyPattern, int fieldNo) {
    BSONObjIterator fields(keyPattern);
    for (int i = 0; i < fieldNo && fields.hasMore(); ++i)
        fields.next();
    return fields.hasMore() ? fields.next().fieldName() : std::string();
}

// Whether bounds hold every key of a key pattern of fieldCount fields: one
// interval per field, from MinKey to MaxKey (or back) with both ends
// included. The bounds checker judges every key of such bounds valid.
bool holdsEveryKey(const IndexBounds& bounds, std::size_t fieldCount) {
    if (bounds.isSimpleRange || bounds.fields.size() != fieldCount)
        return false;
    for (const OrderedIntervalList& field : bounds.fields) {
        if (field.intervals.size() != 1)
            return false;
        const Interval& interval = field.intervals.front();
        if (!interval.startInclusive || !interval.endInclusive)
            return false;
        const BSONType start = interval.start.type();
        const BSONType end = interval.end.type();
        if (!((start == MinKey && end == MaxKey) || (start == MaxKey && end == MinKey)))
            return false;
    }
    return true;
}

// The value of key's field at fieldNo; EOO when the key is shorter.
BSONElement valueAt(const BSONObj& key, int fieldNo) {
    if (fieldNo == 0)
        return key.firstElement();
    BSONObjIterator fields(key);
    for (int i = 0; i < fieldNo && fields.hasMore(); ++i)
        fields.next();
    return fields.hasMore() ? fields.next() : BSONElement();
}

// The type of valueAt(key, fieldNo); the first field's is its first byte,
// EOO for an empty key.
[[gnu::always_inline]] inline BSONType typeAt(const BSONObj& key, int fieldNo) {
    if (fieldNo == 0)
        return static_cast<BSONType>(static_cast<signed char>(key.bytes()[4]));
    return valueAt(key, fieldNo).type();
}

// The size of a key that holds one NumberInt under an empty name, as an
// index key decodes its commonest values.
constexpr int kOneIntFieldKeySize = kEmptyBSONObjSize + 1 + 1 + 4;

// Whether key is such a key, told from its size and first bytes without
// measuring the element.
[[gnu::always_inline]] inline bool holdsOneIntField(const BSONObj& key) {
    const char* const bytes = key.bytes();
    return key.objsize() == kOneIntFieldKeySize && bytes[4] == NumberInt && bytes[5] == '\0';
}

// Whether the non-empty key holds one field alone.
[[gnu::always_inline]] inline bool holdsOneField(const BSONObj& key) {
    if (holdsOneIntField(key))
        return true;
    return key.firstElement().size() + kEmptyBSONObjSize == key.objsize();
}

// The sign of compareElementsWithoutField of the first elements of the
// non-empty keys a and b; two keys of one int each compare as the ints.
[[gnu::always_inline]] inline int compareFirstValues(const BSONObj& a, const BSONObj& b) {
    if (holdsOneIntField(a) && holdsOneIntField(b)) {
        const auto left = BSONElement::readLittleEndian<std::int32_t>(a.bytes() + 6);
        const auto right = BSONElement::readLittleEndian<std::int32_t>(b.bytes() + 6);
        return (left > right) - (left < right);
    }
    const int order = compareElementsWithoutField(a.firstElement(), b.firstElement());
    return (order > 0) - (order < 0);
}

// The first element of the key, as firstElement gives it, with its sizes
// measured here once, so that no copy of it measures them again. The
// fields of a key have empty names; a key whose first name is not empty is
// left to firstElement.
BSONElement measuredFirstElement(const BSONObj& key) {
    constexpr int kEmptyNameBytes = 1;
    const char* const first = key.bytes() + 4;
    const int keySize = key.objsize();
    if (keySize <= kEmptyBSONObjSize || first[1] != '\0')
        return key.firstElement();
    if (keySize == kOneIntFieldKeySize && first[0] == NumberInt)
        return BSONElement(first, kEmptyNameBytes, keySize - kEmptyBSONObjSize, BSONElement::MeasuredTag{});
    const BSONElement unmeasured(first, kEmptyNameBytes, BSONElement::FieldNameSizeTag{});
    return BSONElement(first, kEmptyNameBytes, unmeasured.size(), BSONElement::MeasuredTag{});
}

}  // namespace

DistinctScan::DistinctScan(const DistinctParams& params, WorkingSet* ws)
    : _workingSet(ws),
      _descriptor(params.descriptor),
      _iam(params.descriptor->getCollection()->getIndexCatalog()->getIndex(params.descriptor)),
      _keyPatternView(params.descriptor->keyPattern().bytes()),
      _fieldPath(fieldNameAt(params.descriptor->keyPattern(), params.fieldNo)),
      _params(params) {}

DistinctScan::~DistinctScan() = default;

inline bool DistinctScan::atEnd() const {
    return _btreeCursor && (_hitEnd || _btreeCursor->isEOF());
}

void DistinctScan::initIndexCursor() {
    const int direction = scanDirection(_params);
    _btreeCursor = newBtreeCursor(_iam, direction);
    _checker = std::make_unique<IndexBoundsChecker>(&_params.bounds, _descriptor->keyPattern(), direction);

    const size_t fieldCount = static_cast<size_t>(_descriptor->keyPattern().nFields());
    IndexSeekPoint start;
    start.reset(fieldCount);
    if (!_checker->getFirstSeekPoint(start.values(), start.inclusive())) {
        _hitEnd = true;
        return;
    }
    _btreeCursor->seek(std::as_const(start).values(), std::as_const(start).inclusive());
    _keyElts.reset(fieldCount);
    _boundsHoldEveryKey = holdsEveryKey(_params.bounds, fieldCount);
}

[[gnu::always_inline]] inline void DistinctScan::readKeyInLine() {
    BufBuilder& block = _keyBlocks[_readInto];
    BSONObj key = _btreeCursor->getKeyIn(block, &_currentLoc);
    if (key.bytes() == block.buf()) {
        _currentKey = std::move(key);
        return;
    }
    // A key in BSON form views the bucket, which a move of the cursor or a
    // yield may change: copied into the block.
    block.reset();
    block.appendBuf(key.bytes(), static_cast<std::size_t>(key.objsize()));
    _currentKey = BSONObj(block.buf());
}

void DistinctScan::readKey() {
    readKeyInLine();
}

[[gnu::always_inline]] inline void DistinctScan::checkEnd(bool keyRead) {
    if (atEnd()) {
        _commonStats.isEOF = true;
        return;
    }
    if (!keyRead)
        readKey();
    if (_boundsHoldEveryKey) {
        ++_specificStats.keysExamined;
        return;
    }
    checkBounds();
}

void DistinctScan::checkBounds() {
    do {
        const IndexBoundsChecker::KeyState keyState =
            _checker->checkKey(_currentKey, &_keyEltsToUse, &_movePastKeyElts, _keyElts.values(),
                               _keyElts.inclusive());
        if (keyState == IndexBoundsChecker::DONE)
            break;
        ++_specificStats.keysExamined;
        if (keyState == IndexBoundsChecker::VALID)
            return;
        verify(IndexBoundsChecker::MUST_ADVANCE == keyState);
        _btreeCursor->skip(_currentKey, _keyEltsToUse, _movePastKeyElts, std::as_const(_keyElts).values(),
                           std::as_const(_keyElts).inclusive());
        if (!_btreeCursor->isEOF())
            readKey();
    } while (!_btreeCursor->isEOF());
    _hitEnd = true;
}

bool DistinctScan::sameLeadingValues(const BSONObj& a, const BSONObj& b) const {
    if (_params.fieldNo == 0) {
        if (a.isEmpty() || b.isEmpty())
            return a.isEmpty() && b.isEmpty();
        return compareElementsWithoutField(a.firstElement(), b.firstElement()) == 0;
    }
    BSONObjIterator left(a);
    BSONObjIterator right(b);
    for (int i = 0; i <= _params.fieldNo; ++i) {
        if (!left.hasMore() || !right.hasMore())
            return !left.hasMore() && !right.hasMore();
        if (left.next().woCompare(right.next(), false) != 0)
            return false;
    }
    return true;
}

[[gnu::always_inline]] inline void DistinctScan::moveToNextRun(const BSONObj& runKey) {
    // The entry after the run's first is most often the next run's first
    // (over unique values always): one step and one comparison then do what
    // a seek past the run would. Only a longer run is jumped over by a seek,
    // with the same comparison of leading values the seek makes.
    _nextRunOrder = 0;
    _btreeCursor->next();
    if (_btreeCursor->isEOF())
        return;
    readKeyInLine();
    if (_params.fieldNo == 0 && !_currentKey.isEmpty() && !runKey.isEmpty()) {
        // The comparison sameLeadingValues makes, kept for its order.
        const int order = compareFirstValues(_currentKey, runKey);
        if (order != 0) {
            _nextRunOrder = order;
            return;
        }
    } else if (!sameLeadingValues(_currentKey, runKey)) {
        return;
    }
    _btreeCursor->skip(runKey, _params.fieldNo + 1, true, std::as_const(_keyElts).values(),
                       std::as_const(_keyElts).inclusive());
    if (!_btreeCursor->isEOF())
        readKey();
}

BSONObj DistinctScan::leadingValues(const BSONObj& key) const {
    if (_params.fieldNo == 0 && (key.isEmpty() || holdsOneField(key)))
        return key;
    BSONObjIterator fields(key);
    for (int i = 0; i <= _params.fieldNo && fields.hasMore(); ++i)
        fields.next();
    // A view: the values are only compared with those returned before, and
    // copied when kept.
    if (!fields.hasMore())
        return BSONObj(key.bytes());
    BSONObjBuilder prefix(key.objsize());
    BSONObjIterator it(key);
    for (int i = 0; i <= _params.fieldNo && it.hasMore(); ++i)
        prefix.appendAs(it.next(), "");
    return prefix.obj();
}

// Copies share chunks, so that a million distinct values cost no million
// allocations.
[[gnu::always_inline]] inline const char* DistinctScan::keepBytes(const BSONObj& values) {
    const std::size_t size = static_cast<std::size_t>(values.objsize());
    if (_keptChunks.empty() || _keptChunks.back().capacity - _keptChunks.back().used < size)
        return keepBytesInNewChunk(values);
    KeptChunk& chunk = _keptChunks.back();
    char* const copy = chunk.bytes.get() + chunk.used;
    // The commonest size copied in line, with no call.
    if (size == static_cast<std::size_t>(kOneIntFieldKeySize))
        std::memcpy(copy, values.bytes(), kOneIntFieldKeySize);
    else
        std::memcpy(copy, values.bytes(), size);
    chunk.used += size;
    return copy;
}

const char* DistinctScan::keepBytesInNewChunk(const BSONObj& values) {
    constexpr std::size_t kChunkBytes = 64 * 1024;
    const std::size_t size = static_cast<std::size_t>(values.objsize());
    const std::size_t chunkBytes = std::max(kChunkBytes, size);
    _keptChunks.push_back({std::make_unique_for_overwrite<char[]>(chunkBytes), 0, chunkBytes});
    return keepBytes(values);
}

BSONObj DistinctScan::keepCopy(const BSONObj& values) {
    return BSONObj(keepBytes(values));
}

void DistinctScan::moveReturnedIntoSet() {
    for (const KeptChunk& chunk : _keptChunks) {
        for (std::size_t offset = 0; offset < chunk.used;) {
            const BSONObj kept(chunk.bytes.get() + offset);
            insertInScanOrder(_returnedSet, kept);
            offset += static_cast<std::size_t>(kept.objsize());
        }
    }
    _lastReturned = nullptr;
    _returnedInSet = true;
}

bool DistinctScan::documentHoldsNull(const DiskLoc& loc) const {
    BSONElementSet values;
    _descriptor->getCollection()->docFor(loc).getFieldsDotted(_fieldPath, values);
    return std::any_of(values.begin(), values.end(), [](const BSONElement& value) { return value.type() == Null; });
}

[[gnu::always_inline]] inline bool DistinctScan::firstReturnOfKey(const BSONObj& key, int knownOrder) {
    // A known order comes from comparing first fields alone (fieldNo 0).
    // A run after the last one returned, in the order of those before, as
    // the runs of a sound index come, is kept without looking back; a key of
    // one field is its own leading values.
    if (knownOrder != 0 && _anyReturned && !_returnedInSet && (_returnedOrder == 0 || _returnedOrder == knownOrder) &&
        holdsOneField(key)) {
        _returnedOrder = knownOrder;
        _lastReturned = keepBytes(key);
        return true;
    }
    return firstReturnOf(leadingValues(key), knownOrder);
}

bool DistinctScan::firstReturnOf(const BSONObj& prefix, int knownOrder) {
    if (!_returnedInSet) {
        if (!_anyReturned) {
            _anyReturned = true;
            _lastReturned = keepBytes(prefix);
            return true;
        }
        const int order =
            knownOrder != 0 ? -knownOrder : BSONObj(_lastReturned).woCompare(prefix, BSONObj(), false);
        if (order == 0)
            return false;
        const int direction = order < 0 ? 1 : -1;
        if (_returnedOrder == 0 || _returnedOrder == direction) {
            _returnedOrder = direction;
            _lastReturned = keepBytes(prefix);
            return true;
        }
        moveReturnedIntoSet();
    }
    if (_returnedSet.count(prefix) != 0)
        return false;
    insertInScanOrder(_returnedSet, keepCopy(prefix));
    return true;
}

bool DistinctScan::isEOF() {
    return atEnd();
}

[[gnu::always_inline]] inline PlanStage::StageState DistinctScan::workToKey(BSONObj* keyOut, DiskLoc* locOut) {
    ++_commonStats.works;
    if (!_btreeCursor) {
        initIndexCursor();
        checkEnd();
    }
    if (atEnd())
        return IS_EOF;

    BSONObj key = std::move(_currentKey);
    _readInto ^= 1;
    const int orderToLastReturned = _nextRunOrder;
    _nextRunOrder = 0;
    const DiskLoc loc = _currentLoc ? *_currentLoc : _btreeCursor->getValue();
    if (typeAt(key, _params.fieldNo) == Null && !documentHoldsNull(loc)) {
        // The document lacks the field: the next entry, of this run or the
        // next, is judged on its own.
        _btreeCursor->next();
        if (!_btreeCursor->isEOF())
            readKey();
        checkEnd(true);
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    moveToNextRun(key);
    checkEnd(true);
    // The bounds checker may have moved the cursor past the entry compared.
    if (!_boundsHoldEveryKey)
        _nextRunOrder = 0;

    // Runs are told apart by their leading values, not by record: a multikey
    // record starts one run per value, and each of them is a distinct value.
    // In a sound index the runs come in order, so each is checked against
    // the last one.
    if (!firstReturnOfKey(key, orderToLastReturned)) {
        _nextRunOrder = 0;
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    *keyOut = std::move(key);
    *locOut = loc;
    ++_commonStats.advanced;
    return ADVANCED;
}

PlanStage::StageState DistinctScan::work(WorkingSetID* out) {
    BSONObj key;
    DiskLoc loc;
    const StageState state = workToKey(&key, &loc);
    if (state != ADVANCED)
        return state;
    const WorkingSetID id = _workingSet->allocate();
    WorkingSetMember* member = _workingSet->get(id);
    member->loc = loc;
    member->keyData.emplace_back(_keyPatternView, std::move(key));
    member->state = WorkingSetMember::LOC_AND_IDX;
    *out = id;
    return ADVANCED;
}

bool DistinctScan::handsOutValueOf(StringData field) const {
    const BSONElement first = _keyPatternView.firstElement();
    return _params.fieldNo == 0 && !first.eoo() && first.fieldNameSlice() == field;
}

PlanStage::StageState DistinctScan::workToValue(BSONElement* value) {
    BSONObj key;
    DiskLoc loc;
    const StageState state = workToKey(&key, &loc);
    if (state == ADVANCED) {
        // The key's first element, as the member's key would give it; the
        // key views a block of the stage, not the member, so the value
        // outlives this call.
        *value = measuredFirstElement(key);
    }
    return state;
}

void DistinctScan::prepareToYield() {
    ++_commonStats.yields;
    if (!_btreeCursor || isEOF())
        return;
    // Copied into a block of the stage, which a yield leaves alone, so that
    // a yield allocates nothing for it; the location is the one read with
    // the key, as getValue gives it.
    _savedKeyBlock.reset();
    _savedKeyBlock.appendBuf(_currentKey.bytes(), static_cast<std::size_t>(_currentKey.objsize()));
    _savedKey = BSONObj(_savedKeyBlock.buf());
    _savedLoc = _currentLoc ? *_currentLoc : _btreeCursor->getValue();
    _btreeCursor->savePosition();
}

void DistinctScan::recoverFromYield() {
    ++_commonStats.unyields;
    _nextRunOrder = 0;
    if (!_btreeCursor || isEOF())
        return;
    if (!_btreeCursor->restorePosition().isOK() || _btreeCursor->isEOF()) {
        _hitEnd = true;
        return;
    }
    // The cursor moved while the locks were free: it may now stand outside
    // the bounds. Its key is read as checkEnd would read it, and compared
    // as getKey would give it, with no allocation.
    readKey();
    if (!_currentKey.binaryEqual(_savedKey) || (_currentLoc ? *_currentLoc : _btreeCursor->getValue()) != _savedLoc)
        checkEnd(true);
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
