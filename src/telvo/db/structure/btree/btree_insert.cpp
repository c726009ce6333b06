// Finding and adding index entries: the binary search of one bucket with
// its duplicate rules, the descent to a key, insertion with reuse of unused
// placeholders, and the split of a full bucket.
#include "telvo/db/structure/btree/btree.h"

#include <algorithm>
#include <optional>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/structure/btree/bucket_walk_guard.h"
#include "telvo/db/structure/btree/index_counters.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The record part of a search key that lands on the first of equal keys.
const DiskLoc lowestLoc(0, 0);

static_assert(kSmallestKeySlotSize <= sizeof(BtreeData_V0::_KeyNode) &&
              kSmallestKeySlotSize <= sizeof(BtreeData_V1::_KeyNode));

// A search of a bucket waits twice per probe on memory not yet in the cache:
// for the slot, then for the key bytes it points at. So the search loads
// ahead, with prefetches that change no result: on entry the slots of the
// first probe and of the two levels of probes after it, and while the key at
// m is compared, the key bytes of the two probes that may follow m (one in
// each of l to m - 1 and m + 1 to h) and the slots of the probes after those.
// Each later probe then finds most of its bytes arriving.
//
// Only a leaf's search loads ahead (a bucket whose last child link is null;
// a damaged link changes no more than whether it does). The buckets above
// the leaves are a small share of the tree, reached by every search, and
// stay in the cache while the index is in use: ahead of their probes a
// prefetch would cost its instructions and save no wait. So does a leaf
// searched again by the thread whose last leaf search read it (the
// statements of a batch by ascending keys, appends at the end of an
// index): that search brought its probes' bytes in, and the loads ahead,
// about half of each probe's instructions, are left out.
//
// prefetchAhead starts loading the probe within low to high (its key bytes
// when keyBytes is set, else its slot) and the slots of the two probes that
// may follow it. A key offset is read only from a slot within the bucket's
// body, so a damaged key count cannot make it read past the bucket; a
// prefetch itself never faults, whatever a damaged offset holds. It is
// always inlined: a prefetch alone in a function of its own is taken as free
// of effects, and the call is dropped.
//
// A key's first kKeyPrefetchSpan bytes are loaded, both cache lines when a
// short key crosses a line end.
constexpr int kKeyPrefetchSpan = 32;

template <class Bucket>
[[gnu::always_inline]] inline void prefetchAhead(const Bucket& bucket, int low, int high, bool keyBytes) {
    constexpr int kSlotsInBody = Bucket::bodySize() / Bucket::slotSize();
    if (low > high)
        return;
    const int next = (low + high) / 2;
    if (!keyBytes)
        __builtin_prefetch(&bucket.k(next), 0, 3);
    else if (next < kSlotsInBody) {
        // Its address is reckoned as an integer: a damaged offset may point
        // outside the body, where pointer arithmetic is not defined.
        const char* keyData = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(bucket.data) +
                                                            static_cast<std::intptr_t>(bucket.k(next).keyOffset));
        __builtin_prefetch(keyData, 0, 3);
        __builtin_prefetch(keyData + kKeyPrefetchSpan - 1, 0, 3);
    }
    if (low <= next - 1)
        __builtin_prefetch(&bucket.k((low + next - 1) / 2), 0, 3);
    if (next + 1 <= high)
        __builtin_prefetch(&bucket.k((next + 1 + high) / 2), 0, 3);
}

// The leaf this thread searched last, by its address; only compared.
constinit thread_local const void* lastLeafSearched = nullptr;

// Whether leaf is the leaf this thread searched last; from now on it is.
bool searchesLeafAgain(const void* leaf) {
    if (lastLeafSearched == leaf)
        return true;
    lastLeafSearched = leaf;
    return false;
}

// The slot of n sorted keys at which a key of value stands when the keys
// between the separators below and above are the integers between them,
// as ids given in order are: the separators then lie n + 1 apart. Nothing
// for keys spread otherwise, where a guess would miss and cost the search
// its probes, and when the value does not lie strictly between the
// separators (or any of them is not a number).
std::optional<int> interpolatedSlot(double below, double above, double value, int n) {
    const double span = above - below;
    if (span != n + 1 && span != -(n + 1))
        return std::nullopt;
    const double share = (value - below) / span;
    if (!(share > 0 && share < 1))
        return std::nullopt;
    // Rounded by adding a half and truncating, the share being positive:
    // std::nearbyint is a call that saves and restores the floating-point
    // state, which costs more here than the probes it saves.
    const int slot = static_cast<int>(share * (n + 1) + 0.5) - 1;
    return std::clamp(slot, 0, n - 1);
}

