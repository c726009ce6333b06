/*
 * Walks an index in one direction and returns working-set members for entries within the bounds
 * that pass the filter, dropping repeated records of a multikey index. The cursor is opened by the
 * first work call and then stays one entry ahead: checkEnd settles it on the next candidate or
 * marks the end, and work takes that candidate, advances and calls checkEnd again before it
 * returns. A simple range is checked against one end key, while interval bounds go through the
 * checker, which may have the cursor skip ahead. A yield is bracketed by prepareToYield and
 * recoverFromYield.
 */
#include "telvo/db/exec/index_scan.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_cursor.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/exec/filter.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/db/index/prepared_index_key.h"
#include "telvo/db/structure/btree/key.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

constexpr int kKeyMetadataInitialBytes = 512;

// The key's elements under the key pattern's field names, in pattern order.
BSONObj keyWithFieldNames(const BSONObj& keyPattern, const BSONObj& key) {
    // With pattern {a: 1, 'b.c': -1} and key {'': 5, '': 'x'} the result is {a: 5, 'b.c': 'x'};
    // the loop stops at the shorter of the two.
    BSONObjBuilder builder(kKeyMetadataInitialBytes);
    BSONObjIterator patternIt(keyPattern);
    BSONObjIterator keyIt(key);
    while (patternIt.hasMore() && keyIt.hasMore())
        builder.appendAs(keyIt.next(), patternIt.next().fieldName());
    return builder.obj();
}

}  // namespace

// The plain copy shares its BSON buffers with the source, so the clone takes owned copies that can
// outlive the scan.
std::unique_ptr<SpecificStats> IndexScanStats::clone() const {
    auto copy = std::make_unique<IndexScanStats>(*this);
    copy->keyPattern = keyPattern.getOwned();
    copy->indexBounds = indexBounds.getOwned();
    return copy;
}

IndexScan::IndexScan(IndexScanParams params, WorkingSet* ws, const MatchExpression* filter)
    : _ws(ws), _descriptor(params.descriptor), _filter(filter), _params(std::move(params)) {
    invariant(_descriptor);
    // Without keys the members carry no keyData, which leaves a filter nothing to look in and the
    // key metadata nothing to name.
    invariant(!_params.withoutKeys || (!filter && !_params.addKeyMetadata));
    const IndexCatalog* catalog = _descriptor->getCollection()->getIndexCatalog();
    _accessMethod = catalog->getIndex(_descriptor);
    invariant(_accessMethod);
    const bool isMultiKey = catalog->isMultikey(_descriptor);
    // A multikey index can hold one record under several keys: an array [1, 2] gives the entries 1
    // and 2, both for the same record. Other indexes have one entry per record and skip the cost
    // of the set.
    _dedup = isMultiKey && !_params.doNotDedup;

    _specificStats.indexName = _descriptor->indexName();
    _specificStats.keyPattern = _descriptor->keyPattern();
    _specificStats.direction = _params.direction;
    _specificStats.isMultiKey = isMultiKey;
}

IndexScan::~IndexScan() = default;

void IndexScan::openCursor() {
    IndexCursor* cursor = nullptr;
    Status s = _accessMethod->newCursor(&cursor);
    verify(s.isOK());
    _indexCursor.reset(cursor);
    CursorOptions options;
    // checkEnd compares signs with _params.direction itself, so the parameter has to be 1 or -1.
    options.direction = _params.direction == 1 ? 1 : -1;
    _indexCursor->setOptions(options);

    if (_params.bounds.isSimpleRange) {
        // A simple range works with other cursor types too: the cast then gives null, no end key
        // is prepared, and checkEnd compares decoded keys instead. An empty end key means the
        // range is open at that end.
        _rangeCursor = dynamic_cast<BtreeIndexCursor*>(_indexCursor.get());
        if (_rangeCursor != nullptr && !_params.bounds.endKey.isEmpty())
            _preparedEndKey = std::make_unique<PreparedIndexKey>(_params.bounds.endKey, _descriptor->keyPattern());
        Status seekStatus = _indexCursor->seek(_params.bounds.startKey);
        if (!seekStatus.isOK()) {
            warning() << "Seek failed: " << seekStatus.toString();
            _atEnd = true;
        }
        return;
    }

    _btreeCursor = static_cast<BtreeIndexCursor*>(_indexCursor.get());
    _checker.emplace(&_params.bounds, _descriptor->keyPattern(), _params.direction);
    // The first seek point goes into the slots every later skip fills.
    _seekPoint.reset(static_cast<size_t>(_descriptor->keyPattern().nFields()));
    if (_checker->getFirstSeekPoint(_seekPoint.values(), _seekPoint.inclusive())) {
        // The ends are encoded first, so that the seek takes the start it
        // goes to in the form it compares with the stored keys.
        prepareInPlaceBounds();
        const std::span<const BSONElement* const> position = std::as_const(_seekPoint).values();
        _btreeCursor->seek(position, std::as_const(_seekPoint).inclusive(), encodedIntervalStart(position[0]));
    } else {
        // No key can lie within the bounds, and the cursor was never positioned; with _atEnd set,
        // isEOF answers without asking it.
        _atEnd = true;
    }
}

