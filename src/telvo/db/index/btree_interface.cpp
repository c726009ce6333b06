/*
 * Puts one version-neutral interface over the bucket template, with one stateless instance for
 * each key format, picked by interfaceForVersion. Calls that name a bucket by location resolve it
 * through bucketFor; those ending in In take bytes already resolved, so a scan can call
 * bucketBytes once and then step, compare and decode on the same pointer. Comparisons that return
 * an optional give nothing when they cannot answer in place, which leaves the caller to decode the
 * key or take another road. Orders are reported as the stored or neighbouring entry against the
 * given one, the reverse of what the bucket's own comparisons return.
 */
#include "telvo/db/index/btree_interface.h"

#include <type_traits>

#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/index/prepared_index_key.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The code keyAt raises for a freed bucket; the cursor's restore looks for it.
constexpr int kRestoreBucketDeletedCode = 16738;

// V fixes the key format and the bucket layout. The class has no data members and its methods are
// const, so one instance can serve every index of its version; all state comes in through the
// arguments.
template <class V>
class BtreeInterfaceImpl final : public BtreeInterface {
public:
    using Bucket = BtreeBucket<V>;
    using KeyOwned = typename V::KeyOwned;

    Status insert(IndexCatalogEntry* btreeState,
                  const DiskLoc& bucket,
                  const DiskLoc& record,
                  const BSONObj& key,
                  bool dupsAllowed,
                  bool toplevel) const override {
        return bucketFor(btreeState, bucket)->insert(btreeState, bucket, record, key, dupsAllowed, toplevel);
    }

    bool unindex(IndexCatalogEntry* btreeState,
                 const DiskLoc& bucket,
                 const BSONObj& key,
                 const DiskLoc& record) const override {
        return bucketFor(btreeState, bucket)->removeKey(btreeState, bucket, key, record);
    }

    DiskLoc locate(IndexCatalogEntry* btreeState,
                   const DiskLoc& bucket,
                   const BSONObj& key,
                   int& keyPosition,
                   bool& found,
                   const DiskLoc& record,
                   int direction) const override {
        return bucketFor(btreeState, bucket)->locateKey(btreeState, bucket, key, keyPosition, found, record,
                                                         direction);
    }

    bool isDuplicateKey(IndexCatalogEntry* btreeState,
                        const DiskLoc& bucket,
                        const BSONObj& key,
                        const DiskLoc& record) const override {
        // The key is converted to its stored form once, up front, so that the duplicate check
        // works on the format the bucket holds and not on BSON.
        const KeyOwned storedForm(key);
        return bucketFor(btreeState, bucket)->dupCheck(btreeState, bucket, storedForm, record);
    }

    void seekToBounds(IndexCatalogEntry* btreeState,
                      DiskLoc& bucket,
                      int& keyPosition,
                      const BSONObj& keyBegin,
                      int keyBeginLen,
                      bool afterKey,
                      std::span<const BSONElement* const> keyEnd,
                      std::span<const bool> keyEndInclusive,
                      int direction,
                      std::pair<DiskLoc, int>& bestParent,
                      const char* encodedBound) const override {
        // A static call: the descent gets only the location, and no bucket is resolved here first.
        // The bucket, keyPosition and bestParent arguments are references through which the result
        // comes back.
        Bucket::descendToBound(bucket, keyPosition, keyBegin, keyBeginLen, afterKey, keyEnd, keyEndInclusive,
                               btreeState->ordering(), direction, bestParent, encodedBound);
    }

    void skipToBounds(IndexCatalogEntry* btreeState,
                      DiskLoc& bucket,
                      int& keyPosition,
                      const BSONObj& keyBegin,
                      int keyBeginLen,
                      bool afterKey,
                      std::span<const BSONElement* const> keyEnd,
                      std::span<const bool> keyEndInclusive,
                      int direction,
                      const char* encodedBound) const override {
        // Unlike seekToBounds, this starts from the bucket the cursor already stands in. The same
        // bucket variable is passed on by reference, so after the call it may name another bucket
        // than the one resolved here.
        bucketFor(btreeState, bucket)
            ->advanceToBound(bucket, keyPosition, keyBegin, keyBeginLen, afterKey, keyEnd, keyEndInclusive,
                             btreeState->ordering(), direction, encodedBound);
    }

