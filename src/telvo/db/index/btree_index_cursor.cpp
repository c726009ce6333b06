#include "telvo/db/index/btree_index_cursor.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/index/btree_interface.h"
#include "telvo/db/index/paced_counter.h"
#include "telvo/db/structure/btree/bucket_free_notifier.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/concurrency/light_mutex.h"

namespace telvo {

namespace {

// The code keyAt raises for a bucket freed under a positioned cursor.
constexpr int kKeyAtBucketDeletedCode = 16738;

// Long runs of unused keys and refinds are logged, but only now and then.
constexpr int kUnusedSkipsBeforeLogging = 10;
constexpr unsigned kUnusedSkipLogEvery = 16;
constexpr unsigned kRefindLogEvery = 128;

std::atomic<unsigned> longUnusedSkips{0};
std::atomic<unsigned> refinds{0};

// The live cursors, linked through their _registryPrev and _registryNext
// under guard: a cursor joins and leaves without an allocation, which a
// point lookup would otherwise pay for once per cursor it makes. The guard
// is held for a few instructions (a walk of the cursors when a bucket is
// freed) and taken twice by every cursor, so it is a LightMutex: free, it
// costs one atomic instruction to take and one to give back.
struct CursorRegistry {
    LightMutex guard;
    BtreeIndexCursor* first = nullptr;
};

// Never destroyed: cursors held by static objects may outlive any
// destruction order of the statics.
CursorRegistry& cursorRegistry() {
    static CursorRegistry* instance = new CursorRegistry;
    return *instance;
}

const bool registeredBucketFreedHandler = [] {
    setBucketAboutToBeFreedHandler(&BtreeIndexCursor::bucketAboutToBeFreed);
    return true;
}();

}  // namespace

void BtreeIndexCursor::checkAhead() {
    if (atEnd())
        return;
    const int keyOffset = currentKeyOffset();
    const char* const bytes = currentBucketBytes();
    // Nothing where the neighbour lies outside the bucket's keys.
    const std::optional<int> order =
        _interface->compareNeighbourIn(bytes, keyOffset, _direction, _btreeState->ordering());
    if (order && *order != _direction)
        refuseKeysOutOfOrder(currentExtentManager(), _bucket, keyOffset, keyOffset + _direction);
    _checkedAheadBytes = order ? bytes : nullptr;
    _checkedAheadOffset = keyOffset;
}

void BtreeIndexCursor::skipUnusedKeys() {
    if (atEnd() || _interface->isKeyUsedIn(currentBucketBytes(), currentKeyOffset()))
        return;
    skipUnusedKeysFromHere();
}

const DiskLoc BtreeIndexCursor::kMinDiskLoc(0, 0);
const DiskLoc BtreeIndexCursor::kMaxDiskLoc(0xffffff, std::numeric_limits<int>::max());

BtreeIndexCursor::BtreeIndexCursor(IndexCatalogEntry* btreeState, const BtreeInterface* interface)
    : _btreeState(btreeState), _interface(interface), _bucket(btreeState->head()) {
    CursorRegistry& r = cursorRegistry();
    std::lock_guard<LightMutex> lk(r.guard);
    _registryNext = r.first;
    if (r.first != nullptr)
        r.first->_registryPrev = this;
    r.first = this;
}

BtreeIndexCursor::~BtreeIndexCursor() {
    CursorRegistry& r = cursorRegistry();
    std::lock_guard<LightMutex> lk(r.guard);
    if (_registryPrev != nullptr)
        _registryPrev->_registryNext = _registryNext;
    else
        r.first = _registryNext;
    if (_registryNext != nullptr)
        _registryNext->_registryPrev = _registryPrev;
}

void BtreeIndexCursor::bucketAboutToBeFreed(const DiskLoc& bucket) {
    CursorRegistry& r = cursorRegistry();
    std::lock_guard<LightMutex> lk(r.guard);
    for (BtreeIndexCursor* cursor = r.first; cursor != nullptr; cursor = cursor->_registryNext) {
        if (cursor->_bucket == bucket)
            cursor->_keyOffset = -1;
    }
}

Status BtreeIndexCursor::setOptions(const CursorOptions& options) {
    _direction = options.direction == -1 ? -1 : 1;
    return Status::OK();
}

Status BtreeIndexCursor::seek(const BSONObj& key) {
    forgetBucketBytes();
    _landed = false;
    _scan.restart();
    int keyOffset = 0;
    bool found = false;
    _bucket = _interface->locate(_btreeState, _btreeState->head(), key, keyOffset, found,
                                 _direction == 1 ? kMinDiskLoc : kMaxDiskLoc, _direction);
    setKeyOffset(keyOffset);
    checkAhead();
    skipUnusedKeys();
    noteLanding();
    return Status::OK();
}

void BtreeIndexCursor::seek(const BSONObj& key, bool afterKey) {
    forgetBucketBytes();
    _landed = false;
    _scan.restart();
    int keyOffset = 0;
    bool found = false;
    _bucket = _interface->locate(_btreeState, _btreeState->head(), key, keyOffset, found,
                                 afterKey ? kMaxDiskLoc : kMinDiskLoc, 1);
    setKeyOffset(keyOffset);
    checkAhead();
    skipUnusedKeys();
    noteLanding();
}

Status BtreeIndexCursor::seek(std::span<const BSONElement* const> position, std::span<const bool> inclusive,
                              const char* encodedBound) {
    forgetBucketBytes();
    _landed = false;
    _scan.restart();
    std::pair<DiskLoc, int> bestParent(DiskLoc(), 0);
    DiskLoc bucket = _btreeState->head();
    int keyOffset = 0;
    _interface->seekToBounds(_btreeState, bucket, keyOffset, _emptyObj, 0, false, position, inclusive,
                             _direction, bestParent, encodedBound);
    _bucket = bucket;
    setKeyOffset(keyOffset);
    checkAhead();
    skipUnusedKeys();
    noteLanding();
    return Status::OK();
}

Status BtreeIndexCursor::skip(const BSONObj& keyBegin,
                              int keyBeginLen,
                              bool afterKey,
                              std::span<const BSONElement* const> keyEnd,
                              std::span<const bool> keyEndInclusive,
                              const char* encodedBound) {
    const char* const fromBytes = currentBucketBytes();
    const DiskLoc from = _bucket;
    const int fromOffset = currentKeyOffset();
    DiskLoc bucket = _bucket;
    int keyOffset = fromOffset;
    _interface->skipToBounds(_btreeState, bucket, keyOffset, keyBegin, keyBeginLen, afterKey, keyEnd,
                             keyEndInclusive, _direction, encodedBound);
    _bucket = bucket;
    setKeyOffset(keyOffset);
    checkLanding();
    // A skip is made from an entry before the bounds to the first inside.
    if (!atEnd())
        checkMoveFrom(fromBytes, from, fromOffset);
    checkAhead();
    skipUnusedKeys();
    return Status::OK();
}

void BtreeIndexCursor::noteLanding() {
    _landed = !atEnd();
    if (_landed) {
        _landingBucketBytes = currentBucketBytes();
        _landingKeyOffset = currentKeyOffset();
    }
}

void BtreeIndexCursor::checkLanding() {
    if (atEnd())
        return;
    if (_landed) {
        const char* const bytes = currentBucketBytes();
        const Ordering& ordering = _btreeState->ordering();
        const std::optional<int> order = _landingBucketBytes != nullptr
            ? _interface->compareWithEntryIn(bytes, currentKeyOffset(), _landingBucketBytes, _landingKeyOffset,
                                             ordering)
            : _interface->compareWithEntryIn(bytes, currentKeyOffset(), _landingKey.buf(), _landingLoc, ordering);
        if (order && *order != _direction)
            refuseLandingBehind(currentExtentManager(), _bucket, currentKeyOffset());
    }
    noteLanding();
}

void BtreeIndexCursor::advance(const char* caller) {
    // A step inside the bucket, the commonest, is taken, its neighbour
    // checked and its entry's use read in one call, in the order step,
    // checkAhead and skipUnusedKeys take them.
    if (!atEnd()) {
        const char* const bytes = currentBucketBytes();
        BtreeInterface::InBucketStep stepped;
        if (_interface->stepInBucketIn(bytes, currentKeyOffset(), _direction, _btreeState->ordering(), &stepped)) {
            using Neighbour = BtreeInterface::InBucketStep::Neighbour;
            setKeyOffset(stepped.position);
            _scan.count(_bucket);
            if (stepped.neighbour == Neighbour::kNotCompared) {
                checkAhead();
            } else {
                if (stepped.neighbour == Neighbour::kOrdered && stepped.order != _direction)
                    refuseKeysOutOfOrder(currentExtentManager(), _bucket, stepped.position,
                                         stepped.position + _direction);
                _checkedAheadBytes = stepped.neighbour == Neighbour::kOrdered ? bytes : nullptr;
                _checkedAheadOffset = stepped.position;
            }
            if (!stepped.used)
                skipUnusedKeysFromHere();
            return;
        }
    }
    step(caller);
    skipUnusedKeys();
}

void BtreeIndexCursor::step(const char* caller) {
    const char* const fromBytes = currentBucketBytes();
    const int fromOffset = currentKeyOffset();
    const DiskLoc from = _bucket;
    int keyOffset = fromOffset;
    _bucket = _interface->advanceIn(fromBytes, _bucket, keyOffset, _direction, caller);
    setKeyOffset(keyOffset);
    _scan.count(_bucket);
    if (atEnd())
        return;
    // A step inside the bucket goes to the neighbour that checkAhead
    // compared with the entry it left, when the cursor came there.
    if (_bucket != from) {
        checkLanding();
        checkMoveFrom(fromBytes, from, fromOffset);
    }
    checkAhead();
}

void BtreeIndexCursor::checkMoveFrom(const char* fromBytes, const DiskLoc& from, int fromOffset) {
    const std::optional<int> order = _interface->compareWithEntryIn(currentBucketBytes(), currentKeyOffset(),
                                                                    fromBytes, fromOffset, _btreeState->ordering());
    if (order && *order != _direction)
        refuseMoveBehind(currentExtentManager(), _bucket, currentKeyOffset(), from, fromOffset);
}

const char* BtreeIndexCursor::findBucketBytes() const {
    _bucketBytes = _interface->bucketBytes(_btreeState, _bucket);
    _bytesBucket = _bucket;
    return _bucketBytes;
}

void BtreeIndexCursor::skipUnusedKeysFromHere() {
    int skipped = 0;
    while (!atEnd() && !_interface->isKeyUsedIn(currentBucketBytes(), currentKeyOffset())) {
        step("BtreeIndexCursor::skipUnusedKeys");
        ++skipped;
    }
    if (skipped > kUnusedSkipsBeforeLogging && advancePacedCounter(longUnusedSkips, kUnusedSkipLogEvery))
        log() << "btree unused skipped: " << skipped;
}

BSONObj BtreeIndexCursor::getKey() const {
    verify(!_bucket.isNull());
    return _interface->keyAtIn(currentBucketBytes(), currentKeyOffset());
}

BSONObj BtreeIndexCursor::getOwnedKey(std::optional<DiskLoc>* recordOut) const {
    verify(!_bucket.isNull());
    return _interface->ownedKeyAtIn(currentBucketBytes(), currentKeyOffset(), recordOut);
}

std::optional<int> BtreeIndexCursor::compareKeyInPlace(const PreparedIndexKey& key) const {
    verify(!_bucket.isNull());
    return _interface->compareKeyInPlaceIn(currentBucketBytes(), currentKeyOffset(), key);
}

const char* BtreeIndexCursor::storedKey(int* available) const {
    verify(!_bucket.isNull());
    return _interface->storedKeyIn(currentBucketBytes(), currentKeyOffset(), available);
}

DiskLoc BtreeIndexCursor::recordOfCheckedKey() const {
    verify(!_bucket.isNull());
    return _interface->recordLocationOfCheckedKeyIn(currentBucketBytes(), currentKeyOffset());
}

void BtreeIndexCursor::checkEntriesAheadInBucket() const {
    if (atEnd())
        return;
    const char* const bytes = currentBucketBytes();
    const Ordering& ordering = _btreeState->ordering();
    for (int keyOffset = currentKeyOffset();; keyOffset += _direction) {
        const std::optional<int> order = _interface->compareNeighbourIn(bytes, keyOffset, _direction, ordering);
        if (!order)
            return;
        if (*order != _direction)
            refuseKeysOutOfOrder(currentExtentManager(), _bucket, keyOffset, keyOffset + _direction);
    }
}

std::optional<int> BtreeIndexCursor::compareLastKeyOfBucketInPlace(const PreparedIndexKey& key) const {
    verify(!_bucket.isNull());
    return _interface->compareLastKeyInPlaceIn(currentBucketBytes(), key);
}

std::optional<int> BtreeIndexCursor::compareKeyInPlaceAfterMove(const PreparedIndexKey& key,
                                                               DiskLoc* recordOut) const {
    verify(!_bucket.isNull());
    const char* const bytes = currentBucketBytes();
    const int keyOffset = currentKeyOffset();
    const bool keyChecked = bytes == _checkedAheadBytes && keyOffset == _checkedAheadOffset;
    return _interface->compareKeyInPlaceIn(bytes, keyOffset, key, keyChecked, recordOut);
}

DiskLoc BtreeIndexCursor::getValue() const {
    verify(!_bucket.isNull());
    return _interface->recordLocationIn(currentBucketBytes(), currentKeyOffset());
}

Status BtreeIndexCursor::savePosition() {
    if (_landed && _landingBucketBytes != nullptr) {
        _landed = _interface->copyEntryIn(_landingBucketBytes, _landingKeyOffset, _landingKey, _landingLoc);
        _landingBucketBytes = nullptr;
    }
    if (atEnd())
        return Status(ErrorCode::IllegalOperation, "Can't save position when EOF");
    forgetBucketBytes();
    _savedKey = getKey().getOwned();
    _savedLoc = getValue();
    return Status::OK();
}

bool BtreeIndexCursor::isAtSavedEntry() {
    const BSONObj key = _interface->keyAt(_btreeState, _bucket, currentKeyOffset());
    if (key.objsize() != _savedKey.objsize() || std::memcmp(key.bytes(), _savedKey.bytes(), key.objsize()) != 0)
        return false;
    if (_interface->recordLocationAt(_btreeState, _bucket, currentKeyOffset()) != _savedLoc)
        return false;
    checkAhead();
    if (!_interface->isKeyUsed(_btreeState, _bucket, currentKeyOffset()))
        skipUnusedKeys();
    return true;
}

Status BtreeIndexCursor::restorePosition() {
    forgetBucketBytes();
    // A landing not copied by a save may lie in bytes the yield changed.
    if (_landingBucketBytes != nullptr)
        _landed = false;
    _scan.restart();
    if (currentKeyOffset() >= 0) {
        verify(!_savedKey.isEmpty());
        try {
            if (isAtSavedEntry())
                return Status::OK();
            // An earlier key of the bucket was removed: the entry moved one
            // place toward the bucket's start.
            if (currentKeyOffset() > 0) {
                setKeyOffset(currentKeyOffset() - 1);
                if (isAtSavedEntry())
                    return Status::OK();
            }
        } catch (const UserException& e) {
            if (e.getCode() != kKeyAtBucketDeletedCode)
                return e.toStatus();
        }
    }

    if (advancePacedCounter(refinds, kRefindLogEvery))
        log() << "key seems to have moved in the index, refinding. " << _bucket.toString();

    int keyOffset = 0;
    bool found = false;
    _bucket = _interface->locate(_btreeState, _btreeState->head(), _savedKey, keyOffset, found, _savedLoc,
                                 _direction);
    setKeyOffset(keyOffset);
    checkAhead();
    skipUnusedKeys();
    return Status::OK();
}

std::string BtreeIndexCursor::toString() {
    return "I AM A BTREE INDEX CURSOR!\n";
}

}  // namespace telvo