// Encodes the interval ends of a one-field scan for comparison with stored keys. _boundOffsets
// gets two entries per interval, start then end. If each encoding took 9 bytes, the intervals [3,
// 3] and [5, 9] would give the offsets 0, 0, 9, 18.
void IndexScan::prepareInPlaceBounds() {
    if (_atEnd || _params.bounds.fields.size() != 1)
        return;
    const IntervalVector& intervals = _params.bounds.fields[0].intervals;
    // The ends go into the stage's own bytes while they fit, then all of
    // them into _boundBytes.
    InlineBufBuilder encoded;
    int length = 0;
    const auto append = [&](const BSONElement& value) {
        const BSONElement* const values[] = {&value};
        if (!KeyV1::encodeBound(encoded, BSONObj(), 0, values))
            return false;
        const int size = encoded.length();
        if (_boundBytes.length() == 0 && length + size > kInlineBoundBytes)
            _boundBytes.appendBuf(_inlineBounds, static_cast<std::size_t>(length));
        if (_boundBytes.length() == 0)
            std::memcpy(_inlineBounds + length, encoded.buf(), static_cast<std::size_t>(size));
        else
            _boundBytes.appendBuf(encoded.buf(), static_cast<std::size_t>(size));
        _boundOffsets.push_back(length);
        length += size;
        return true;
    };
    _boundOffsets.reserve(2 * intervals.size());
    for (const Interval& interval : intervals) {
        if (!append(interval.start)) {
            // It is all or nothing: empty offsets are the sign by which encodedIntervalStart and
            // checkKeyInPlace fall back to decoded values, so a partly filled list must not
            // remain.
            _boundOffsets.clear();
            return;
        }
        // A point's end compares as its start with every value (and an end
        // that is the start's own element is its equal).
        if (interval.end.rawdata() == interval.start.rawdata() ||
            compareIntervalValues(interval.start, interval.end) == 0) {
            _boundOffsets.push_back(_boundOffsets.back());
        } else if (!append(interval.end)) {
            _boundOffsets.clear();
            return;
        }
    }
    // Taken after the last append, because a growing buffer may move its bytes.
    _inPlaceBounds = _boundBytes.length() == 0 ? _inlineBounds : _boundBytes.buf();
}

// Finds the encoding of a seek value by its address: the checker's slots may point straight at an
// interval's start. For the start of interval 2 the distance is two Intervals, the index 2 and the
// offset the one in slot 4. Null means the value has no encoding here and must be used as it is.
const char* IndexScan::encodedIntervalStart(const BSONElement* value) const {
    if (_boundOffsets.empty())
        return nullptr;
    const IntervalVector& intervals = _params.bounds.fields[0].intervals;
    // Integer arithmetic, since value may lie outside the vector. An address below it wraps to a
    // huge index and fails the range test; one inside it that is not a start fails the address
    // test.
    const std::size_t index = (reinterpret_cast<std::uintptr_t>(value) -
                               reinterpret_cast<std::uintptr_t>(&intervals[0].start)) /
        sizeof(Interval);
    if (index >= intervals.size() || &intervals[index].start != value)
        return nullptr;
    return _inPlaceBounds + _boundOffsets[2 * index];
}

// Judges the current key without decoding it. No value is returned when the bounds were not
// encoded or the cursor has no stored form to offer, and checkEnd then decodes the key.
std::optional<IndexBoundsChecker::KeyState> IndexScan::checkKeyInPlace() {
    if (_boundOffsets.empty())
        return std::nullopt;
    int available = 0;
    const char* const stored = _btreeCursor->storedKey(&available);
    if (stored == nullptr)
        return std::nullopt;
    // The last end compared and the answer: a point's two ends are one.
    int lastOffset = -1;
    int lastAnswer = 0;
    const auto compare = [&](std::size_t interval, bool atEnd, int& sign) __attribute__((always_inline)) {
        const int offset = _boundOffsets[2 * interval + (atEnd ? 1 : 0)];
        // For a point both ends have the same offset, so the second question is answered from
        // lastAnswer. The initial -1 equals no offset, which forces the first comparison.
        if (offset != lastOffset) {
            if (!KeyV1::compareStoredValueToBound(stored, available, _inPlaceBounds + offset, lastAnswer))
                return false;
            lastOffset = offset;
        }
        sign = lastAnswer;
        return true;
    };
    return _checker->checkSingleFieldKey(compare, &_prefixLength, &_afterPrefix, _seekPoint.values(),
                                         _seekPoint.inclusive());
}

