// The B-tree of an index: its buckets as stored in the data files and the
// algorithms over them (search, insert with splits, delete with merges and
// redistribution, cursor steps, bound seeks, validation).
//
// A bucket is the data of one record of the index's own record store. Two
// stored layouts exist and never mix within one index: BtreeData_V0 (plain
// BSON keys, 8-byte locations, 8192-byte buckets) and BtreeData_V1 (compact
// KeyV1 keys, 7-byte CompactLoc locations, 8176-byte buckets, so that bucket
// and record header fill 8192 bytes). BtreeBucket<V> is the one code over
// both; it is instantiated for exactly these two layouts.
//
// Buckets are overlays on mapped memory, reached through bucketAt (read) or
// bucketForWrite (the whole bucket declared to the journal first); they are
// never constructed or copied. The caller holds the database's write lock
// for every change and at least its read lock for reads. The flags
// probeLastFirst and dumpMode are process-wide; they change how a search
// probes or what validation logs, never a result.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <span>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/ordering.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/structure/btree/key.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/foundation/status.h"

namespace telvo {

class BSONElement;
class ExtentManager;
class IndexCatalogEntry;
class IndexDescriptor;

#pragma pack(push, 1)

// The 7-byte location of version-1 buckets: a signed 32-bit offset, then the
// file number as a 24-bit unsigned value, both little-endian. A negative
// offset is the null location; null is written as offset -2, file 0.
class CompactLoc {
public:
    static constexpr int MaxFileNumber = 0xFFFFFF;

    CompactLoc() {
        Null();
    }
    // File numbers above MaxFileNumber fail "la <= 0xffffff"; negative ones
    // other than -1 are logged and fail "la == -1".
    CompactLoc(const DiskLoc& loc) {  // NOLINT: converts like the 8-byte form
        *this = loc;
    }
    CompactLoc& operator=(const DiskLoc& loc);

    bool isNull() const {
        return ofs < 0;
    }
    void Null() {
        ofs = -2;
        _a[0] = _a[1] = _a[2] = 0;
    }
    int a() const {
        return _a[0] | (_a[1] << 8) | (_a[2] << 16);
    }
    int getOfs() const {
        return ofs;
    }
    // Stores a non-null location given by its parts.
    void set(int fileNumber, int offset);

    DiskLoc toDiskLoc() const {
        return isNull() ? DiskLoc() : DiskLoc(a(), ofs);
    }
    operator DiskLoc() const {  // NOLINT: read wherever a DiskLoc is expected
        return toDiskLoc();
    }

    // Offset in bits 0 to 31 (unsigned), file number above: the file number
    // is the most significant part of the order.
    std::uint64_t asUint64() const {
        return static_cast<std::uint32_t>(ofs) | (static_cast<std::uint64_t>(a()) << 32);
    }
    // -1, 0 or 1.
    int compare(const CompactLoc& right) const {
        const std::uint64_t l = asUint64(), r = right.asUint64();
        return l < r ? -1 : (l == r ? 0 : 1);
    }
    bool operator<(const CompactLoc& right) const {
        return asUint64() < right.asUint64();
    }
    bool operator==(const CompactLoc& right) const {
        return asUint64() == right.asUint64();
    }
    bool operator!=(const CompactLoc& right) const {
        return !(*this == right);
    }
    bool operator==(const DiskLoc& right) const {
        return *this == CompactLoc(right);
    }
    bool operator!=(const DiskLoc& right) const {
        return !(*this == right);
    }

