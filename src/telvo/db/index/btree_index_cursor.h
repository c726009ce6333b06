// BtreeIndexCursor: the index cursor of every index type, since all of them
// keep their keys in the shared B-tree; it reaches the tree only through the
// version's BtreeInterface, so one class serves both bucket versions.
//
// The caller of the access method's newCursor owns the cursor; the catalog
// entry and the interface outlive it. A cursor is used by one thread at a
// time under its user's database lock.
//
// A bucket can be freed while a cursor stands on it. Every live cursor is
// therefore in a process-wide registry guarded by one mutex (construction,
// destruction and bucketAboutToBeFreed take it), and the B-tree code calls
// bucketAboutToBeFreed before it frees a bucket: the cursors on it get the
// key position -1, and their next restorePosition refinds the saved entry
// from the root without reading the freed bucket. That position is the only
// thing another thread ever writes into a cursor.
//
// The cursor finds the bytes of the bucket it stands on once per visit (with
// the record's residency check, which may raise a page fault) and reads its
// entries in place until it moves to another bucket, seeks, or saves or
// restores its position.
//
// The links it steps along are read from data files that may be damaged: a
// scan that takes more steps from one seek or restore to the next than the
// files hold entries is refused (BucketScanGuard) rather than endless. And
// since a sound scan only moves forward in its direction in (key, record
// location) order, across yields too (a restore refinds the saved entry or
// the next one), each entry at which it lands (where a skip ends, or the
// first entry a step reaches in another bucket) lies strictly past the one
// it last landed at since its seek: a landing that does not has met keys or
// links that lead back to entries the scan passed, and is refused. A step
// too must reach an entry strictly past the one it left, in the bucket or
// out of it: one that does not has met a bucket whose keys are out of
// order, which a scan that stops at a bound or skips could otherwise pass
// over in silence. So a scan that goes round entries without end lands
// somewhere on each round, and a damaged index cannot keep it going however
// many yields lie between; the checks cost a key comparison per step and
// per skip. (A seek's search trusts the order of the buckets it probes; it
// checks only the pair of entries at the end of a bucket that decides the
// search alone.)
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "telvo/bson/util/builder.h"
#include "telvo/db/catalog/index_cursor.h"
#include "telvo/db/index/btree_interface.h"
#include "telvo/db/structure/btree/bucket_walk_guard.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class BSONElement;
class IndexCatalogEntry;
class PreparedIndexKey;

class BtreeIndexCursor : public IndexCursor {
public:
    // Unpositioned: bucket = the entry's head() at this moment, position 0;
    // a seek positions it.
    BtreeIndexCursor(IndexCatalogEntry* btreeState, const BtreeInterface* interface);
    ~BtreeIndexCursor() override;

    BtreeIndexCursor(const BtreeIndexCursor&) = delete;
    BtreeIndexCursor& operator=(const BtreeIndexCursor&) = delete;

    Status setOptions(const CursorOptions& options) override;
    Status seek(const BSONObj& key) override;
    // Final and in line: every stage over the cursor asks it after each
    // step.
    bool isEOF() const final {
        return atEnd();
    }
    // Final and in line, so that a stage holding a B-tree cursor calls
    // advance directly.
    void next() final {
        advance("BtreeIndexCursor::next");
    }
    BSONObj getKey() const override;
    // The key, decoded into scratch when compact (a view of scratch, living
    // until scratch next changes) and otherwise a view of the bucket's bytes,
    // living until the cursor moves or yields: a decode without an
    // allocation. *recordOut receives getValue()'s answer, read from the
    // same slot, when the cursor stands inside its bucket's slots, and
    // nothing otherwise (getValue then raises its error).
    // In line: a scan reads the key of every entry it comes to.
    [[gnu::always_inline]] BSONObj getKeyIn(BufBuilder& scratch, std::optional<DiskLoc>* recordOut) const {
        verify(!_bucket.isNull());
        return _interface->keyAtIn(currentBucketBytes(), currentKeyOffset(), scratch, recordOut);
    }
    // getKeyIn's key and record, the key owned (decoded into an object of
    // its own when compact): one allocation for a key handed out.
    BSONObj getOwnedKey(std::optional<DiskLoc>* recordOut) const;
    DiskLoc getValue() const override;
    Status savePosition() override;
    Status restorePosition() override;
    std::string toString() override;