// The order checks of a search that settled at pos among n slots, given
// its key's comparisons with the slots below and above pos.
inline void checkSettledOrder(int pos, int n, int compareWithBelow, int compareWithAbove) {
    if (pos != n)
        wassert(compareWithAbove <= 0);
    if (pos > 0 && compareWithBelow < 0)
        wassert(false);
}

// Clears probeLastFirst however the insertion ends. The flag orders no
// other memory (it only picks a search's first probe), so its stores are
// relaxed: a fenced store on each insertion would buy nothing.
struct ProbeLastFirstScope {
    explicit ProbeLastFirstScope(bool value) {
        probeLastFirst.store(value, std::memory_order_relaxed);
    }
    ~ProbeLastFirstScope() {
        probeLastFirst.store(false, std::memory_order_relaxed);
    }
};

}  // namespace

template <class V>
void BtreeBucket<V>::failAlreadyIndexed() {
    throw MsgAssertionException(10287, "btree: key+recloc already in index");
}

template <class V>
std::string BtreeBucket<V>::duplicateKeyMessage(const IndexDescriptor* descriptor, const Key& key) {
    std::string message = "E11000 duplicate key error index: ";
    message += descriptor->indexNamespace();
    message += "  dup key: ";
    message += key.toString();
    return message;
}

template <class V>
std::optional<double> BtreeBucket<V>::storedNumberAt(int i) const {
    if constexpr (std::is_same_v<Key, KeyV1>) {
        constexpr int kLastNumberOffset = bodySize() - key_v1_layout::kSingleNumberKeyBytes;
        const int offset = k(i).keyOffset;
        double value;
        if (static_cast<unsigned>(offset) <= static_cast<unsigned>(kLastNumberOffset) &&
            key_v1_layout::readStoredSingleNumber(this->data + offset, bodySize() - offset, value))
            return value;
    }
    return std::nullopt;
}

template <class V>
bool BtreeBucket<V>::searchBucket(IndexCatalogEntry* btreeState, const Key& key, const DiskLoc& recordLoc,
                                  int& pos, bool assertIfDup) const {
    int l = 0;
    int h = this->n - 1;
    int m = probeLastFirst ? h : (l + h) / 2;
    const bool pipelined = this->nextChild.isNull() && !searchesLeafAgain(this);
    // A leaf's first slots load while the access is recorded.
    if (pipelined && l <= h) {
        __builtin_prefetch(&k(m), 0, 3);
        prefetchAhead(*this, l, m - 1, false);
        prefetchAhead(*this, m + 1, h, false);
    }
    if (globalIndexCounters)
        globalIndexCounters->recordBucketAccess(this);

    const Ordering& ordering = btreeState->ordering();
    constexpr int kLastNumberOffset = bodySize() - key_v1_layout::kSingleNumberKeyBytes;
    // A key of one number is compared with each stored key of one number as
    // two doubles; any other stored key goes by compareWithKeyAt.
    std::optional<SingleNumberKey> number;
    if constexpr (std::is_same_v<Key, KeyV1>)
        number = SingleNumberKey::of(key, ordering);
    // The probes, with the loads ahead or without them and with the search
    // key read as a number or not: one loop each, so that the search of a
    // bucket above the leaves does not test for the loads, nor any search
    // for the number, on every probe.
    const auto probe = [&](auto loadAhead, auto byNumber) __attribute__((always_inline)) -> bool {
        bool dupsChecked = false;
        // The key comparisons with the neighbours of the final position:
        // the search made them last when it moved l and h there, so the
        // order checks below reuse them rather than comparing again.
        int compareWithBelow = 1;
        int compareWithAbove = -1;
        // recordLoc in the stored form, converted when a key first compares
        // equal.
        std::optional<Loc> searchLoc;
        while (l <= h) {
            const _KeyNode& node = k(m);
            if constexpr (decltype(loadAhead)::value) {
                prefetchAhead(*this, l, m - 1, true);
                prefetchAhead(*this, m + 1, h, true);
            }
            // compareWithKeyAt(key, number, m, ordering) spelled out, which
            // costs the search fewer instructions on every probe.
            // A key at an offset past kLastNumberOffset has no room for a
            // number element before the body's end, so number->compareStored
            // would refuse it: one comparison of the offset sends it, and
            // an offset outside the body, to compareWithKeyAt.
            int keyCompare;
            const int offset = node.keyOffset;
            if (!decltype(byNumber)::value ||
                static_cast<unsigned>(offset) > static_cast<unsigned>(kLastNumberOffset) ||
                !number->compareStored(this->data + offset, bodySize() - offset, keyCompare))
                keyCompare = compareWithKeyAt(key, m, ordering);
            int x = keyCompare;
            if (x == 0 && assertIfDup) {
                if (isUsed(node)) {
                    if (recordLocOf(node) == recordLoc)
                        failAlreadyIndexed();
                    uassertFailed(11000, duplicateKeyMessage(btreeState->descriptor(), key));
                } else if (!dupsChecked) {
                    // An unused placeholder may hide a used equal key
                    // elsewhere.
                    dupsChecked = true;
                    const DiskLoc head = btreeState->head();
                    const BtreeBucket* root = bucketAt(head);
                    if (root->exists(btreeState, head, key)) {
                        if (root->dupCheck(btreeState, head, key, recordLoc))
                            uassertFailed(11000, duplicateKeyMessage(btreeState->descriptor(), key));
                        failAlreadyIndexed();
                    }
                }
            }
            if (x == 0) {
                if (!searchLoc)
                    searchLoc.emplace(recordLoc);
                x = compareWithRecordLocOf(*searchLoc, node);
            }
            if (x < 0) {
                h = m - 1;
                compareWithAbove = keyCompare;
            } else if (x > 0) {
                l = m + 1;
                compareWithBelow = keyCompare;
            } else {
                pos = m;
                return true;
            }
            // (l + h) / 2 as an unsigned shift: l and h are not negative
            // while l <= h, and the value made as the loop ends (h may then
            // be -1) is not read.
            m = static_cast<int>(static_cast<unsigned>(l + h) >> 1);
        }
        pos = l;
        checkSettledOrder(pos, this->n, compareWithBelow, compareWithAbove);
        return false;
    };
    if (number)
        return pipelined ? probe(std::true_type{}, std::true_type{}) : probe(std::false_type{}, std::true_type{});
    return pipelined ? probe(std::true_type{}, std::false_type{}) : probe(std::false_type{}, std::false_type{});
}