    std::string toString() const {
        return toDiskLoc().toString();
    }

private:
    int ofs;
    unsigned char _a[3];
};

inline bool operator==(const DiskLoc& left, const CompactLoc& right) {
    return right == left;
}
inline bool operator!=(const DiskLoc& left, const CompactLoc& right) {
    return right != left;
}

// The order of record locations among equal keys: file number, then offset.
int compareLocs(const DiskLoc& left, const DiskLoc& right);
inline int compareLocs(const CompactLoc& left, const CompactLoc& right) {
    return left.compare(right);
}

// The start-up self-test of the compact location: round trip of a large
// location, the null form, and its order. Its one instance registers itself
// while static objects are constructed.
class BTUnitTest : public StartupTest {
public:
    void run() override;
};
extern BTUnitTest btUnitTest;

// A key slot: the child left of the key, the indexed record (bit 0 of its
// offset is the unused mark) and the key's offset in the data area.
template <class Loc>
struct BtreeKeyNode {
    Loc prevChildBucket;
    Loc recordLoc;
    short keyOffset;
};

// Version 0: 40-byte header, 18-byte slots, BSON keys.
struct BtreeData_V0 {
    using Loc = DiskLoc;
    using Key = KeyBson;
    using KeyOwned = KeyBson;

    static constexpr int BucketSize = 8192;
    static constexpr int HeaderSize = 40;
    static constexpr int MaxKeySize = 819;
    // The key count of a freed bucket.
    static constexpr int FreedN = -1;
    static constexpr unsigned CountersOffset = 24;  // emptySize, topSize, n
    static constexpr unsigned CountersSize = 12;

    using _KeyNode = BtreeKeyNode<Loc>;

    Loc parent;
    Loc nextChild;
    unsigned short bucketSizeHint;  // written as 8192, never read
    unsigned short reserved1;
    int flags;
    int emptySize;
    int topSize;
    int n;
    int reserved2;
    char data[BucketSize - HeaderSize];

    void initVersionFields() {
        bucketSizeHint = BucketSize;
        reserved1 = 0;
        reserved2 = 0;
    }
};

// Version 1: 22-byte header, 16-byte slots, compact keys.
struct BtreeData_V1 {
    using Loc = CompactLoc;
    using Key = KeyV1;
    using KeyOwned = OwnedKeyV1;

    static constexpr int BucketSize = 8192 - 16;  // bucket plus record header: 8192
    static constexpr int HeaderSize = 22;
    static constexpr int MaxKeySize = 1024;
    static constexpr int FreedN = 0xFFFF;
    static constexpr unsigned CountersOffset = 16;
    static constexpr unsigned CountersSize = 6;

    using _KeyNode = BtreeKeyNode<Loc>;

    Loc parent;
    Loc nextChild;
    unsigned short flags;
    unsigned short emptySize;
    unsigned short topSize;
    unsigned short n;
    char data[BucketSize - HeaderSize];

    void initVersionFields() {}
};

#pragma pack(pop)

static_assert(sizeof(BtreeData_V0) == 8192);
static_assert(sizeof(BtreeData_V1) == 8176);
static_assert(sizeof(BtreeData_V0::_KeyNode) == 18);
static_assert(sizeof(BtreeData_V1::_KeyNode) == 16);
static_assert(sizeof(CompactLoc) == 7);

// A DocWriter that only reserves space: buckets are initialised in place.
class DummyDocWriter : public DocWriter {
public:
    explicit DummyDocWriter(std::size_t size) : _size(size) {}
    void write(char* buf) const override {
        (void)buf;
    }
    std::size_t documentSize() const override {
        return _size;
    }

private:
    const std::size_t _size;
};

template <class V>
class BtreeBucket : public V {
public:
    using Loc = typename V::Loc;
    using Key = typename V::Key;
    using KeyOwned = typename V::KeyOwned;
    using _KeyNode = typename V::_KeyNode;

    // The bucket's key at a slot with its links; views the bucket's bytes.
    struct KeyNode {
        KeyNode(const BtreeBucket& bucket, const _KeyNode& node);
        const Loc& prevChildBucket;
        const Loc& recordLoc;
        const Key key;
    };

    enum Flags { Packed = 1 };

    BtreeBucket() = delete;
    BtreeBucket(const BtreeBucket&) = delete;
    BtreeBucket& operator=(const BtreeBucket&) = delete;