    // Always searches forwards: to the first entry above the key (afterKey)
    // or not below it.
    void seek(const BSONObj& key, bool afterKey);

    // To the first entry inside the bounds in the cursor's direction.
    // encodedBound, when not null, is the bound as KeyV1::encodeBound
    // encodes it (here of no prefix and position's elements; for skip of
    // keyBeginLen elements of keyBegin and, unless afterKey, keyEnd's from
    // there on), for a caller that has it encoded already; it lives through
    // the call.
    Status seek(std::span<const BSONElement* const> position, std::span<const bool> inclusive,
                const char* encodedBound = nullptr);

    // From the current position to the first entry inside the bounds.
    Status skip(const BSONObj& keyBegin,
                int keyBeginLen,
                bool afterKey,
                std::span<const BSONElement* const> keyEnd,
                std::span<const bool> keyEndInclusive,
                const char* encodedBound = nullptr);

    // BtreeInterface::compareKeyInPlace of the entry the cursor stands on:
    // the sign of its key against key when both are compact, else nothing.
    // The cursor must not be at its end.
    std::optional<int> compareKeyInPlace(const PreparedIndexKey& key) const;
    // compareKeyInPlace right after a move (a seek, step, skip or restore),
    // with *recordOut set to getValue()'s answer (which getValue then gives
    // without an error) whenever there is an answer. The key of the entry
    // the move came to was walked and checked by the move's own order check
    // when it compared the entry with its neighbour in the bucket: it is
    // then compared without a second walk of the same bytes.
    std::optional<int> compareKeyInPlaceAfterMove(const PreparedIndexKey& key, DiskLoc* recordOut) const;

    // BtreeInterface::storedKeyIn of the entry the cursor stands on: its
    // stored key's bytes, unchecked, and the bytes of the bucket's body from
    // them on, living until the cursor moves or yields; null when there are
    // none. The cursor must not be at its end.
    const char* storedKey(int* available) const;
    // getValue() of the entry the cursor stands on, whose stored key (from
    // storedKey) the caller has checked: BtreeInterface::
    // recordLocationOfCheckedKeyIn. The cursor must not be at its end.
    DiskLoc recordOfCheckedKey() const;
    // compareKeyInPlace of the last entry of the bucket the cursor stands
    // in, its key checked as it is compared. The cursor must not be at its
    // end.
    std::optional<int> compareLastKeyOfBucketInPlace(const PreparedIndexKey& key) const;
    // Whether the key of the entry the cursor stands on was walked and
    // checked by the move that brought the cursor there, comparing it with
    // its neighbour in the bucket (as compareKeyInPlaceAfterMove trusts it).
    bool keyCheckedByMove() const {
        return _checkedAheadBytes != nullptr && _checkedAheadBytes == currentBucketBytes() &&
            _checkedAheadOffset == currentKeyOffset();
    }
    // Checks each entry of the cursor's bucket from the one it stands on to
    // the bucket's last against its neighbour, as the steps there would,
    // refusing the first pair out of order in the same way; nothing at the
    // end. The cursor does not move.
    void checkEntriesAheadInBucket() const;
    // The bucket the cursor stands in; null at the end.
    const DiskLoc& currentBucket() const {
        return _bucket;
    }

    // next() with the caller's name in the B-tree's failure message.
    void advance(const char* caller);

    // At the end: whether other is at the end too; else the same bucket and
    // the same position. Inline: a count asks it after every step.
    bool pointsAtSamePlace(const BtreeIndexCursor& other) const {
        if (_bucket.isNull())
            return other._bucket.isNull();
        return _bucket == other._bucket && currentKeyOffset() == other.currentKeyOffset();
    }

    // Marks every registered cursor standing on bucket; the B-tree code calls
    // it, through the handler registered with notifyBucketAboutToBeFreed,
    // before freeing the bucket. Safe from any thread.
    static void bucketAboutToBeFreed(const DiskLoc& bucket);