// A leaf's search by a key of one number that its descent placed between
// two separators of one number: when the keys between them are the
// consecutive integers, it probes the slot interpolatedSlot finds, then the
// slot beside it on the side that probe sends the search to, and answers
// from those two when they settle it (always, over sorted slots): the key
// is found in two probes of one or two cache lines, where the halving alone
// would take about ten, each a wait on memory in a leaf not in the cache.
// Any other search is searchBucket's, which it equals: over sorted slots
// every order of probes ends where the halving does, with the same
// neighbours compared.
template <class V>
bool BtreeBucket<V>::searchByGuess(IndexCatalogEntry* btreeState, const Key& key, const DiskLoc& recordLoc,
                                   int& pos, const SeparatorValues& separators) const {
    if constexpr (std::is_same_v<Key, KeyV1>) {
        const Ordering& ordering = btreeState->ordering();
        const std::optional<SingleNumberKey> number = SingleNumberKey::of(key, ordering);
        const std::optional<int> guess = number && this->n > 0
            ? interpolatedSlot(separators.below, separators.above, number->value(), this->n)
            : std::nullopt;
        if (guess) {
            int l = 0;
            int h = this->n - 1;
            int m = *guess;
            __builtin_prefetch(&k(m), 0, 3);
            if (m > 0)
                __builtin_prefetch(&k(m - 1), 0, 3);
            int compareWithBelow = 1;
            int compareWithAbove = -1;
            std::optional<Loc> searchLoc;
            // The search's records of the leaf, made once it answers here.
            const auto recordSearch = [this] {
                searchesLeafAgain(this);
                if (globalIndexCounters)
                    globalIndexCounters->recordBucketAccess(this);
            };
            for (int probe = 0; probe < 2 && l <= h; ++probe) {
                const _KeyNode& node = k(m);
                const int keyCompare = compareWithKeyAt(key, number, m, ordering);
                int x = keyCompare;
                if (x == 0) {
                    searchLoc.emplace(recordLoc);
                    x = compareWithRecordLocOf(*searchLoc, node);
                }
                if (x == 0) {
                    recordSearch();
                    pos = m;
                    return true;
                }
                if (x < 0) {
                    h = m - 1;
                    compareWithAbove = keyCompare;
                    m = h;
                } else {
                    l = m + 1;
                    compareWithBelow = keyCompare;
                    m = l;
                }
            }
            if (l > h) {
                recordSearch();
                pos = l;
                checkSettledOrder(pos, this->n, compareWithBelow, compareWithAbove);
                return false;
            }
        }
    }
    return searchBucket(btreeState, key, recordLoc, pos, false);
}

