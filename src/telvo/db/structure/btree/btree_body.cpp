// Changes to one bucket's body: key bytes from the top of the data area,
// slots from the bottom, packing out removed and droppable keys, checks and
// the bucket's log form.
#include "telvo/db/structure/btree/btree.h"

#include <atomic>
#include <cstring>
#include <sstream>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

[[noreturn]] void failCheck(const char* words, unsigned line) {
    verifyFailed(words, TELVO_SOURCE_FILE, line);
}

// A copy of a key that outlives the bucket bytes it came from.
KeyBson ownedKey(const KeyBson& key) {
    return KeyBson(key.toBson().getOwned());
}
OwnedKeyV1 ownedKey(const KeyV1& key) {
    return OwnedKeyV1(key);
}

// The offset of a location for the bucket's log form: as stored, also for
// null.
template <class Loc>
std::string offsetHex(const Loc& loc) {
    std::stringstream text;
    text << std::hex << loc.getOfs();
    return text.str();
}

}  // namespace

// Reserves key bytes directly below the lowest ones in use and returns their offset. Once a change
// is complete, bodySize() == n * slotSize() + topSize + emptySize must hold again; the slot's
// share is charged by the caller. With a body of 1000 bytes and topSize 100, a 20-byte key gets
// offset 880.
template <class V>
int BtreeBucket<V>::allocKeyData(int bytes) {
    verify(this->emptySize >= bytes);
    this->topSize += bytes;
    this->emptySize -= bytes;
    const int ofs = bodySize() - this->topSize;
    verify(ofs > 0);
    return ofs;
}

// Moves only the boundary, so the bytes given back must be the lowest reserved block: the next
// allocKeyData hands out the same range again.
template <class V>
void BtreeBucket<V>::releaseKeyData(int bytes) {
    this->topSize -= bytes;
    this->emptySize += bytes;
}

// Inserts a key at keypos, or returns false if it does not fit even after packing. Packing can
// drop keys in front of keypos, so keypos is a reference and the caller must go on with the
// changed value, also after a false result.
template <class V>
bool BtreeBucket<V>::placeKey(const DiskLoc& thisLoc, int& keypos, const DiskLoc& recordLoc, const Key& key,
                              const Ordering& ordering) const {
    if (this->n >= MaxKeysPerBucket)
        failCorruptIndex(396);
    if (keypos < 0 || keypos > this->n)
        failCorruptIndex(397);

    const int keySize = key.dataSize();
    const int bytesNeeded = keySize + slotSize();
    if (bytesNeeded > this->emptySize) {
        compact(thisLoc, ordering, keypos);
        if (bytesNeeded > this->emptySize)
            return false;
    }

    // Only the shifted slots, the counters and the key bytes are declared.
    BtreeBucket* self = const_cast<BtreeBucket*>(this);
    // The range takes in the shifted slots and the one they grow into: with n 5 and keypos 2,
    // slots 2 to 4 move to 3 to 5, so four slots are declared.
    getDur().declareWriteIntent(&self->k(keypos), (this->n - keypos + 1) * slotSize());
    std::memmove(&self->k(keypos + 1), &self->k(keypos), static_cast<std::size_t>(this->n - keypos) * slotSize());

    getDur().declareWriteIntent(reinterpret_cast<char*>(self) + V::CountersOffset, V::CountersSize);
    self->emptySize -= slotSize();
    self->n += 1;

    _KeyNode& node = self->k(keypos);
    node.prevChildBucket.Null();
    node.recordLoc = recordLoc;
    node.keyOffset = static_cast<short>(self->allocKeyData(keySize));
    char* keyBytes = self->data + node.keyOffset;
    std::memcpy(getDur().writingPtr(keyBytes, keySize), key.data(), keySize);
    return true;
}