    // The record-location bounds that make a key seek land before or after
    // every record of an equal key.
    static const DiskLoc kMinDiskLoc;
    static const DiskLoc kMaxDiskLoc;

private:
    // isEOF, answered in line for the cursor's own steps.
    bool atEnd() const {
        return _bucket.isNull();
    }
    // Steps past unused entries until the cursor stands on a used one or at
    // the end. Its test of the entry is kept apart from the loop, so that it
    // inlines: a scan asks it after every step, and nearly every entry is
    // used.
    [[gnu::always_inline]] inline void skipUnusedKeys();
    [[gnu::noinline]] void skipUnusedKeysFromHere();
    // One step to the neighbouring entry in the cursor's direction, refusing
    // one that lands at or behind the entry it left.
    void step(const char* caller);
    // Refuses an entry the cursor came to that does not lie before its
    // neighbour in the bucket in the cursor's direction. Every move of the
    // cursor ends with it, so a step inside a bucket has been checked before
    // it is taken, and a scan that stops at a bound stops at an entry in
    // order with the next.
    [[gnu::always_inline]] inline void checkAhead();
    // Refuses a step into another bucket, or a skip, that reached an entry
    // at or behind the one it left, at fromOffset of the bucket from whose
    // bytes are fromBytes. Out of line, as checkLanding.
    [[gnu::noinline]] void checkMoveFrom(const char* fromBytes, const DiskLoc& from, int fromOffset);
    // Records the entry the cursor stands on as its landing, where it lies.
    void noteLanding();
    // Refuses a landing that does not lie past the last one, and records it.
    // Kept out of line: a step calls it only when it enters another bucket.
    [[gnu::noinline]] void checkLanding();
    bool isAtSavedEntry();
    // The bytes of _bucket, found on the first read of this visit (by
    // findBucketBytes, out of line: every step reads them several times).
    const char* currentBucketBytes() const {
        if (_bucketBytes != nullptr && _bytesBucket == _bucket)
            return _bucketBytes;
        return findBucketBytes();
    }
    const char* findBucketBytes() const;
    // The next read finds the bucket's bytes anew.
    void forgetBucketBytes() {
        _bucketBytes = nullptr;
        _checkedAheadBytes = nullptr;
    }
    // The cursor's own reads and writes of its key position. Relaxed: the
    // one write from another thread, bucketAboutToBeFreed's, is made under
    // the database's write lock while this cursor's thread has given up its
    // lock, and the lock's release and acquisition order it before this
    // thread's next read; a stronger order would only fence every step.
    int currentKeyOffset() const {
        return _keyOffset.load(std::memory_order_relaxed);
    }
    void setKeyOffset(int keyOffset) {
        _keyOffset.store(keyOffset, std::memory_order_relaxed);
    }

    BSONObj _savedKey;
    DiskLoc _savedLoc;
    const BSONObj _emptyObj;
    int _direction = 1;
    IndexCatalogEntry* const _btreeState;
    const BtreeInterface* const _interface;
    DiskLoc _bucket;
    // The bytes of _bytesBucket while _bucketBytes is not null.
    mutable const char* _bucketBytes = nullptr;
    mutable DiskLoc _bytesBucket;
    // The entry whose key checkAhead last walked and checked, comparing it
    // with its neighbour: at _checkedAheadOffset of the bucket whose bytes
    // are _checkedAheadBytes, while not null.
    const char* _checkedAheadBytes = nullptr;
    int _checkedAheadOffset = 0;
    // The steps since the last seek or restore.
    BucketScanGuard _scan;
    // The entry the cursor last landed at since its seek, while _landed.
    // Until the cursor saves its position no write can happen, and the entry
    // is read where it lies: at _landingKeyOffset of the bucket whose bytes
    // are _landingBucketBytes. A save copies it into _landingKey (its stored
    // key's bytes) and _landingLoc, and sets _landingBucketBytes to null,
    // since a write during the yield may move or free it.
    bool _landed = false;
    const char* _landingBucketBytes = nullptr;
    int _landingKeyOffset = 0;
    InlineBufBuilder _landingKey;
    DiskLoc _landingLoc;
    // -1 once the bucket was freed under the cursor; written by other threads
    // only through bucketAboutToBeFreed, under the registry mutex.
    std::atomic<int> _keyOffset{0};
    // This cursor's neighbours in the registry of live cursors, read and
    // written only under the registry mutex.
    BtreeIndexCursor* _registryPrev = nullptr;
    BtreeIndexCursor* _registryNext = nullptr;
};

}  // namespace telvo