template <class V>
DiskLoc BtreeBucket<V>::locateKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const Key& key, int& pos,
                                  bool& found, const DiskLoc& recordLoc, int direction) const {
    const BtreeBucket* landed;
    return locateLanding(btreeState, thisLoc, key, pos, found, recordLoc, direction, landed);
}

template <class V>
DiskLoc BtreeBucket<V>::locateLanding(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const Key& key,
                                      int& pos, bool& found, const DiskLoc& recordLoc, int direction,
                                      const BtreeBucket*& landed) const {
    // Down from thisLoc to the key, or to the leaf where it would go. Past
    // the key's place, the deepest bucket that holds an entry in the
    // direction is the answer; when none does, pos is the place in thisLoc.
    DiskLoc loc = thisLoc;
    const BtreeBucket* b = withFittingKeyCount(this, thisLoc);
    DiskLoc answer;
    const BtreeBucket* answerBucket = nullptr;
    int answerPos = 0;
    int topPos = 0;
    BucketWalkGuard<V::BucketSize> descent("child");
    // Looked up at the first link followed.
    const ExtentManager* extents = nullptr;
    // For a key of one number, the slots of the separators around the
    // subtree the descent is in, once it has passed both. Their values are
    // read for a leaf's search alone: there a probe saved is a wait on
    // memory saved, where the buckets above stay in the cache.
    bool numberKey = false;
    if constexpr (std::is_same_v<Key, KeyV1>)
        numberKey = key_v1_layout::isSingleNumber(reinterpret_cast<const unsigned char*>(key.data()));
    const BtreeBucket* belowBucket = nullptr;
    int belowSlot = 0;
    const BtreeBucket* aboveBucket = nullptr;
    int aboveSlot = 0;
    for (bool top = true;; top = false) {
        int p;
        SeparatorValues separators{0, 0};
        bool bounded = false;
        if (belowBucket && aboveBucket && b->nextChild.isNull()) {
            const std::optional<double> below = belowBucket->storedNumberAt(belowSlot);
            const std::optional<double> above = aboveBucket->storedNumberAt(aboveSlot);
            if (below && above) {
                separators = {*below, *above};
                bounded = true;
            }
        }
        found = bounded ? b->searchByGuess(btreeState, key, recordLoc, p, separators)
                        : b->searchBucket(btreeState, key, recordLoc, p, false);
        if (found) {
            pos = p;
            landed = b;
            return loc;
        }
        const int placePos = direction < 0 ? p - 1 : p;
        if (placePos != (direction < 0 ? -1 : b->n)) {
            answer = loc;
            answerBucket = b;
            answerPos = placePos;
        }
        if (top)
            topPos = placePos;
        const DiskLoc child = b->childForPos(p);
        if (child.isNull())
            break;
        if (numberKey) {
            if (p > 0) {
                belowBucket = b;
                belowSlot = p - 1;
            }
            if (p < b->n) {
                aboveBucket = b;
                aboveSlot = p;
            }
        }
        descent.count(child);
        loc = child;
        if (!extents)
            extents = &currentExtentManager();
        b = linkedBucket<BtreeBucket>(*extents, child);
    }
    pos = answer.isNull() ? topPos : answerPos;
    landed = answerBucket;
    return answer;
}

template <class V>
DiskLoc BtreeBucket<V>::locateKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const BSONObj& key,
                                  int& pos, bool& found, const DiskLoc& recordLoc, int direction) const {
    const KeyOwned owned(key);
    return locateKey(btreeState, thisLoc, static_cast<const Key&>(owned), pos, found, recordLoc, direction);
}

template <class V>
Status BtreeBucket<V>::insert(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const DiskLoc& recordLoc,
                              const BSONObj& key, bool dupsAllowed, bool toplevel) const {
    const KeyOwned owned(key);
    const ProbeLastFirstScope probe(key.firstElement().type() == ObjectId &&
                                    btreeState->descriptor()->isIdIndex());
    if (toplevel && owned.dataSize() > getKeyMax()) {
        const std::string text = "Btree::insert: key too large to index, failing " +
            btreeState->descriptor()->indexNamespace() + " " + std::to_string(owned.dataSize()) + " " +
            owned.toString();
        logWithContext() << text;
        return Status(ErrorCode::InvalidLength, text, 17280);
    }
    // A copy: callers pass the entry's cached head, which a root split
    // changes under a reference.
    const DiskLoc root = thisLoc;
    return _insert(btreeState, root, recordLoc, owned, dupsAllowed, DiskLoc(), DiskLoc());
}