    // ---- Layout constants.
    static constexpr int Size() {
        return V::BucketSize;
    }
    static constexpr int headerSize() {
        return V::HeaderSize;
    }
    static constexpr int bodySize() {
        return V::BucketSize - V::HeaderSize;
    }
    static constexpr int slotSize() {
        return static_cast<int>(sizeof(_KeyNode));
    }
    static constexpr int getKeyMax() {
        return V::MaxKeySize;
    }
    static constexpr int lowWater() {
        return bodySize() / 2 - V::MaxKeySize - slotSize() + 1;
    }
    // placeKey refuses a bucket holding this many keys or more.
    static constexpr int MaxKeysPerBucket = 1024;

    // ---- Bucket access and lifecycle.
    // The bucket at loc, a location that may have been read from a damaged
    // file. Null fails "_a != -1"; a record header outside the data file is
    // user assertion 13440; a bucket that does not lie wholly inside the
    // file is user assertion InvalidLength naming the location and the data
    // file, which checkWholeBucketInFile raises for a bucket found through
    // the index's record store.
    static const BtreeBucket* bucketAt(const DiskLoc& loc);
    // bucketAt in the files of extents, the current extent manager, which a
    // walk over many buckets looks up once.
    static const BtreeBucket* bucketAt(const ExtentManager& extents, const DiskLoc& loc);
    static void checkWholeBucketInFile(const ExtentManager& extents, const DiskLoc& loc);
    [[noreturn]] static void refuseBucketOutsideFile(const ExtentManager& extents, const DiskLoc& loc,
                                                     const Status& stored);
    // refuseBucketOutsideFile with checkedBytesAt's reason for the bucket's
    // bytes, out of line, so that bucketAt's sound road stays short.
    [[noreturn, gnu::noinline]] static void refuseBucketOutsideFile(const ExtentManager& extents,
                                                                    const DiskLoc& loc);
    // The whole bucket declared to the journal first.
    static BtreeBucket* bucketForWrite(const DiskLoc& loc);
    // A new empty bucket in the index's record store; a refused insertion
    // raises a user assertion with the store's status.
    static DiskLoc allocateBucket(IndexCatalogEntry* btreeState);
    // Marks the bucket freed (n = FreedN, no parent), then deletes its
    // record. The caller has told the index cursors.
    void freeBucket(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc);
    void initEmpty();

    bool isHead() const {
        return this->parent.isNull();
    }
    bool isPacked() const {
        return (this->flags & Packed) != 0;
    }
    bool isFreed() const {
        return this->n == V::FreedN;
    }
    int nKeys() const {
        return this->n;
    }

