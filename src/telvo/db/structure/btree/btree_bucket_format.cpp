// The stored bucket layouts: compact locations, bucket access, allocation
// and freeing, slot and key access, child links.
#include "telvo/db/structure/btree/btree.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/unaligned.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

std::atomic<bool> probeLastFirst{false};
std::atomic<bool> dumpMode{false};

CompactLoc& CompactLoc::operator=(const DiskLoc& loc) {
    if (loc.isNull()) {
        Null();
        return *this;
    }
    const int la = loc.a();
    if (la < 0) {
        if (la != -1) {
            log() << "btree diskloc isn't negative 1: " << la;
            verifyFailed("la == -1", TELVO_SOURCE_FILE, __LINE__);
        }
        Null();
        return *this;
    }
    verify(la <= 0xffffff);
    set(la, loc.getOfs());
    return *this;
}

void CompactLoc::set(int fileNumber, int offset) {
    ofs = offset;
    _a[0] = static_cast<unsigned char>(fileNumber);
    _a[1] = static_cast<unsigned char>(fileNumber >> 8);
    _a[2] = static_cast<unsigned char>(fileNumber >> 16);
}

int compareLocs(const DiskLoc& left, const DiskLoc& right) {
    const int leftFile = left.isNull() ? DiskLoc::NullFileNumber : left.a();
    const int rightFile = right.isNull() ? DiskLoc::NullFileNumber : right.a();
    if (leftFile != rightFile)
        return leftFile < rightFile ? -1 : 1;
    if (left.getOfs() != right.getOfs())
        return left.getOfs() < right.getOfs() ? -1 : 1;
    return 0;
}

void BTUnitTest::run() {
    const DiskLoc big(0xF12312, 0x70001234);
    CompactLoc bigl;
    bigl = big;
    verify(big == bigl);
    const DiskLoc e = bigl;
    verify(big == e);
    CompactLoc l;
    l = DiskLoc();
    verify(l.isNull());
    verify(l < bigl);
}

BTUnitTest btUnitTest;

namespace {

// The text of a failed check whose words are not the code's expression.
[[noreturn]] void failBucketFormatCheck(const char* words, unsigned line) {
    verifyFailed(words, TELVO_SOURCE_FILE, line);
}

KeyBson keyFromBytes(const BtreeData_V0*, const char* bytes) {
    return KeyBson(bytes);
}
KeyV1 keyFromBytes(const BtreeData_V1*, const char* bytes) {
    return KeyV1(bytes);
}

// The bytes a key claims from its start, read from a data file that may be
// damaged, with room bytes left in the body: a key in BSON form its stored
// length, or 0 when the body has no room for that or the length is too
// small for an object. A compact key stores no length: it is walked within
// the room, every element's type and length checked, and 0 when it runs
// past the room or holds no sound element. A version-1 key in BSON form
// that fits is then checked as a document, 0 when it is none. Every key a
// bucket hands out has passed this, so that comparing or decoding it reads
// nothing past the body.
int claimedKeyBytes(const BtreeData_V0*, const char* bytes, int room) {
    if (room < 4)
        return 0;
    const std::int32_t objectSize = loadUnaligned<std::int32_t>(bytes);
    return objectSize < 5 ? 0 : objectSize;
}
int claimedKeyBytes(const BtreeData_V1*, const char* bytes, int room) {
    if (static_cast<unsigned char>(*bytes) != KeyV1::kBsonFormMarker)
        return std::max(KeyV1::checkedDataSize(bytes, room), 0);
    if (room < 5)
        return 0;
    const std::int32_t objectSize = loadUnaligned<std::int32_t>(bytes + 1);
    if (objectSize < 5)
        return 0;
    if (objectSize >= room)
        return room + 1;
    return KeyV1::checkedDataSize(bytes, room) < 0 ? 0 : objectSize + 1;
}

KeyBson emptyKey(const BtreeData_V0*) {
    return KeyBson(BSONObj());
}
KeyV1 emptyKey(const BtreeData_V1*) {
    return KeyV1();
}

}  // namespace

template <class V>
BtreeBucket<V>::KeyNode::KeyNode(const BtreeBucket& bucket, const _KeyNode& node)
    : prevChildBucket(node.prevChildBucket),
      recordLoc(node.recordLoc),
      key(keyFromBytes(static_cast<const V*>(nullptr), bucket.keyDataOf(node))) {}

template <class V>
const char* BtreeBucket<V>::keyDataOf(const _KeyNode& node) const {
    int size = 0;
    return checkedKeyBytes(node, size);
}

template <class V>
const char* BtreeBucket<V>::checkedKeyBytes(const _KeyNode& node, int& size) const {
    const int offset = node.keyOffset;
    if (static_cast<unsigned>(offset) >= static_cast<unsigned>(bodySize()))
        refuseKeyOutsideBody(offset, 1);
    const char* bytes = this->data + offset;
    const int room = bodySize() - offset;
    const int claimed = claimedKeyBytes(static_cast<const V*>(nullptr), bytes, room);
    if (static_cast<unsigned>(claimed - 1) >= static_cast<unsigned>(room))
        refuseKeyOutsideBody(offset, claimed);
    size = claimed;
    return bytes;
}