template <class V>
Status BtreeBucket<V>::checkKeyBelowTop(IndexCatalogEntry* btreeState, const Key& key) {
    const int keySize = key.dataSize();
    if (keySize > getKeyMax()) {
        const std::string size = std::to_string(keySize);
        const std::string text = "ERROR: key too large len:" + size + " max:" + std::to_string(getKeyMax()) + " " +
            size + " " + btreeState->descriptor()->indexNamespace();
        logWithContext() << text;
        return Status(ErrorCode::InvalidLength, text, 17281);
    }
    verify(keySize > 0);
    return Status::OK();
}

template <class V>
bool BtreeBucket<V>::reuseEqualEntry(IndexCatalogEntry* btreeState, const Key& key, const DiskLoc& recordLoc,
                                     bool dupsAllowed, const DiskLoc& lchild, const DiskLoc& rchild,
                                     int& pos) const {
    if (!searchBucket(btreeState, key, recordLoc, pos, !dupsAllowed))
        return false;
    const _KeyNode& node = k(pos);
    if (isUsed(node))
        failAlreadyIndexed();
    LOG(4) << "btree _insert: reusing unused key";
    massert(10285, "_insert: reuse key but lchild is not null", lchild.isNull());
    massert(10286, "_insert: reuse key but rchild is not null", rchild.isNull());
    setKeyUsed(*getDur().writing(const_cast<_KeyNode*>(&node)));
    return true;
}

template <class V>
Status BtreeBucket<V>::_insert(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const DiskLoc& recordLoc,
                               const Key& key, bool dupsAllowed, const DiskLoc& lChild, const DiskLoc& rChild) const {
    const Status keyFits = checkKeyBelowTop(btreeState, key);
    if (!keyFits.isOK())
        return keyFits;

    // Down from thisLoc to the bucket the key goes in; the children given
    // belong to the key in thisLoc only.
    DiskLoc loc = thisLoc;
    const BtreeBucket* b = withFittingKeyCount(this, thisLoc);
    DiskLoc left = lChild;
    DiskLoc right = rChild;
    BucketWalkGuard<V::BucketSize> descent("child");
    // Looked up at the first link followed.
    const ExtentManager* extents = nullptr;
    while (true) {
        int pos;
        if (b->reuseEqualEntry(btreeState, key, recordLoc, dupsAllowed, left, right, pos))
            return Status::OK();

        const DiskLoc child = b->childForPos(pos);
        if (child.isNull() || !right.isNull()) {
            b->insertAt(btreeState, loc, pos, recordLoc, key, left, right);
            return Status::OK();
        }
        descent.count(child);
        loc = child;
        if (!extents)
            extents = &currentExtentManager();
        b = linkedBucket<BtreeBucket>(*extents, child);
        left = DiskLoc();
        right = DiskLoc();
    }
}

template <class V>
void BtreeBucket<V>::insertAt(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int keypos,
                              const DiskLoc& recordLoc, const Key& key, const DiskLoc& lchild,
                              const DiskLoc& rchild) const {
    if (!placeLinkedKey(btreeState, thisLoc, keypos, recordLoc, key, lchild, rchild))
        bucketForWrite(thisLoc)->splitBucket(btreeState, thisLoc, keypos, recordLoc, key, lchild, rchild);
}

template <class V>
bool BtreeBucket<V>::placeLinkedKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int& keypos,
                                    const DiskLoc& recordLoc, const Key& key, const DiskLoc& lchild,
                                    const DiskLoc& rchild) const {
    if (!placeKey(thisLoc, keypos, recordLoc, key, btreeState->ordering()))
        return false;
    // placeKey declared the new slot and the one after it.
    BtreeBucket* self = const_cast<BtreeBucket*>(this);
    _KeyNode& node = self->k(keypos);
    auto logBrokenLink = [&](const std::string& first, const std::string& links) {
        log() << first;
        log() << "  thisLoc: " << thisLoc.toString() << " " << btreeState->descriptor()->indexNamespace();
        log() << "  keyPos: " << keypos << " n:" << this->n;
        log() << links;
        log() << "  recordLoc: " << recordLoc.toString() << " rchild: " << rchild.toString();
        log() << "  key: " << key.toString();
        logBucket();
        verify(false);
    };
    if (keypos + 1 == this->n) {
        if (this->nextChild != lchild)
            logBrokenLink("ERROR nextChild != lchild",
                          "  nextChild: " + this->nextChild.toString() + " lchild: " + lchild.toString());
        node.prevChildBucket = this->nextChild;
        if (node.prevChildBucket != lchild)
            verifyFailed("kn->prevChildBucket == lchild", TELVO_SOURCE_FILE, __LINE__);
        *getDur().writing(&self->nextChild) = rchild;
    } else {
        node.prevChildBucket = lchild;
        if (k(keypos + 1).prevChildBucket != lchild)
            logBrokenLink("ERROR k(keypos+1).prevChildBucket != lchild",
                          "  k(keypos+1).pcb: " + k(keypos + 1).prevChildBucket.toString() +
                              " lchild: " + lchild.toString());
        self->k(keypos + 1).prevChildBucket = rchild;
    }
    if (!rchild.isNull())
        setChildParent(rchild, thisLoc);
    return true;
}