// Adds a key behind the last one without packing or declaring a write, so the bucket must already
// be writable. Room is tested before order: a key that does not fit returns false even when it
// sorts below the last key. Equal keys pass.
template <class V>
bool BtreeBucket<V>::tryAppendKey(const DiskLoc& recordLoc, const Key& key, const Ordering& ordering,
                                  const DiskLoc& prevChild) {
    const int keySize = key.dataSize();
    if (keySize + slotSize() > this->emptySize)
        return false;
    if (this->n > 0) {
        const Key last = keyAtPos(this->n - 1);
        if (last.woCompare(key, ordering) > 0) {
            log() << "btree bucket corrupt? consider reindexing or running validate command";
            log() << "  klast: " << last.toString();
            log() << "  key:   " << key.toString();
            verify(false);
        }
    }
    this->emptySize -= slotSize();
    _KeyNode& node = k(this->n);
    node.prevChildBucket = prevChild;
    node.recordLoc = recordLoc;
    node.keyOffset = static_cast<short>(allocKeyData(keySize));
    this->n += 1;
    std::memcpy(this->data + node.keyOffset, key.data(), keySize);
    return true;
}

template <class V>
void BtreeBucket<V>::appendKey(const DiskLoc& recordLoc, const Key& key, const Ordering& ordering,
                               const DiskLoc& prevChild) {
    const bool ok = tryAppendKey(recordLoc, key, ordering, prevChild);
    verify(ok);
}

template <class V>
std::pair<DiskLoc, typename BtreeBucket<V>::KeyOwned> BtreeBucket<V>::popBack() {
    massert(10282, "n==0 in btree popBack()", this->n > 0);
    if (!isUsed(this->n - 1))
        failCheck("k(this->n-1).isUsed()", __LINE__);
    const _KeyNode& last = k(this->n - 1);
    std::pair<DiskLoc, KeyOwned> popped(last.recordLoc, ownedKey(keyAtPos(this->n - 1)));
    massert(10283, "rchild not null in btree popBack()", this->nextChild.isNull());
    // The popped key's left child holds what sorts below that key, so it becomes the rightmost
    // child of the remaining keys. A nextChild already set would be lost here, hence the check
    // above.
    this->nextChild = last.prevChildBucket;
    this->n -= 1;
    this->emptySize += slotSize();
    // The last key's bytes are the most recently reserved ones.
    releaseKeyData(popped.second.dataSize());
    return popped;
}

// Fills a slot that n and emptySize already count, such as one from openSlotsAtFront; only key
// bytes are charged here.
template <class V>
void BtreeBucket<V>::storeKeyAt(int i, const DiskLoc& recordLoc, const Key& key, const DiskLoc& prevChild) {
    _KeyNode& node = k(i);
    node.recordLoc = recordLoc;
    node.prevChildBucket = prevChild;
    const int keySize = key.dataSize();
    node.keyOffset = static_cast<short>(allocKeyData(keySize));
    std::memcpy(this->data + node.keyOffset, key.data(), keySize);
}

// The opened slots keep stale contents, so each has to be filled with storeKeyAt before the bucket
// is read or packed.
template <class V>
void BtreeBucket<V>::openSlotsAtFront(int count) {
    if (!(this->emptySize >= slotSize() * count))
        failCheck("this->emptySize >= int( sizeof( _KeyNode ) * nAdd )", __LINE__);
    // Moving from the back keeps unread slots intact: with two keys and count 1, slot 1 goes to 2,
    // then slot 0 to 1.
    for (int i = this->n - 1; i >= 0; --i)
        k(i + count) = k(i);
    this->n += count;
    this->emptySize -= slotSize() * count;
}

// Takes out one slot; its key bytes stay reserved in topSize until the bucket is packed. The left
// child must be null, or its link would be lost. With nextChild set, the only key may go just when
// mayEmpty allows it.
template <class V>
void BtreeBucket<V>::removeSlot(int keypos, bool mayEmpty) {
    verify(keypos >= 0 && keypos <= this->n);
    verify(childForPos(keypos).isNull());
    verify((mayEmpty && this->n > 0) || this->n > 1 || this->nextChild.isNull());
    this->emptySize += slotSize();
    this->n -= 1;
    for (int j = keypos; j < this->n; ++j)
        k(j) = k(j + 1);
    // The removed key leaves a hole among the key bytes, and compactInPlace would skip a bucket
    // still marked Packed.
    this->flags &= ~Packed;
}