void IndexScan::markAtEnd() {
    _atEnd = true;
    _commonStats.isEOF = true;
}

// Counts a key against maxScan, where 0 means no limit. With a limit of 3 the fourth key ends the
// scan, found while work still holds the third, which is returned as usual.
bool IndexScan::examineKey() {
    if (_params.maxScan != 0 && _specificStats.keysExamined >= _params.maxScan) {
        markAtEnd();
        return false;
    }
    ++_specificStats.keysExamined;
    return true;
}

void IndexScan::checkEnd() {
    // Cleared before any return, so that work cannot pair an earlier entry's key or location with
    // the new position.
    _haveKeyAtCursor = false;
    _locAtCursor.reset();
    if (isEOF()) {
        _commonStats.isEOF = true;
        return;
    }

    if (_params.bounds.isSimpleRange) {
        verify(nullptr == _btreeCursor);
        verify(!_checker.has_value());
        const BSONObj& endKey = _params.bounds.endKey;
        if (!endKey.isEmpty()) {
            // The entry's sign against the end key, turned around.
            const std::optional<int> inPlace =
                _preparedEndKey ? _rangeCursor->compareKeyInPlace(*_preparedEndKey) : std::nullopt;
            int cmp = inPlace ? -*inPlace : endKey.woCompare(_indexCursor->getKey(), _descriptor->keyPattern(), false);
            cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
            // Going up to 10, key 7 gives cmp 1, equal to the direction, and the scan goes on; key
            // 12 gives -1 and ends it. Going down, the signs and the direction both turn round.
            // Key 10 itself stays only if the end is inclusive.
            if ((cmp != 0 && cmp != _params.direction) || (cmp == 0 && !_params.bounds.endKeyInclusive)) {
                markAtEnd();
                return;
            }
        }
        // The result can be ignored: at the limit the end is already marked, and work sees it
        // through isEOF.
        examineKey();
        return;
    }

    verify(nullptr != _btreeCursor);
    verify(_checker.has_value());
    while (true) {
        std::optional<DiskLoc> record;
        const std::optional<IndexBoundsChecker::KeyState> inPlace = checkKeyInPlace();
        // Read only when the checker needs it: a key judged in place is
        // decoded only when handed out, and the skip past a key of one field
        // keeps none of its values.
        BSONObj key;
        if (!inPlace)
            key = _btreeCursor->getKeyIn(_checkedKeys, &record);
        const IndexBoundsChecker::KeyState keyState = inPlace
            ? *inPlace
            : _checker->checkKey(key, &_prefixLength, &_afterPrefix, _seekPoint.values(), _seekPoint.inclusive());
        // Tested before counting, so the key that ends the scan is not in keysExamined, whereas
        // keys that are skipped past are.
        if (keyState == IndexBoundsChecker::DONE) {
            markAtEnd();
            return;
        }
        if (!examineKey())
            return;
        if (keyState == IndexBoundsChecker::VALID) {
            // A key judged in place was checked as getValue checks it: with
            // no key to hand out, its record location is read from its slot
            // alone.
            if (_params.withoutKeys) {
                _locAtCursor = inPlace ? std::optional<DiskLoc>(_btreeCursor->recordOfCheckedKey()) : record;
                return;
            }
            // A key judged in place is decoded once, into the object handed
            // out.
            if (inPlace)
                _keyAtCursor = _btreeCursor->getOwnedKey(&record);
            else
                _keyAtCursor = key.isOwned() ? std::move(key) : key.getOwned();
            _haveKeyAtCursor = true;
            _locAtCursor = record;
            return;
        }
        verify(IndexBoundsChecker::MUST_ADVANCE == keyState);
        // After an in-place check key is empty, so there would be no prefix values for the skip to
        // keep.
        verify(!inPlace || _prefixLength == 0);
        const std::span<const BSONElement* const> target = std::as_const(_seekPoint).values();
        // The encoded start applies only when the skip begins at the first field; with a prefix
        // kept or passed over, slot 0 is not where the seek starts.
        _btreeCursor->skip(key, _prefixLength, _afterPrefix, target, std::as_const(_seekPoint).inclusive(),
                           _prefixLength == 0 && !_afterPrefix ? encodedIntervalStart(target[0]) : nullptr);
        if (_indexCursor->isEOF()) {
            markAtEnd();
            return;
        }
    }
}