    std::string duplicateKeyMessage(IndexCatalogEntry* btreeState,
                                    const DiskLoc& bucket,
                                    const BSONObj& key) const override {
        (void)bucket;
        // The message needs only the index descriptor and the key in stored form, so the bucket is
        // neither resolved nor read.
        const KeyOwned storedForm(key);
        return Bucket::duplicateKeyMessage(btreeState->descriptor(), storedForm);
    }

    DiskLoc advance(IndexCatalogEntry* btreeState,
                    const DiskLoc& bucket,
                    int& keyPosition,
                    int direction,
                    const char* caller) const override {
        return advanceIn(bucketBytes(btreeState, bucket), bucket, keyPosition, direction, caller);
    }

    long long validateTree(IndexCatalogEntry* btreeState,
                           const DiskLoc& bucket,
                           const BSONObj& keyPattern) const override {
        return bucketFor(btreeState, bucket)->validateSubtree(bucket, keyPattern, nullptr, false, 0);
    }

    int rootKeyCount(IndexCatalogEntry* btreeState, const DiskLoc& bucket) const override {
        // Counts the keys of the one bucket named, without those of its children.
        return bucketFor(btreeState, bucket)->nKeys();
    }

    bool isKeyUsed(IndexCatalogEntry* btreeState, const DiskLoc& bucket, int keyPosition) const override {
        return isKeyUsedIn(bucketBytes(btreeState, bucket), keyPosition);
    }

    BSONObj keyAt(IndexCatalogEntry* btreeState, const DiskLoc& bucket, int keyPosition) const override {
        // The null test has to come before bucketBytes, which would look up a record for the
        // location.
        verify(!bucket.isNull());
        return keyAtIn(bucketBytes(btreeState, bucket), keyPosition);
    }

    DiskLoc recordLocationAt(IndexCatalogEntry* btreeState,
                             const DiskLoc& bucket,
                             int keyPosition) const override {
        return recordLocationIn(bucketBytes(btreeState, bucket), keyPosition);
    }

    std::optional<int> compareKeyInPlace(IndexCatalogEntry* btreeState,
                                         const DiskLoc& bucket,
                                         int keyPosition,
                                         const PreparedIndexKey& key) const override {
        // Answered before the bucket is looked at, so a key with no compact form gives nothing
        // even for a null location. Only a comparison that can be tried goes on to the verify.
        if (key.compactForm() == nullptr)
            return std::nullopt;
        verify(!bucket.isNull());
        return compareKeyInPlaceIn(bucketBytes(btreeState, bucket), keyPosition, key);
    }

    // The result points into the record's own memory and is no copy, so it must not be used once
    // the record moves or is freed. It carries no length or version either: pass it only to the In
    // methods of this same interface object, which cast it back to this version's bucket.
    const char* bucketBytes(IndexCatalogEntry* btreeState, const DiskLoc& bucket) const override {
        return reinterpret_cast<const char*>(bucketFor(btreeState, bucket));
    }

    DiskLoc advanceIn(const char* bytes,
                      const DiskLoc& bucket,
                      int& keyPosition,
                      int direction,
                      const char* caller) const override {
        // A step to the neighbouring slot of a bucket with no child between
        // the two, the most of a scan's steps, is taken here as advance
        // takes it; any other goes by advance.
        const Bucket* b = asBucket(bytes);
        // stepInside takes the position by value, so when it gives nothing keyPosition is still
        // the starting one for advance below. The caller can tell from an unchanged bucket
        // location that the bytes it holds still serve.
        if (const std::optional<int> to = stepInside(*b, keyPosition, direction)) {
            keyPosition = *to;
            return bucket;
        }
        return b->advance(bucket, keyPosition, direction, caller);
    }