    // ---- Slots and keys.
    const _KeyNode& k(int i) const {
        return reinterpret_cast<const _KeyNode*>(this->data)[i];
    }
    _KeyNode& k(int i) {
        return reinterpret_cast<_KeyNode*>(this->data)[i];
    }
    // 13000 "invalid keyNode: {i, n}" unless i < n.
    KeyNode keyNode(int i) const;
    // The key of slot i, or the empty key for i >= n.
    Key keyAtPos(int i) const;
    // The bytes of node's key, whose offset and bytes are read from a data
    // file that may be damaged: a key that does not start inside the body,
    // claims more bytes than the body has left (a key in BSON form by its
    // stored length, a compact key by its elements' types and lengths) or is
    // no sound key there (a version-1 key in BSON form that is no document,
    // a compact element of no type or an integer form holding no integer)
    // is user assertion InvalidLength naming the bucket and its data file
    // (refuseKeyOutsideBody). Every key the bucket hands out (keyNode,
    // keyAtPos) comes through here, so that comparing or decoding it reads
    // nothing past the body.
    const char* keyDataOf(const _KeyNode& node) const;
    // The size of slot i's key (i < n) as keyDataOf checks it, for the code
    // that moves keys by their size.
    int keySizeAt(int i) const;
    // key.woCompare(keyAtPos(i), ordering) for i < n, and keyNode(i)'s key
    // decoded into scratch (KeyV1::toBsonIn): a stored compact key is
    // checked in the walk that compares or decodes it, rather than walked
    // once more by keyDataOf first, which a search does for every key it
    // probes and a scan for every key it reads. A key that fails the walk's
    // check, or that the walk does not take, goes by keyDataOf and is
    // refused there as before.
    // It is inlined into the search, which calls it for every key it probes;
    // the plain road is a call of its own.
    [[gnu::always_inline]] int compareWithKeyAt(const Key& key, int i, const Ordering& ordering) const {
        if constexpr (std::is_same_v<Key, KeyV1>) {
            const int offset = k(i).keyOffset;
            if (static_cast<unsigned>(offset) < static_cast<unsigned>(bodySize())) {
                int result;
                if (key.compareToStored(this->data + offset, bodySize() - offset, ordering, result))
                    return result;
            }
        }
        return compareWithKeyAtPos(key, i, ordering);
    }
    // compareWithKeyAt, answered by number, the search key read once when
    // it is a key of one number, for a stored key of one number.
    [[gnu::always_inline]] int compareWithKeyAt(const Key& key, const std::optional<SingleNumberKey>& number, int i,
                                                const Ordering& ordering) const {
        const int offset = k(i).keyOffset;
        int result;
        if (number && static_cast<unsigned>(offset) < static_cast<unsigned>(bodySize()) &&
            number->compareStored(this->data + offset, bodySize() - offset, result))
            return result;
        return compareWithKeyAt(key, i, ordering);
    }
    // key.woCompare(keyAtPos(i), ordering).
    [[gnu::noinline]] int compareWithKeyAtPos(const Key& key, int i, const Ordering& ordering) const {
        return key.woCompare(keyAtPos(i), ordering);
    }
    // In line, as a scan reads each key it comes to through it.
    [[gnu::always_inline]] BSONObj keyAtPosIn(int i, BufBuilder& scratch) const {
        if constexpr (std::is_same_v<Key, KeyV1>) {
            const int offset = i < this->n ? k(i).keyOffset : -1;
            if (static_cast<unsigned>(offset) < static_cast<unsigned>(bodySize())) {
                if (std::optional<BSONObj> decoded =
                        KeyV1::decodeStoredIn(this->data + offset, bodySize() - offset, scratch))
                    return std::move(*decoded);
            }
        }
        return keyAtPosDecodedIn(i, scratch);
    }
    // The plain road of keyAtPosIn, for a key its walk does not take:
    // keyNode(i)'s key, checked by keyDataOf, decoded into scratch. Out of
    // line, so that a scan's read of a key the walk takes carries no call.
    [[gnu::noinline]] BSONObj keyAtPosDecodedIn(int i, BufBuilder& scratch) const;
    // The walk of compareWithKeyAt alone: nothing where it does not answer.
    // compareWithKeyAt spells the walk out rather than calling this, which
    // costs a search some instructions more on every probe.
    std::optional<int> compareToStoredKeyAt(const Key& key, int i, const Ordering& ordering) const {
        if constexpr (std::is_same_v<Key, KeyV1>) {
            const int offset = k(i).keyOffset;
            if (static_cast<unsigned>(offset) < static_cast<unsigned>(bodySize()))
                return key.compareToStored(this->data + offset, bodySize() - offset, ordering);
        }
        return std::nullopt;
    }
    [[noreturn, gnu::noinline]] void refuseKeyOutsideBody(int offset, int length) const;
    // prevChildBucket of slot i, nextChild for i = n.
    const Loc& childForPos(int i) const {
        return i == this->n ? this->nextChild : k(i).prevChildBucket;
    }
    Loc& childForPos(int i) {
        return i == this->n ? this->nextChild : k(i).prevChildBucket;
    }
    static bool isUsed(const _KeyNode& node) {
        return (node.recordLoc.getOfs() & 1) == 0;
    }
    bool isUsed(int i) const {
        return isUsed(k(i));
    }
    // The slot's record location with the unused mark cleared.
    static DiskLoc recordLocOf(const _KeyNode& node);
    // compareLocs(searchLoc, Loc(recordLocOf(node))): the compact form's
    // order is read from the stored location in place.
    static int compareWithRecordLocOf(const Loc& searchLoc, const _KeyNode& node) {
        if constexpr (std::is_same_v<Loc, CompactLoc>) {
            const std::uint64_t l = searchLoc.asUint64();
            // Clearing bit 0 of a non-null offset clears the unused mark;
            // the null location orders as the null CompactLoc.
            const std::uint64_t r =
                node.recordLoc.isNull() ? CompactLoc().asUint64() : node.recordLoc.asUint64() & ~std::uint64_t{1};
            return l < r ? -1 : (l == r ? 0 : 1);
        } else {
            return compareLocs(searchLoc, recordLocOf(node));
        }
    }
    // Fails "keypos >= 0 && keypos < this->n" outside the slots.
    void markKeyUnused(int keypos);
    static void setKeyUsed(_KeyNode& node);