template <class V>
void BtreeBucket<V>::refuseKeyOutsideBody(int offset, int length) const {
    // The bucket does not know its location: the open file whose mapping
    // holds it names it.
    ExtentManager& extents = currentExtentManager();
    std::string where = "of an index";
    const char* const bucketBytes = reinterpret_cast<const char*>(this);
    for (int i = 0; i < extents.numFiles(); ++i) {
        const char* const base = reinterpret_cast<const char*>(extents.getFile(i)->header());
        const unsigned long long fileLength = extents.getFile(i)->mappedFile().length();
        if (base != nullptr && bucketBytes >= base && bucketBytes < base + fileLength) {
            where = extents.locationInFile(DiskLoc(i, static_cast<int>(bucketBytes - base) - Record::HeaderSize));
            break;
        }
    }
    uassertFailed(ErrorCode::InvalidLength,
                  "bad B-tree bucket " + where + ": the key at offset " + std::to_string(offset) +
                      (length > 0 ? " of " + std::to_string(length) + " bytes" : " of no sound length") +
                      " does not lie inside the bucket's " + std::to_string(bodySize()) + "-byte body");
}

template <class V>
const BtreeBucket<V>* BtreeBucket<V>::bucketAt(const DiskLoc& loc) {
    if (loc.isNull())
        failBucketFormatCheck("_a != -1", __LINE__);
    return bucketAt(currentExtentManager(), loc);
}

template <class V>
const BtreeBucket<V>* BtreeBucket<V>::bucketAt(const ExtentManager& extents, const DiskLoc& loc) {
    if (loc.isNull())
        failBucketFormatCheck("_a != -1", __LINE__);
    const char* const stored = extents.bytesInFileOrNull(loc, Record::HeaderSize + V::BucketSize);
    if (stored == nullptr) [[unlikely]]
        refuseBucketOutsideFile(extents, loc);
    // The bucket's header, the first bytes its reader takes, starts loading
    // while data() checks the page's residency, so that the two waits
    // overlap. A prefetch never faults, and one to a page not in memory is
    // dropped: it brings in no page, and the check answers as without it.
    __builtin_prefetch(stored + Record::HeaderSize, 0, 3);
    return reinterpret_cast<const BtreeBucket*>(reinterpret_cast<const Record*>(stored)->data());
}

template <class V>
void BtreeBucket<V>::checkWholeBucketInFile(const ExtentManager& extents, const DiskLoc& loc) {
    // A bucket inside its file passes without the reason's status being
    // built; checkedBytesAt finds the same bytes sound where this does.
    if (extents.bytesInFileOrNull(loc, Record::HeaderSize + V::BucketSize) != nullptr) [[likely]]
        return;
    const StatusWith<const char*> stored = extents.checkedBytesAt(loc, Record::HeaderSize + V::BucketSize);
    if (!stored.isOK())
        refuseBucketOutsideFile(extents, loc, stored.getStatus());
}

template <class V>
void BtreeBucket<V>::refuseBucketOutsideFile(const ExtentManager& extents, const DiskLoc& loc,
                                             const Status& stored) {
    // A location outside the open files, or whose record header lies
    // outside its file, is refused by recordFor's checks and with their
    // messages; one whose header fits but whose bucket runs past the file's
    // end (a location read from a damaged file) here.
    (void)extents.recordFor(loc);
    uassertFailed(ErrorCode::InvalidLength,
                  "bad B-tree bucket " + extents.locationInFile(loc) + ": " + stored.reason());
}

template <class V>
void BtreeBucket<V>::refuseBucketOutsideFile(const ExtentManager& extents, const DiskLoc& loc) {
    refuseBucketOutsideFile(extents, loc,
                            extents.checkedBytesAt(loc, Record::HeaderSize + V::BucketSize).getStatus());
}

template <class V>
BtreeBucket<V>* BtreeBucket<V>::bucketForWrite(const DiskLoc& loc) {
    const BtreeBucket* bucket = bucketAt(loc);
    return static_cast<BtreeBucket*>(getDur().writingPtr(const_cast<BtreeBucket*>(bucket), V::BucketSize));
}

template <class V>
DiskLoc BtreeBucket<V>::allocateBucket(IndexCatalogEntry* btreeState) {
    const DummyDocWriter docWriter(V::BucketSize);
    const StatusWith<DiskLoc> loc = btreeState->recordStore()->insertRecord(&docWriter, 0);
    uassertStatusOK(loc.getStatus());
    bucketForWrite(loc.getValue())->initEmpty();
    return loc.getValue();
}

template <class V>
void BtreeBucket<V>::freeBucket(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc) {
    this->n = V::FreedN;
    this->parent.Null();
    btreeState->recordStore()->deleteRecord(thisLoc);
}

template <class V>
void BtreeBucket<V>::initEmpty() {
    this->parent.Null();
    this->nextChild.Null();
    this->flags = Packed;
    this->n = 0;
    this->emptySize = bodySize();
    this->topSize = 0;
    this->initVersionFields();
}