    // Takes one step and also orders the entry after it, so that a scan learns in one call where
    // it stands and how the next entry compares. It returns false with out untouched when the step
    // would leave the bucket or pass a child; the caller then needs advanceIn. Here direction is
    // expected to be 1 or -1.
    bool stepInBucketIn(const char* bytes,
                        int keyPosition,
                        int direction,
                        const Ordering& ordering,
                        InBucketStep* out) const override {
        const Bucket* b = asBucket(bytes);
        const std::optional<int> to = stepInside(*b, keyPosition, direction);
        if (!to)
            return false;
        out->position = *to;
        out->used = b->isUsed(*to);
        const int neighbour = *to + direction;
        // The unsigned cast lets one comparison reject both ends, since -1 becomes a very large
        // number. With 5 keys, a forward step from 3 reaches 4 and its neighbour would be 5, so
        // the step succeeds with kNone.
        if (b->isFreed() || static_cast<unsigned>(neighbour) >= static_cast<unsigned>(b->nKeys())) {
            out->neighbour = InBucketStep::Neighbour::kNone;
            return true;
        }
        // Each road of the comparison settles the step itself, so that no
        // answer of two roads is merged into one value first.
        compareKeyWithNeighbourInPlaceThen(*b, *to, neighbour, ordering, [&](const std::optional<int>& keyOrder) {
            if (!keyOrder) {
                // The step itself still holds, with position and used already set; only the order
                // is left for the caller to find by another call.
                out->neighbour = InBucketStep::Neighbour::kNotCompared;
                return;
            }
            out->neighbour = InBucketStep::Neighbour::kOrdered;
            // The order is that of the neighbour against the entry just reached: 1 when the
            // neighbour sorts after it, -1 when before.
            out->order = neighbourOrder(*b, *to, neighbour, *keyOrder);
        });
        return true;
    }

    bool isKeyUsedIn(const char* bytes, int keyPosition) const override {
        return asBucket(bytes)->isUsed(keyPosition);
    }

    BSONObj keyAtIn(const char* bytes, int keyPosition) const override {
        return decodeKeyIn(bytes, keyPosition,
                           [](const Bucket& b, int position) { return b.keyNode(position).key.toBson(); });
    }

    BSONObj keyAtIn(const char* bytes, int keyPosition, BufBuilder& scratch,
                    std::optional<DiskLoc>* recordOut) const override {
        // Cleared before anything can throw or return early, so the caller finds a location only
        // when a key was decoded. On a position out of range it gets the empty object and no
        // location.
        recordOut->reset();
        return decodeKeyIn(bytes, keyPosition, [&scratch, recordOut](const Bucket& b, int position) {
            BSONObj key = b.keyAtPosIn(position, scratch);
            *recordOut = DiskLoc(b.k(position).recordLoc);
            return key;
        });
    }

    BSONObj ownedKeyAtIn(const char* bytes, int keyPosition, std::optional<DiskLoc>* recordOut) const override {
        recordOut->reset();
        return decodeKeyIn(bytes, keyPosition, [recordOut](const Bucket& b, int position) {
            const BSONObj key = b.keyNode(position).key.toBson();
            *recordOut = DiskLoc(b.k(position).recordLoc);
            // The caller may keep this key after the bucket changes, so one that still refers to
            // outside memory is copied. A key that already owns its buffer is returned as it is,
            // which saves a second copy.
            return key.isOwned() ? key : key.getOwned();
        });
    }

    DiskLoc recordLocationIn(const char* bytes, int keyPosition) const override {
        return asBucket(bytes)->keyNode(keyPosition).recordLoc;
    }

    std::optional<int> compareKeyInPlaceIn(const char* bytes,
                                           int keyPosition,
                                           const PreparedIndexKey& key) const override {
        // The general form: the stored key is not taken as sound, and no record location is asked
        // for.
        return compareKeyInPlaceIn(bytes, keyPosition, key, false, nullptr);
    }

    DiskLoc recordLocationOfCheckedKeyIn(const char* bytes, int keyPosition) const override {
        const Bucket* b = asBucket(bytes);
        // For a valid position the location is read straight from the slot, without building the
        // whole key node. Any other position goes by recordLocationIn, so that it meets the same
        // outcome there as a direct call would.
        if (!holdsEntryAt(*b, keyPosition))
            return recordLocationIn(bytes, keyPosition);
        return DiskLoc(b->k(keyPosition).recordLoc);
    }