// The one rule for what packing discards, shared by packedSize and compactInPlace so that the
// forecast matches the result. Slot 0 stays even when unused, refPos because the caller still
// points at it, and a key with a left child because the child hangs on its slot.
template <class V>
bool BtreeBucket<V>::isDroppable(int i, int refPos) const {
    return i > 0 && i < this->n && i != refPos && !isUsed(i) && k(i).prevChildBucket.isNull();
}

template <class V>
int BtreeBucket<V>::packedSize(int refPos) const {
    // A Packed bucket gets its size from the gap alone. Keys marked unused since then still count,
    // which agrees with compact leaving such a bucket as it is.
    if (isPacked())
        return V::BucketSize - headerSize() - this->emptySize;
    int size = 0;
    for (int j = 0; j < this->n; ++j) {
        if (!isDroppable(j, refPos))
            size += keySizeAt(j) + slotSize();
    }
    return size;
}

template <class V>
void BtreeBucket<V>::compact(const DiskLoc& thisLoc, const Ordering& ordering, int& refPos) const {
    if (isPacked())
        return;
    bucketForWrite(thisLoc)->compactInPlace(ordering, refPos);
}

template <class V>
void BtreeBucket<V>::compactInPlace(const Ordering& ordering, int& refPos) {
    (void)ordering;
    if (isPacked())
        return;

    // Key bytes are gathered in a scratch buffer so that moving one never
    // overwrites another still to be moved.
    char scratch[V::BucketSize];
    int ofs = bodySize();
    this->topSize = 0;
    int i = 0;
    const int oldN = this->n;
    for (int j = 0; j < oldN; ++j) {
        if (isDroppable(j, refPos))
            continue;
        if (i != j) {
            // With six keys, slot 3 droppable and refPos 4, the key moves from 4 to 3 and refPos
            // becomes 3. Slots still to come have higher numbers, so the changed refPos cannot
            // match one of them by mistake.
            if (refPos == j)
                refPos = i;
            k(i) = k(j);
        }
        // The slot still has its old offset and data is untouched until the loop ends; size and
        // bytes must be read before keyOffset is replaced.
        const int keySize = keySizeAt(i);
        ofs -= keySize;
        this->topSize += keySize;
        std::memcpy(scratch + ofs, this->data + k(i).keyOffset, keySize);
        k(i).keyOffset = static_cast<short>(ofs);
        ++i;
    }
    // A refPos just past the last key stays just past the last kept one.
    if (refPos == oldN)
        refPos = i;
    this->n = i;
    std::memcpy(this->data + ofs, scratch + ofs, bodySize() - ofs);
    const int foo = ofs - i * slotSize();
    verify(foo >= 0);
    this->emptySize = foo;
    this->flags |= Packed;
}

// Keeps the first N slots and leaves nextChild as it is. Packed is cleared so that compactInPlace
// really runs and recomputes the counters, which are stale once n is set.
template <class V>
void BtreeBucket<V>::truncateKeys(int N, const Ordering& ordering, int& refPos) {
    verify(Lock::somethingWriteLocked());
    this->n = N;
    this->flags &= ~Packed;
    compactInPlace(ordering, refPos);
}

// Slots slide down in rising order, so each is read before it is overwritten. refPos is taken as a
// position after the slide, counted from the new front.
template <class V>
void BtreeBucket<V>::dropFrontKeys(int N, const Ordering& ordering, int& refPos) {
    for (int i = N; i < this->n; ++i)
        k(i - N) = k(i);
    this->n -= N;
    this->flags &= ~Packed;
    compactInPlace(ordering, refPos);
}

template <class V>
void BtreeBucket<V>::checkBucket(const Ordering& ordering, bool force) const {
    if (!force)
        return;
    {
        const int foo = this->n;
        wassert(foo >= 0 && this->n < Size());
    }
    {
        const int foo = this->emptySize;
        wassert(foo >= 0 && this->emptySize < V::BucketSize);
    }
    wassert(this->topSize >= this->n && this->topSize <= V::BucketSize);

    // Comparing keys costs; a sample of the checked buckets is enough.
    static std::atomic<unsigned> forcedChecks{0};
    static std::atomic<bool> outOfOrderLogged{false};
    // The counter rises on each forced call, also for buckets with fewer than two keys, and each
    // layout has its own. Only the first and last keys are compared.
    if (++forcedChecks % 128 != 0 || this->n <= 1)
        return;
    if (keyAtPos(0).woCompare(keyAtPos(this->n - 1), ordering) > 0) {
        log() << "btree keys out of order";
        if (!outOfOrderLogged.exchange(true))
            logBucket();
        verify(false);
    }
}