template <class V>
int BtreeBucket<V>::chooseSplitPoint(int keypos) const {
    verify(this->n > 2);
    // An insertion after the last key leaves nine tenths on the left, so that
    // ascending inserts fill buckets almost completely.
    const int divisor = keypos == this->n ? 10 : 2;
    const int rightSizeLimit = (this->topSize + slotSize() * this->n) / divisor;
    int rightSize = 0;
    int split = 0;
    for (int i = this->n - 1; i >= 0; --i) {
        rightSize += keySizeAt(i) + slotSize();
        if (rightSize > rightSizeLimit) {
            split = i;
            break;
        }
    }
    if (split < 1)
        split = 1;
    else if (split > this->n - 2)
        split = this->n - 2;
    return split;
}

template <class V>
void BtreeBucket<V>::splitBucket(IndexCatalogEntry* btreeState, const DiskLoc& thisLocArg, int keypos,
                                 const DiskLoc& recordLoc, const Key& key, const DiskLoc& lchild,
                                 const DiskLoc& rchild) {
    // A split hands its separator to the parent, which may be full and split
    // in turn: the climb goes up the parent links, read from a data file
    // that may be damaged, as a loop rather than a recursion so that its
    // depth costs no stack, and it is bounded like every walk along them.
    // Before anything is written or allocated, the parent links are walked
    // to the root, each parent checked to link back to its child, so that
    // a damaged link is refused while the tree is as it was; the climb
    // checks each parent again, as a split moves children to new buckets.
    // The buckets split on the way take their keys from the top down, each
    // truncated only once its separator, read in place, is in the parent.
    struct Split {
        DiskLoc loc;
        BtreeBucket* bucket;
        int keypos;
        int split;
        DiskLoc rLoc;
        KeyNode separator;
    };
    std::vector<Split> splits;
    const Ordering& ordering = btreeState->ordering();
    BucketWalkGuard<V::BucketSize> climb("parent");
    const auto checkParent = [&climb](const BtreeBucket* child, const DiskLoc& childLoc) {
        climb.count(child->parent);
        child->slotInParent(childLoc);
    };
    // The separators are keys the tree holds already, yet one over the key
    // limit (only a damaged file holds one) would be refused by its parent
    // once the halves below it were apart, leaving the right half linked
    // from nowhere. So those handed to a parent are bounded on the same
    // walk: this bucket's is known; a parent without room for the one below
    // it may split in turn and hand up any of its keys, so each of them is
    // bounded. A separator that starts a new root meets no limit.
    const auto boundSeparator = [](const DiskLoc& at, int slot, int size) {
        if (size > getKeyMax())
            uassertFailed(ErrorCode::InvalidLength,
                          "bad B-tree key in bucket " + currentExtentManager().locationInFile(at) +
                              ": the key in slot " + std::to_string(slot) + " is " + std::to_string(size) +
                              " bytes, over the key limit of " + std::to_string(getKeyMax()) +
                              ", and a split cannot hand it to the parent");
        return size;
    };
    const int firstSplit = chooseSplitPoint(keypos);
    // Copied by its size, which the choice of the split point may not have
    // walked within the body.
    const int firstSeparatorBytes = keySizeAt(firstSplit);
    // A copy: setHead below may change what a reference to the head reads.
    DiskLoc loc = thisLocArg;
    bool climbs = true;
    for (const BtreeBucket* ancestor = this; !ancestor->parent.isNull();) {
        checkParent(ancestor, loc);
        int separatorBytes = 0;
        if (ancestor == this) {
            separatorBytes = boundSeparator(loc, firstSplit, firstSeparatorBytes);
        } else if (climbs) {
            for (int i = 0; i < ancestor->n; ++i)
                separatorBytes = std::max(separatorBytes, boundSeparator(loc, i, ancestor->keySizeAt(i)));
        }
        loc = ancestor->parent;
        ancestor = bucketAt(loc);
        climbs = climbs && separatorBytes + slotSize() > ancestor->emptySize;
    }
    climb.restart();
    loc = thisLocArg;
    BtreeBucket* b = this;
    int pos = keypos;
    while (true) {
        if (!b->parent.isNull())
            checkParent(b, loc);
        const int split = b == this ? firstSplit : b->chooseSplitPoint(pos);
        const DiskLoc rLoc = allocateBucket(btreeState);
        BtreeBucket* r = bucketForWrite(rLoc);
        for (int i = split + 1; i < b->n; ++i) {
            const KeyNode node = b->keyNode(i);
            r->appendKey(node.recordLoc, node.key, ordering, node.prevChildBucket);
        }
        r->nextChild = b->nextChild;
        r->adoptChildren(rLoc, 0, -1);
        splits.push_back(Split{loc, b, pos, split, rLoc, b->keyNode(split)});
        const KeyNode& separator = splits.back().separator;
        b->nextChild = separator.prevChildBucket;

        if (b->parent.isNull()) {
            const DiskLoc L = allocateBucket(btreeState);
            BtreeBucket* p = bucketForWrite(L);
            p->appendKey(separator.recordLoc, separator.key, ordering, loc);
            p->nextChild = rLoc;
            b->parent = L;
            btreeState->setHead(L);
            *getDur().writing(&r->parent) = b->parent;
            break;
        }
        const DiskLoc parentLoc = b->parent;
        *getDur().writing(&r->parent) = parentLoc;
        // The separators were bounded before the first write.
        verify(checkKeyBelowTop(btreeState, separator.key).isOK());
        const BtreeBucket* p = bucketAt(parentLoc);
        int parentPos;
        if (p->reuseEqualEntry(btreeState, separator.key, separator.recordLoc, true, loc, rLoc, parentPos) ||
            p->placeLinkedKey(btreeState, parentLoc, parentPos, separator.recordLoc, separator.key, loc, rLoc))
            break;
        loc = parentLoc;
        b = bucketForWrite(parentLoc);
        pos = parentPos;
    }

    for (std::size_t level = splits.size(); level-- > 0;) {
        const Split& s = splits[level];
        const bool fromBelow = level > 0;
        const DiskLoc keyRecordLoc = fromBelow ? DiskLoc(splits[level - 1].separator.recordLoc) : recordLoc;
        const Key& keyToPlace = fromBelow ? splits[level - 1].separator.key : key;
        const DiskLoc keyLeft = fromBelow ? splits[level - 1].loc : lchild;
        const DiskLoc keyRight = fromBelow ? splits[level - 1].rLoc : rchild;
        int newpos = s.keypos;
        s.bucket->truncateKeys(s.split, ordering, newpos);
        if (s.keypos <= s.split) {
            s.bucket->insertAt(btreeState, s.loc, newpos, keyRecordLoc, keyToPlace, keyLeft, keyRight);
        } else {
            const int kp = s.keypos - s.split - 1;
            verify(kp >= 0);
            bucketAt(s.rLoc)->insertAt(btreeState, s.rLoc, kp, keyRecordLoc, keyToPlace, keyLeft, keyRight);
        }
    }
}