    // Gives the raw bytes of a stored compact-format key, and in available the distance from its
    // start to the end of the bucket body. That is an upper limit for reading and not the key's
    // length: in a body of 1000 bytes, an offset of 900 gives 100. A null return leaves available
    // unset.
    const char* storedKeyIn(const char* bytes, int keyPosition, int* available) const override {
        if constexpr (!std::is_same_v<typename V::Key, KeyV1>) {
            return nullptr;
        } else {
            const Bucket* b = asBucket(bytes);
            if (!holdsEntryAt(*b, keyPosition))
                return nullptr;
            const int offset = b->k(keyPosition).keyOffset;
            constexpr int kBody = Bucket::bodySize();
            // Compared as unsigned numbers, a negative offset fails as well as one beyond the
            // body, so no pointer outside the body is formed.
            if (static_cast<unsigned>(offset) >= static_cast<unsigned>(kBody))
                return nullptr;
            *available = kBody - offset;
            return b->data + offset;
        }
    }

    std::optional<int> compareLastKeyInPlaceIn(const char* bytes, const PreparedIndexKey& key) const override {
        const Bucket* b = asBucket(bytes);
        const int keyCount = b->nKeys();
        // More keys than the body has room for slots cannot be a real count, and the last slot
        // would then lie outside the body. The count is therefore tested before it is used as a
        // position.
        if (b->isFreed() || keyCount <= 0 || keyCount > Bucket::bodySize() / Bucket::slotSize())
            return std::nullopt;
        return compareKeyInPlaceIn(bytes, keyCount - 1, key, false, nullptr);
    }

    // Orders the stored key against the given one by key alone: equal keys of different records
    // give 0. With keyKnownSound the checking walk is skipped, so the caller must already have
    // established that this stored key, its offset included, is sound.
    std::optional<int> compareKeyInPlaceIn(const char* bytes,
                                           int keyPosition,
                                           const PreparedIndexKey& key,
                                           bool keyKnownSound,
                                           DiskLoc* recordOut) const override {
        if constexpr (!std::is_same_v<typename V::Key, KeyV1>) {
            return std::nullopt;
        } else {
            const KeyV1* compactKey = key.compactForm();
            if (compactKey == nullptr)
                return std::nullopt;
            const Bucket* b = asBucket(bytes);
            if (b->isFreed() || keyPosition < 0 || keyPosition >= b->nKeys())
                return std::nullopt;
            // Written as soon as the position proves valid, so the caller can have a location even
            // when the comparison then gives nothing. A missing compact form or a bad position
            // leaves it untouched.
            if (recordOut != nullptr)
                *recordOut = b->k(keyPosition).recordLoc;
            // The walk orders the given key against the stored one; this
            // answers the stored key against the given one.
            if (!keyKnownSound) {
                // For a given key 5 and a stored key 7 the walk answers below zero, and 1 is
                // returned, because the stored key is the greater. If the walk gives nothing,
                // control falls through to the slower comparison below.
                if (const std::optional<int> inPlace =
                        b->compareToStoredKeyAt(*compactKey, keyPosition, key.ordering()))
                    return *inPlace < 0 ? 1 : (*inPlace > 0 ? -1 : 0);
            }
            const KeyV1 stored =
                keyKnownSound ? KeyV1(b->data + b->k(keyPosition).keyOffset) : b->keyAtPos(keyPosition);
            // A stored key outside the compact format cannot be compared by woCompare here, so the
            // caller gets nothing and has to compare decoded keys.
            if (!stored.isCompactFormat())
                return std::nullopt;
            const int cmp = stored.woCompare(*compactKey, key.ordering());
            return cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
        }
    }