    static void setChildParent(const DiskLoc& child, const DiskLoc& newParent);
    void adoptChildren(const DiskLoc& thisLoc, int first = 0, int last = -1) const;

    // ---- Body operations on a writable bucket (unless noted).
    int allocKeyData(int bytes);
    void releaseKeyData(int bytes);
    // On a read-only bucket; declares its own writes. False when the key
    // does not fit even after packing; keypos follows the packing.
    bool placeKey(const DiskLoc& thisLoc, int& keypos, const DiskLoc& recordLoc, const Key& key,
                  const Ordering& ordering) const;
    bool tryAppendKey(const DiskLoc& recordLoc, const Key& key, const Ordering& ordering,
                      const DiskLoc& prevChild);
    void appendKey(const DiskLoc& recordLoc, const Key& key, const Ordering& ordering,
                   const DiskLoc& prevChild);
    // The last slot's record location and a copy of its key; its left child
    // becomes nextChild.
    std::pair<DiskLoc, KeyOwned> popBack();
    void storeKeyAt(int i, const DiskLoc& recordLoc, const Key& key, const DiskLoc& prevChild);
    void openSlotsAtFront(int count);
    void removeSlot(int keypos, bool mayEmpty);
    bool isDroppable(int i, int refPos) const;
    int packedSize(int refPos) const;
    void compact(const DiskLoc& thisLoc, const Ordering& ordering, int& refPos) const;
    void compactInPlace(const Ordering& ordering, int& refPos);
    void truncateKeys(int N, const Ordering& ordering, int& refPos);
    void dropFrontKeys(int N, const Ordering& ordering, int& refPos);
    void checkBucket(const Ordering& ordering, bool force) const;
    void logBucket(int depth = 0) const;
    std::string headerText() const;
    [[noreturn]] static void failCorruptIndex(int check);