template <class V>
const BtreeBucket<V>* BtreeBucket<V>::firstUsedEntry(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc,
                                                     const Key& key, const char* caller, int& pos) const {
    bool found;
    // The landed bucket was found inside its file on the way down; a bucket
    // reached by advancing is found again.
    const BtreeBucket* b;
    DiskLoc bucket = locateLanding(btreeState, thisLoc, key, pos, found, lowestLoc, 1, b);
    BucketScanGuard scan;
    while (!bucket.isNull()) {
        if (b->isUsed(pos))
            return b;
        bucket = b->advance(bucket, pos, 1, caller);
        scan.count(bucket);
        if (!bucket.isNull())
            b = bucketAt(bucket);
    }
    return nullptr;
}

template <class V>
bool BtreeBucket<V>::exists(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const Key& key) const {
    int pos;
    const BtreeBucket* b = firstUsedEntry(btreeState, thisLoc, key, "BtreeBucket<V>::exists", pos);
    return b && b->keyAtPos(pos).equals(key);
}

template <class V>
bool BtreeBucket<V>::dupCheck(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const Key& key,
                              const DiskLoc& self) const {
    int pos;
    const BtreeBucket* b = firstUsedEntry(btreeState, thisLoc, key, "BtreeBucket<V>::dupCheck", pos);
    if (!b || !b->keyAtPos(pos).equals(key))
        return false;
    return recordLocOf(b->k(pos)) != self;
}