    // Copies an entry's key bytes and location out of the bucket, so that they outlast changes to
    // it and can later be given to compareWithEntryIn. On false, keyBytes and record keep what
    // they held before.
    bool copyEntryIn(const char* bytes, int keyPosition, InlineBufBuilder& keyBytes, DiskLoc& record) const override {
        const Bucket* b = asBucket(bytes);
        if (!holdsEntryAt(*b, keyPosition))
            return false;
        const typename Bucket::KeyNode node = b->keyNode(keyPosition);
        keyBytes.reset();
        keyBytes.appendBuf(node.key.data(), static_cast<std::size_t>(node.key.dataSize()));
        record = node.recordLoc;
        return true;
    }

    std::optional<int> compareWithEntryIn(const char* bytes,
                                          int keyPosition,
                                          const char* keyBytes,
                                          const DiskLoc& record,
                                          const Ordering& ordering) const override {
        // The bytes are wrapped as a key with no length to check them against, so they must be a
        // whole, sound key in this version's format, such as copyEntryIn yields.
        return compareWithEntry(*asBucket(bytes), keyPosition, typename V::Key(keyBytes), record, ordering);
    }

    std::optional<int> compareWithEntryIn(const char* bytes,
                                          int keyPosition,
                                          const char* otherBytes,
                                          int otherPosition,
                                          const Ordering& ordering) const override {
        const Bucket* other = asBucket(otherBytes);
        // The other bucket's entry is checked here because its key node is read next; the position
        // in the first bucket is checked inside compareWithEntry. Both byte pointers must come
        // from buckets of the same version.
        if (!holdsEntryAt(*other, otherPosition))
            return std::nullopt;
        const typename Bucket::KeyNode node = other->keyNode(otherPosition);
        return compareWithEntry(*asBucket(bytes), keyPosition, node.key, node.recordLoc, ordering);
    }

    std::optional<int> compareNeighbourIn(const char* bytes,
                                          int keyPosition,
                                          int direction,
                                          const Ordering& ordering) const override {
        const Bucket* b = asBucket(bytes);
        const int neighbour = keyPosition + direction;
        // Both positions must be real slots before either offset is read. With 5 keys, position 4
        // forwards would need slot 5 and position 0 backwards slot -1, so both give nothing. A
        // child between the two slots plays no part: only this bucket's own entries are compared.
        if (b->isFreed() || static_cast<unsigned>(keyPosition) >= static_cast<unsigned>(b->nKeys()) ||
            static_cast<unsigned>(neighbour) >= static_cast<unsigned>(b->nKeys()))
            return std::nullopt;
        return neighbourOrder(*b, keyPosition, neighbour, compareKeyWithNeighbour(*b, keyPosition, neighbour, ordering));
    }

    void keyAndRecordLocationAt(IndexCatalogEntry* btreeState,
                                const DiskLoc& bucket,
                                int keyPosition,
                                BSONObj* keyOut,
                                DiskLoc* recordOut) const override {
        verify(!bucket.isNull());
        const Bucket* b = bucketFor(btreeState, bucket);
        // Returns without touching keyOut or recordOut when the bucket is freed, the position is
        // out of range or the key is unused, so the caller should preset them to recognise that.
        // Unlike keyAt, a freed bucket raises no error. The range is tested before isUsed, which
        // needs a real slot.
        if (keyPosition < 0 || b->isFreed() || keyPosition >= b->nKeys() || !b->isUsed(keyPosition))
            return;
        const typename Bucket::KeyNode node = b->keyNode(keyPosition);
        *keyOut = node.key.toBson();
        *recordOut = node.recordLoc;
    }

private:
    static const Bucket* asBucket(const char* bytes) {
        return reinterpret_cast<const Bucket*>(bytes);
    }

    static const Bucket* bucketFor(IndexCatalogEntry* btreeState, const DiskLoc& bucket) {
        const Record* record = btreeState->recordStore()->recordFor(bucket);
        // The record's bytes are about to be read as a whole Bucket, slots and key data included,
        // so its full extent is checked against the file before the pointer is handed out.
        Bucket::checkWholeBucketInFile(currentExtentManager(), bucket);
        return reinterpret_cast<const Bucket*>(record->data());
    }