    // ---- Search and insertion.
    // The values of one number between which the separators a descent
    // passed place a bucket's keys, in the index's order: below is the
    // separator before the bucket's subtree, above the one after it.
    struct SeparatorValues {
        double below;
        double above;
    };
    bool searchBucket(IndexCatalogEntry* btreeState, const Key& key, const DiskLoc& recordLoc, int& pos,
                      bool assertIfDup) const;
    // searchBucket(..., false) of a leaf the descent placed between the
    // separators, whose values guide its first probes (see the definition).
    bool searchByGuess(IndexCatalogEntry* btreeState, const Key& key, const DiskLoc& recordLoc, int& pos,
                       const SeparatorValues& separators) const;
    // The value of slot i's key when it is one number, read as a search
    // reads it; nothing for any other key.
    std::optional<double> storedNumberAt(int i) const;
    DiskLoc locateKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const Key& key, int& pos,
                      bool& found, const DiskLoc& recordLoc, int direction = 1) const;
    DiskLoc locateKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const BSONObj& key, int& pos,
                      bool& found, const DiskLoc& recordLoc, int direction = 1) const;
    // OK when the key went in (added, or its unused slot reused). A key
    // larger than the layout allows is logged and refused with a status that
    // carries the code of the failure (17280 at the top level, 17281 below)
    // and its text: the caller decides whether the refusal fails the write.
    Status insert(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const DiskLoc& recordLoc,
                  const BSONObj& key, bool dupsAllowed, bool toplevel) const;
    Status _insert(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const DiskLoc& recordLoc, const Key& key,
                   bool dupsAllowed, const DiskLoc& lChild, const DiskLoc& rChild) const;
    // The refusal of a key too large for a bucket below the top level:
    // logged, with code 17281.
    static Status checkKeyBelowTop(IndexCatalogEntry* btreeState, const Key& key);
    // Searches this bucket for the entry; when it is there, refuses it if
    // used, else marks it used again, and true. pos: where the entry is or
    // would go.
    bool reuseEqualEntry(IndexCatalogEntry* btreeState, const Key& key, const DiskLoc& recordLoc, bool dupsAllowed,
                         const DiskLoc& lchild, const DiskLoc& rchild, int& pos) const;
    void insertAt(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int keypos, const DiskLoc& recordLoc,
                  const Key& key, const DiskLoc& lchild, const DiskLoc& rchild) const;
    // Places the key at keypos with its children linked; false, placing
    // nothing, when the bucket is full. keypos: moved when packing the
    // bucket to make room moves the slots before it.
    bool placeLinkedKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int& keypos,
                        const DiskLoc& recordLoc, const Key& key, const DiskLoc& lchild,
                        const DiskLoc& rchild) const;
    void splitBucket(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int keypos, const DiskLoc& recordLoc,
                     const Key& key, const DiskLoc& lchild, const DiskLoc& rchild);
    int chooseSplitPoint(int keypos) const;
    bool exists(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const Key& key) const;
    bool dupCheck(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const Key& key,
                  const DiskLoc& self) const;
    static std::string duplicateKeyMessage(const IndexDescriptor* descriptor, const Key& key);
    // Searches from the index head whatever thisLoc is.
    DiskLoc findSingle(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const BSONObj& key) const;
    [[noreturn]] static void failAlreadyIndexed();

    // ---- Removal.
    bool removeKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const BSONObj& key,
                   const DiskLoc& recordLoc) const;
    void deleteKeyAt(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int p);
    void deleteInternalKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int keypos);
    void replaceSeparator(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int keypos,
                          const DiskLoc& recordLoc, const Key& key, const DiskLoc& lchild, const DiskLoc& rchild);
    bool rebalanceIfUnderfull(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc);
    bool tryRedistribute(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex) const;
    bool childrenFitInOne(const DiskLoc& thisLoc, int leftIndex) const;
    // Merges children leftIndex and leftIndex + 1 into the left one; false
    // when this bucket, emptied, collapsed into it and is gone, true when it
    // stays and the caller rebalances it.
    bool mergeChildren(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex);
    void redistributeChildren(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex);
    int chooseSeparator(const DiskLoc& thisLoc, int leftIndex) const;
    void shiftLeftToRight(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex, int split,
                          BtreeBucket* l, const DiskLoc& lchild, BtreeBucket* r, const DiskLoc& rchild);
    void shiftRightToLeft(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex, int split,
                          BtreeBucket* l, const DiskLoc& lchild, BtreeBucket* r, const DiskLoc& rchild);
    void collapseIntoChild(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc);
    void removeBucket(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc);
    int slotInParent(const DiskLoc& thisLoc) const;

    // ---- Cursor movement, bounds and validation.
    DiskLoc advance(const DiskLoc& thisLoc, int& keyOfs, int direction, const char* caller) const;
    // encodedBound, when not null, is the bound as KeyV1::encodeBound
    // encodes keyBegin, keyBeginLen and keyEnd (no end elements after the
    // key), which a caller seeking to bounds it has encoded hands over
    // rather than have the seek encode them again; it lives through the
    // call. A version-0 bucket ignores it.
    void advanceToBound(DiskLoc& thisLoc, int& keyOfs, const BSONObj& keyBegin, int keyBeginLen, bool afterKey,
                        std::span<const BSONElement* const> keyEnd, std::span<const bool> keyEndInclusive,
                        const Ordering& ordering, int direction, const char* encodedBound = nullptr) const;
    static void descendToBound(DiskLoc& locInOut, int& keyOfs, const BSONObj& keyBegin, int keyBeginLen,
                               bool afterKey, std::span<const BSONElement* const> keyEnd,
                               std::span<const bool> keyEndInclusive, const Ordering& ordering, int direction,
                               std::pair<DiskLoc, int>& bestParent, const char* encodedBound = nullptr);
    static int compareToBound(const BSONObj& key, const BSONObj& keyBegin, int keyBeginLen, bool afterKey,
                              std::span<const BSONElement* const> keyEnd,
                              std::span<const bool> keyEndInclusive, const Ordering& ordering, int direction);
    DiskLoc rootOf(const DiskLoc& thisLoc) const;
    void lastKeyInSubtree(const DiskLoc& thisLoc, DiskLoc& loc, int& pos) const;
    // The used entries below; unusedCount, when given, grows by the unused.
    long long validateSubtree(const DiskLoc& thisLoc, const BSONObj& orderObj, long long* unusedCount = nullptr,
                              bool strict = false, unsigned depth = 0) const;
    long long dumpSubtree(const DiskLoc& thisLoc, const BSONObj& orderObj) const;
    void shapeText(std::ostream& stream, int level = 0) const;