PlanStage::StageState IndexScan::work(WorkingSetID* out) {
    ++_commonStats.works;

    if (!_indexCursor) {
        openCursor();
        checkEnd();
    } else {
        _cursorMoved = false;
    }

    if (isEOF())
        return IS_EOF;

    // The key comes from checkEnd if it already decoded one, otherwise from the cursor, and stays
    // empty for a scan without keys. Key and location must be taken before next, as the checkEnd
    // after it replaces both.
    BSONObj key;
    if (_haveKeyAtCursor)
        key = std::move(_keyAtCursor);
    else if (!_params.withoutKeys)
        key = _indexCursor->getKey().getOwned();
    const DiskLoc loc = _locAtCursor ? *_locAtCursor : _indexCursor->getValue();
    _indexCursor->next();
    checkEnd();

    if (_dedup) {
        ++_specificStats.dupsTested;
        if (!_returnedLocs.insert(loc).second) {
            ++_specificStats.dupsDropped;
            ++_commonStats.needTime;
            return NEED_TIME;
        }
    }

    WorkingSetID id = _ws->allocate();
    WorkingSetMember* member = _ws->get(id);
    member->loc = loc;
    // The member takes the key over: no copy of its reference.
    if (!_params.withoutKeys) {
        member->keyData.emplace_back(_descriptor->keyPattern(), BSONObj());
        member->keyData.back().keyData = std::move(key);
    }
    member->state = WorkingSetMember::LOC_AND_IDX;

    if (!passesFilter(member, _filter)) {
        // The caller gets no id with NEED_TIME, so the member has to be given back here.
        _ws->free(id);
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    if (_filter)
        ++_specificStats.matchTested;

    if (_params.addKeyMetadata) {
        // The local key was moved into the member above. The constructor rules out metadata
        // without keys, so keyData has an entry.
        const BSONObj& memberKey = member->keyData.back().keyData;
        member->addComputed(
            std::make_unique<IndexKeyComputedData>(keyWithFieldNames(_descriptor->keyPattern(), memberKey)));
    }

    *out = id;
    ++_commonStats.advanced;
    return ADVANCED;
}

bool IndexScan::isEOF() {
    // An unopened scan is not at its end, or work would never get to open it. The yield methods
    // therefore test for the cursor separately.
    if (!_indexCursor)
        return false;
    return _atEnd || _indexCursor->isEOF();
}

void IndexScan::prepareToYield() {
    ++_commonStats.yields;
    if (isEOF() || !_indexCursor)
        return;
    // An owned copy, since the index may change during the yield; together with the location it
    // tells afterwards whether the cursor is still on the same entry.
    _savedKey = _indexCursor->getKey().getOwned();
    _savedLoc = _indexCursor->getValue();
    _indexCursor->savePosition();
}

void IndexScan::recoverFromYield() {
    ++_commonStats.unyields;
    if (isEOF() || !_indexCursor)
        return;

    Status status = _indexCursor->restorePosition();
    if (!status.isOK() || _indexCursor->isEOF()) {
        _atEnd = true;
        return;
    }
    // On the same entry, the key and location held by checkEnd still apply. On another one they
    // are stale, and the new entry has not been checked against the bounds, so checkEnd runs
    // again.
    if (!_indexCursor->getKey().binaryEqual(_savedKey) || _indexCursor->getValue() != _savedLoc) {
        _cursorMoved = true;
        ++_specificStats.yieldMovedCursor;
        checkEnd();
    }
}

void IndexScan::invalidate(const DiskLoc& dl, InvalidationType type) {
    ++_commonStats.invalidates;
    if (type != INVALIDATION_DELETION)
        return;
    // Once the record is gone, another may be stored at its location; forgetting the location
    // keeps that one from being dropped as a duplicate.
    if (_returnedLocs.erase(dl) != 0)
        ++_specificStats.seenInvalidated;
}

std::unique_ptr<PlanStageStats> IndexScan::getStats() {
    // Refreshed here because recoverFromYield can reach the end by setting _atEnd alone.
    _commonStats.isEOF = isEOF();
    // The bounds never change; they are rendered for the first report only,
    // so that a scan nobody asks about does not pay for the text, nor for
    // the type's.
    if (!_boundsRendered) {
        _specificStats.indexType = "BtreeCursor";
        _specificStats.indexBounds = _params.bounds.toBSON();
        _boundsRendered = true;
    }
    auto stats = std::make_unique<PlanStageStats>(_commonStats, STAGE_IXSCAN);
    stats->specific = std::make_unique<IndexScanStats>(_specificStats);
    return stats;
}

}  // namespace telvo