    // Tells whether the slot exists, not whether its key is in use: an entry marked unused passes
    // too, and callers who care must ask isUsed.
    static bool holdsEntryAt(const Bucket& b, int keyPosition) {
        return !b.isFreed() && keyPosition >= 0 && keyPosition < b.nKeys();
    }

    // The position a step from keyPosition in direction reaches when it
    // stays inside the bucket with no child between the two slots; nothing
    // for any other step. Compared as signed numbers, so that a freed
    // bucket's key count gives nothing.
    [[gnu::always_inline]] static std::optional<int> stepInside(const Bucket& b, int keyPosition, int direction) {
        const int keyCount = b.nKeys();
        const int to = keyPosition + direction;
        // The child between two slots belongs to the higher one. Stepping forwards from 2 to 3 and
        // backwards from 3 to 2 both look at the child of slot 3.
        const int childPos = to + (direction < 0 ? 1 : 0);
        // The range tests run first, so childForPos is asked only about a slot below the key
        // count.
        if (keyPosition >= 0 && keyPosition < keyCount && to >= 0 && to < keyCount && b.childForPos(childPos).isNull())
            return to;
        return std::nullopt;
    }

    // compareNeighbourIn's answer given keyOrder, the key at keyPosition
    // against the one at neighbour: that order turned around, the record
    // locations deciding between equal keys.
    static int neighbourOrder(const Bucket& b, int keyPosition, int neighbour, int keyOrder) {
        // Only the sign of keyOrder matters. If the key at keyPosition is 5 and the neighbour's is
        // 7, keyOrder is negative and the answer is 1: the neighbour sorts after.
        if (keyOrder != 0)
            return keyOrder < 0 ? 1 : -1;
        const DiskLoc stored = b.k(neighbour).recordLoc;
        const DiskLoc record = b.k(keyPosition).recordLoc;
        // With equal keys, a neighbour at a lower record location gives -1. The answer is 0 only
        // when key and location both agree, which two distinct entries of a sound index do not.
        return stored == record ? 0 : (stored < record ? -1 : 1);
    }

    // The key at keyPosition against the one at neighbour, both below the
    // key count, when both are sound compact keys: checked and compared in
    // one walk (two of one number each in line). Nothing for any other
    // pair; nothing here refuses.
    [[gnu::always_inline]] static std::optional<int> compareKeyWithNeighbourInPlace(const Bucket& b, int keyPosition,
                                                                                   int neighbour,
                                                                                   const Ordering& ordering) {
        return compareKeyWithNeighbourInPlaceThen(b, keyPosition, neighbour, ordering,
                                                  [](const std::optional<int>& order) { return order; });
    }

    // answer(compareKeyWithNeighbourInPlace(...)), called from within each
    // road of the comparison: the answer of the numbers compared in line
    // then stays in registers, where an optional merged from both roads is
    // built in memory piece by piece and read back whole, a load the
    // processor cannot forward from those stores.
    template <class Answer>
    [[gnu::always_inline]] static auto compareKeyWithNeighbourInPlaceThen(const Bucket& b, int keyPosition,
                                                                         int neighbour, const Ordering& ordering,
                                                                         const Answer& answer) {
        // Only buckets with KeyV1 keys can be compared on their raw bytes; for the other format
        // the whole block is left out at compile time and the answer is nothing.
        if constexpr (std::is_same_v<typename V::Key, KeyV1>) {
            const int offset = b.k(keyPosition).keyOffset;
            const int neighbourOffset = b.k(neighbour).keyOffset;
            constexpr int kBody = Bucket::bodySize();
            // Both offsets must lie in the body before pointers are made from them. The lengths
            // passed below, kBody less each offset, are then positive and bound how far each key
            // may be read.
            if (static_cast<unsigned>(offset) < static_cast<unsigned>(kBody) &&
                static_cast<unsigned>(neighbourOffset) < static_cast<unsigned>(kBody)) {
                const char* const key = b.data + offset;
                const char* const neighbourKey = b.data + neighbourOffset;
                std::optional<int> inLine;
                // True means that this call has settled the pair, and inLine is passed on as it
                // stands. Only after false are the keys walked in full by compareStoredKeys.
                if (KeyV1::compareStoredSingleNumbers(key, kBody - offset, neighbourKey, kBody - neighbourOffset,
                                                      ordering, inLine))
                    return answer(inLine);
                return answer(
                    KeyV1::compareStoredKeys(key, kBody - offset, neighbourKey, kBody - neighbourOffset, ordering));
            }
        }
        // Reached for keys of the other format, or when either offset falls outside the body.
        return answer(std::nullopt);
    }