private:
    // keyDataOf, with the key's size in bytes.
    const char* checkedKeyBytes(const _KeyNode& node, int& size) const;

    // Compares keys with the bound of one seek (defined with the moves).
    class BoundComparer;

    // The children around separator leftIndex, opened for writing and packed.
    std::pair<BtreeBucket*, BtreeBucket*> packedChildren(const Ordering& ordering, int leftIndex) const;
    static void descendToBound(DiskLoc& locInOut, int& keyOfs, BoundComparer& compare, int direction,
                               std::pair<DiskLoc, int>& bestParent);
    bool boundSearchInBucket(int l, int h, BoundComparer& compare, int direction, DiskLoc& thisLoc, int& keyOfs,
                             std::pair<DiskLoc, int>& bestParent) const;
    // locateKey, with the answer's bucket in landed (null with a null answer).
    DiskLoc locateLanding(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const Key& key, int& pos,
                          bool& found, const DiskLoc& recordLoc, int direction, const BtreeBucket*& landed) const;
    // The bucket of the first used entry at or after (key, lowestLoc) from
    // thisLoc, with the entry's slot in pos; null when there is none.
    const BtreeBucket* firstUsedEntry(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const Key& key,
                                      const char* caller, int& pos) const;
};

// While set, the binary search of a bucket probes the last slot first.
extern std::atomic<bool> probeLastFirst;
// Set while dumpSubtree runs.
extern std::atomic<bool> dumpMode;

// The out-of-line members are spread over several files, and the class may be
// explicitly instantiated only once in a program; so each file instantiates,
// for both layouts, exactly the members it defines:
//   #define FILE_MEMBERS(V) template void BtreeBucket<V>::initEmpty();
//   TELVO_BTREE_INSTANTIATE_FOR_BOTH_LAYOUTS(FILE_MEMBERS)
// A member left out of its file's list fails to link where other files call it.
#define TELVO_BTREE_INSTANTIATE_FOR_BOTH_LAYOUTS(MEMBERS) MEMBERS(BtreeData_V0) MEMBERS(BtreeData_V1)

}  // namespace telvo