template <class V>
DiskLoc BtreeBucket<V>::findSingle(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc,
                                   const BSONObj& key) const {
    const KeyOwned owned(key);
    // The search starts at the head whatever thisLoc is; this bucket is the
    // head's when the caller resolved the head for the call.
    const DiskLoc head = btreeState->head();
    const BtreeBucket* root = thisLoc == head ? this : bucketAt(head);
    int pos;
    const BtreeBucket* b = root->firstUsedEntry(btreeState, head, owned, "findSingle", pos);
    if (!b)
        return DiskLoc();
    const Ordering& ordering = btreeState->ordering();
    std::optional<SingleNumberKey> number;
    if constexpr (std::is_same_v<Key, KeyV1>)
        number = SingleNumberKey::of(owned, ordering);
    if (b->compareWithKeyAt(owned, number, pos, ordering) != 0)
        return DiskLoc();
    return b->k(pos).recordLoc;
}

#define TELVO_BTREE_INSERT_MEMBERS(V)                                                                        \
    template void BtreeBucket<V>::failAlreadyIndexed();                                                      \
    template std::string BtreeBucket<V>::duplicateKeyMessage(const IndexDescriptor*, const Key&);            \
    template bool BtreeBucket<V>::searchBucket(IndexCatalogEntry*, const Key&, const DiskLoc&, int&,         \
        bool) const;                                                                                         \
    template bool BtreeBucket<V>::searchByGuess(IndexCatalogEntry*, const Key&, const DiskLoc&, int&,        \
        const SeparatorValues&) const;                                                                       \
    template std::optional<double> BtreeBucket<V>::storedNumberAt(int) const;                                \
    template DiskLoc BtreeBucket<V>::locateKey(IndexCatalogEntry*, const DiskLoc&, const Key&, int&, bool&,  \
        const DiskLoc&, int) const;                                                                          \
    template DiskLoc BtreeBucket<V>::locateKey(IndexCatalogEntry*, const DiskLoc&, const BSONObj&, int&,     \
        bool&, const DiskLoc&, int) const;                                                                   \
    template Status BtreeBucket<V>::insert(IndexCatalogEntry*, const DiskLoc&, const DiskLoc&,               \
        const BSONObj&, bool, bool) const;                                                                   \
    template Status BtreeBucket<V>::_insert(IndexCatalogEntry*, const DiskLoc&, const DiskLoc&, const Key&,  \
        bool, const DiskLoc&, const DiskLoc&) const;                                                         \
    template Status BtreeBucket<V>::checkKeyBelowTop(IndexCatalogEntry*, const Key&);                       \
    template bool BtreeBucket<V>::reuseEqualEntry(IndexCatalogEntry*, const Key&, const DiskLoc&, bool,      \
        const DiskLoc&, const DiskLoc&, int&) const;                                                         \
    template void BtreeBucket<V>::insertAt(IndexCatalogEntry*, const DiskLoc&, int, const DiskLoc&,          \
        const Key&, const DiskLoc&, const DiskLoc&) const;                                                   \
    template bool BtreeBucket<V>::placeLinkedKey(IndexCatalogEntry*, const DiskLoc&, int&, const DiskLoc&,   \
        const Key&, const DiskLoc&, const DiskLoc&) const;                                                   \
    template int BtreeBucket<V>::chooseSplitPoint(int) const;                                                \
    template void BtreeBucket<V>::splitBucket(IndexCatalogEntry*, const DiskLoc&, int, const DiskLoc&,       \
        const Key&, const DiskLoc&, const DiskLoc&);                                                         \
    template const BtreeBucket<V>* BtreeBucket<V>::firstUsedEntry(IndexCatalogEntry*, const DiskLoc&,         \
        const Key&, const char*, int&) const;                                                                \
    template bool BtreeBucket<V>::exists(IndexCatalogEntry*, const DiskLoc&, const Key&) const;              \
    template bool BtreeBucket<V>::dupCheck(IndexCatalogEntry*, const DiskLoc&, const Key&,                   \
        const DiskLoc&) const;                                                                               \
    template DiskLoc BtreeBucket<V>::findSingle(IndexCatalogEntry*, const DiskLoc&, const BSONObj&) const;
TELVO_BTREE_INSTANTIATE_FOR_BOTH_LAYOUTS(TELVO_BTREE_INSERT_MEMBERS)
#undef TELVO_BTREE_INSERT_MEMBERS

}  // namespace telvo