    // The key at keyPosition against the one at neighbour, both below the
    // key count: compareKeyWithNeighbourInPlace, and where it answers
    // nothing the plain road, which checks the entry's key first, then the
    // neighbour's as it compares them, and refuses the first that fails.
    static int compareKeyWithNeighbour(const Bucket& b, int keyPosition, int neighbour, const Ordering& ordering) {
        // The test is whether an order is present, not whether it is nonzero: an optional holding
        // 0 is true, so equal keys return here without taking the slower road.
        if (const std::optional<int> order = compareKeyWithNeighbourInPlace(b, keyPosition, neighbour, ordering))
            return *order;
        return compareKeyWithNeighbourDecoded(b, keyPosition, neighbour, ordering);
    }

    // The plain road of compareKeyWithNeighbour: out of line, so that the
    // step that compares two numbers carries only that comparison.
    [[gnu::noinline]] static int compareKeyWithNeighbourDecoded(const Bucket& b, int keyPosition, int neighbour,
                                                                const Ordering& ordering) {
        return b.compareWithKeyAt(typename V::Key(b.keyDataOf(b.k(keyPosition))), neighbour, ordering);
    }

    // compareWithEntryIn's answer for a sound key.
    static std::optional<int> compareWithEntry(const Bucket& b, int keyPosition, const typename V::Key& key,
                                               const DiskLoc& record, const Ordering& ordering) {
        // An absent slot gives nothing before any key is read. The stored location then decides
        // only between equal keys, so 0 means that both key and record match.
        if (!holdsEntryAt(b, keyPosition))
            return std::nullopt;
        // The given key against the stored one, turned around.
        const int keyOrder = b.compareWithKeyAt(key, keyPosition, ordering);
        // With a given key 5 and a stored key 7, keyOrder is negative and the answer is 1, the
        // stored entry being the later one.
        if (keyOrder != 0)
            return keyOrder < 0 ? 1 : -1;
        const DiskLoc stored = b.k(keyPosition).recordLoc;
        return stored == record ? 0 : (stored < record ? -1 : 1);
    }

    // decode(bucket, position) for a position below the key count, else the
    // empty object; user error 16738 on a freed bucket.
    template <class Decode>
    static BSONObj decodeKeyIn(const char* bytes, int keyPosition, Decode&& decode) {
        const Bucket* b = asBucket(bytes);
        // Tested before the range, because the key count of a freed bucket admits no position: the
        // other way round, the caller would get an empty object in place of the error that tells
        // it the bucket is gone.
        if (b->isFreed())
            uassertFailed(kRestoreBucketDeletedCode, "keyAt bucket deleted");
        // A negative position reads no slot: it would lie before the bucket's
        // slot array.
        if (keyPosition < 0 || keyPosition >= b->nKeys())
            return BSONObj();
        return decode(*b, keyPosition);
    }
};

// Naming both types here instantiates the template for each format. They are constants shared by
// all callers, which get plain pointers to them and must not delete them.
const BtreeInterfaceImpl<BtreeData_V0> interfaceV0;
const BtreeInterfaceImpl<BtreeData_V1> interfaceV1;

}  // namespace

const BtreeInterface* BtreeInterface::interfaceForVersion(int version) {
    // The version number is the index into this array, so the order of the two entries matters.
    static const BtreeInterface* const interfaces[] = {&interfaceV0, &interfaceV1};
    // Any other version, negative ones included, is turned away before the array is indexed. The
    // caller gets null and has to test for it before making a call.
    if (version != 0 && version != 1)
        return nullptr;
    return interfaces[version];
}

}  // namespace telvo