template <class V>
typename BtreeBucket<V>::KeyNode BtreeBucket<V>::keyNode(int i) const {
    if (i >= this->n) {
        BSONObjBuilder b;
        b.append("i", i);
        b.append("n", static_cast<int>(this->n));
        massertFailed(13000, std::string("invalid keyNode: ") + b.obj().jsonString());
    }
    return KeyNode(*this, k(i));
}

template <class V>
typename BtreeBucket<V>::Key BtreeBucket<V>::keyAtPos(int i) const {
    if (i >= this->n)
        return emptyKey(static_cast<const V*>(nullptr));
    return keyFromBytes(static_cast<const V*>(nullptr), keyDataOf(k(i)));
}

template <class V>
BSONObj BtreeBucket<V>::keyAtPosDecodedIn(int i, BufBuilder& scratch) const {
    return keyNode(i).key.toBsonIn(scratch);
}

template <class V>
int BtreeBucket<V>::keySizeAt(int i) const {
    int size = 0;
    checkedKeyBytes(k(i), size);
    return size;
}

template <class V>
DiskLoc BtreeBucket<V>::recordLocOf(const _KeyNode& node) {
    const DiskLoc loc = node.recordLoc;
    return loc.isNull() ? loc : DiskLoc(loc.a(), loc.getOfs() & ~1);
}

template <class V>
void BtreeBucket<V>::markKeyUnused(int keypos) {
    if (!(keypos >= 0 && keypos < this->n))
        failBucketFormatCheck("keypos >= 0 && keypos < this->n", __LINE__);
    Loc& loc = k(keypos).recordLoc;
    loc.set(loc.a(), loc.getOfs() | 1);
}

template <class V>
void BtreeBucket<V>::setKeyUsed(_KeyNode& node) {
    Loc& loc = node.recordLoc;
    loc.set(loc.a(), loc.getOfs() & ~1);
}

template <class V>
void BtreeBucket<V>::setChildParent(const DiskLoc& child, const DiskLoc& newParent) {
    if (child.isNull())
        return;
    Loc& parent = const_cast<BtreeBucket*>(bucketAt(child))->parent;
    *getDur().writing(&parent) = newParent;
}

template <class V>
void BtreeBucket<V>::adoptChildren(const DiskLoc& thisLoc, int first, int last) const {
    const int end = last == -1 ? static_cast<int>(this->n) : last;
    for (int i = first; i <= end; ++i)
        setChildParent(childForPos(i), thisLoc);
}

#define TELVO_BTREE_BUCKET_FORMAT_MEMBERS(V)                                                                 \
    template struct BtreeBucket<V>::KeyNode;                                                                 \
    template const BtreeBucket<V>* BtreeBucket<V>::bucketAt(const DiskLoc&);                                 \
    template const BtreeBucket<V>* BtreeBucket<V>::bucketAt(const ExtentManager&, const DiskLoc&);           \
    template void BtreeBucket<V>::checkWholeBucketInFile(const ExtentManager&, const DiskLoc&);              \
    template void BtreeBucket<V>::refuseBucketOutsideFile(const ExtentManager&, const DiskLoc&,              \
                                                          const Status&);                                    \
    template void BtreeBucket<V>::refuseBucketOutsideFile(const ExtentManager&, const DiskLoc&);             \
    template BtreeBucket<V>* BtreeBucket<V>::bucketForWrite(const DiskLoc&);                                 \
    template DiskLoc BtreeBucket<V>::allocateBucket(IndexCatalogEntry*);                                     \
    template void BtreeBucket<V>::freeBucket(IndexCatalogEntry*, const DiskLoc&);                            \
    template void BtreeBucket<V>::initEmpty();                                                               \
    template BtreeBucket<V>::KeyNode BtreeBucket<V>::keyNode(int) const;                                     \
    template BtreeBucket<V>::Key BtreeBucket<V>::keyAtPos(int) const;                                        \
    template const char* BtreeBucket<V>::keyDataOf(const _KeyNode&) const;                                   \
    template const char* BtreeBucket<V>::checkedKeyBytes(const _KeyNode&, int&) const;                       \
    template void BtreeBucket<V>::refuseKeyOutsideBody(int, int) const;                                      \
    template BSONObj BtreeBucket<V>::keyAtPosDecodedIn(int, BufBuilder&) const;                              \
    template int BtreeBucket<V>::keySizeAt(int) const;                                                       \
    template DiskLoc BtreeBucket<V>::recordLocOf(const _KeyNode&);                                           \
    template void BtreeBucket<V>::markKeyUnused(int);                                                        \
    template void BtreeBucket<V>::setKeyUsed(_KeyNode&);                                                     \
    template void BtreeBucket<V>::setChildParent(const DiskLoc&, const DiskLoc&);                            \
    template void BtreeBucket<V>::adoptChildren(const DiskLoc&, int, int) const;
TELVO_BTREE_INSTANTIATE_FOR_BOTH_LAYOUTS(TELVO_BTREE_BUCKET_FORMAT_MEMBERS)
#undef TELVO_BTREE_BUCKET_FORMAT_MEMBERS

}  // namespace telvo