// Each key is written after its left child and nextChild comes last, so the entry reads in key
// order. n is decimal, but slot numbers follow std::hex: slot 10 appears as a.
template <class V>
void BtreeBucket<V>::logBucket(int depth) const {
    const std::string indent(depth, ' ');
    std::stringstream text;
    text << "BUCKET n:" << this->n << " parent:" << offsetHex(this->parent);
    text << std::hex;
    for (int i = 0; i < this->n; ++i) {
        text << '\n' << indent << "  " << offsetHex(k(i).prevChildBucket);
        text << '\n' << indent << "    " << i << ' ' << keyAtPos(i).toString().substr(0, 30)
             << " Loc:" << k(i).recordLoc.toString();
        if (!isUsed(i))
            text << " UNUSED";
    }
    text << '\n' << indent << "  " << offsetHex(this->nextChild) << '\n';
    log() << text.str();
}

template <class V>
std::string BtreeBucket<V>::headerText() const {
    std::stringstream text;
    text << "  Bucket info:\n"
         << "    n: " << this->n << '\n'
         << "    parent: " << this->parent.toString() << '\n'
         << "    nextChild: " << this->nextChild.toString() << '\n'
         << "    flags:" << this->flags << '\n'
         << "    emptySize: " << this->emptySize << " topSize: " << this->topSize << '\n';
    return text.str();
}

template <class V>
void BtreeBucket<V>::failCorruptIndex(int check) {
    massertFailed(15898,
                  "error in index; possibly corruption. See the documentation on recovering data "
                  "after a crash. check: " +
                      std::to_string(check));
}

// The member templates are defined in this source file, so other files can link to them only if
// both layouts are instantiated here; a new member needs its own line.
#define TELVO_BTREE_BODY_MEMBERS(V)                                                                          \
    template int BtreeBucket<V>::allocKeyData(int);                                                          \
    template void BtreeBucket<V>::releaseKeyData(int);                                                       \
    template bool BtreeBucket<V>::placeKey(const DiskLoc&, int&, const DiskLoc&, const Key&,                 \
        const Ordering&) const;                                                                              \
    template bool BtreeBucket<V>::tryAppendKey(const DiskLoc&, const Key&, const Ordering&, const DiskLoc&); \
    template void BtreeBucket<V>::appendKey(const DiskLoc&, const Key&, const Ordering&, const DiskLoc&);    \
    template std::pair<DiskLoc, BtreeBucket<V>::KeyOwned> BtreeBucket<V>::popBack();                         \
    template void BtreeBucket<V>::storeKeyAt(int, const DiskLoc&, const Key&, const DiskLoc&);               \
    template void BtreeBucket<V>::openSlotsAtFront(int);                                                     \
    template void BtreeBucket<V>::removeSlot(int, bool);                                                     \
    template bool BtreeBucket<V>::isDroppable(int, int) const;                                               \
    template int BtreeBucket<V>::packedSize(int) const;                                                      \
    template void BtreeBucket<V>::compact(const DiskLoc&, const Ordering&, int&) const;                      \
    template void BtreeBucket<V>::compactInPlace(const Ordering&, int&);                                     \
    template void BtreeBucket<V>::truncateKeys(int, const Ordering&, int&);                                  \
    template void BtreeBucket<V>::dropFrontKeys(int, const Ordering&, int&);                                 \
    template void BtreeBucket<V>::checkBucket(const Ordering&, bool) const;                                  \
    template void BtreeBucket<V>::logBucket(int) const;                                                      \
    template std::string BtreeBucket<V>::headerText() const;                                                 \
    template void BtreeBucket<V>::failCorruptIndex(int);
TELVO_BTREE_INSTANTIATE_FOR_BOTH_LAYOUTS(TELVO_BTREE_BODY_MEMBERS)
#undef TELVO_BTREE_BODY_MEMBERS

}  // namespace telvo
