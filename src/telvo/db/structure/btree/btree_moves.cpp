// Walking a B-tree: stepping a position to its neighbour, seeking the first
// entry that reaches a key bound, and validating or dumping a subtree.
#include "telvo/db/structure/btree/btree.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <type_traits>

#include "telvo/bson/bsonelement.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/btree/bucket_walk_guard.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// No B-tree of the data files is deeper: a deeper walk follows a loop of
// child links in a damaged index.
constexpr unsigned kMaxValidatedTreeDepth = 128;
// Buckets visited by the validation walk of this thread, bounded by the
// number the data files can hold, so that child links that share a bucket
// cannot make the walk endless.
thread_local long long validatedBucketCount = 0;

// Refuses a bucket whose entry at position earlier does not lie before the
// one at later (> earlier) in (key, record location) order, as it does in
// every sound bucket; direction, the scan's, orders the two positions in
// the refusal.
template <class Bucket>
void requireEntriesInOrder(const Bucket& b, const DiskLoc& loc, int earlier, int later, const Ordering& ordering,
                           int direction) {
    const typename Bucket::KeyNode laterNode = b.keyNode(later);
    const int keyOrder = b.compareWithKeyAt(laterNode.key, earlier, ordering);
    if (keyOrder > 0 || (keyOrder == 0 && DiskLoc(b.k(earlier).recordLoc) < DiskLoc(laterNode.recordLoc)))
        return;
    if (direction > 0)
        refuseKeysOutOfOrder(currentExtentManager(), loc, earlier, later);
    refuseKeysOutOfOrder(currentExtentManager(), loc, later, earlier);
}

}  // namespace

// A version-1 key in compact form is compared in its stored form with the
// bound, encoded once per seek or handed over encoded by the caller: the
// tree is ordered by the comparison of stored keys, which agrees with that
// of decoded keys. A bound of one number is read once into the number it
// holds, with which a stored key of one number is compared directly. Any
// other key is decoded into one scratch buffer and compared element by
// element. A seek is made once per skip of a scan, so the comparer touches
// the heap only for a bound longer than the inline space or for a key that
// needs decoding.
template <class V>
class BtreeBucket<V>::BoundComparer {
public:
    BoundComparer(const BSONObj& keyBegin, int keyBeginLen, bool afterKey,
                  std::span<const BSONElement* const> keyEnd, std::span<const bool> keyEndInclusive,
                  const Ordering& ordering, int direction, const char* encodedBound)
        : _keyBegin(keyBegin),
          _keyBeginLen(keyBeginLen),
          _afterKey(afterKey),
          _keyEnd(keyEnd),
          _keyEndInclusive(keyEndInclusive),
          _ordering(ordering),
          _direction(direction),
          _scratch(0) {
        // After the prefix, afterKey decides without the end elements, which
        // such a caller need not give.
        if constexpr (std::is_same_v<Key, KeyV1>) {
            if (encodedBound != nullptr) {
                _compactBound = keyEnd.size() == keyEndInclusive.size();
                _boundBytes = encodedBound;
            } else {
                _compactBound = keyEnd.size() == keyEndInclusive.size() &&
                    KeyV1::encodeBound(_bound, keyBegin, keyBeginLen, afterKey ? noEndElements() : keyEnd);
                _boundBytes = _bound.buf();
            }
            _singleElementBound = _compactBound && keyBeginLen == 0 && !afterKey && keyEndInclusive.size() == 1;
            if (_singleElementBound)
                _numberBound = SingleNumberBound::of(_boundBytes, _keyEndInclusive[0], ordering, direction);
        } else {
            (void)encodedBound;
        }
    }

    const Ordering& ordering() const {
        return _ordering;
    }
    // The bound as one number, when it is one (a version-1 bucket only).
    const SingleNumberBound* numberBound() const {
        return _numberBound ? &*_numberBound : nullptr;
    }

    // A stored compact key is checked in the walk that compares it with the
    // bound rather than by keyAtPos first, which a seek would do for every
    // key it probes; a key that fails the walk's check, or that the walk
    // does not answer for, goes by keyAtPos and is refused there as before.
    // Inlined where a seek calls it: at each probe of a bucket search and at
    // the two ends of each bucket it descends through.
    [[gnu::always_inline]] int operator()(const BtreeBucket* bucket, int pos) {
        if constexpr (std::is_same_v<Key, KeyV1>) {
            const int offset = pos < bucket->n ? bucket->k(pos).keyOffset : -1;
            if (_compactBound && static_cast<unsigned>(offset) < static_cast<unsigned>(bodySize())) {
                if (_numberBound) {
                    int c;
                    if (_numberBound->compareStored(bucket->data + offset, bodySize() - offset, c))
                        return c;
                }
                if (_singleElementBound) {
                    int c;
                    if (KeyV1::compareStoredToSingleBound(bucket->data + offset, bodySize() - offset, _boundBytes,
                                                          _keyEndInclusive[0], _ordering, _direction, c))
                        return c;
                } else if (const std::optional<int> c = KeyV1::compareStoredToBound(
                               bucket->data + offset, bodySize() - offset, _boundBytes, _keyBeginLen, _afterKey,
                               _keyEndInclusive, _ordering, _direction)) {
                    return *c;
                }
            }
        }
        return compareDecoded(bucket, pos);
    }

private:
    // The comparison of the decoded key at pos, which keyAtPos checks: out
    // of line, so that a search inlining the comparison of stored keys
    // carries only that.
    [[gnu::noinline]] int compareDecoded(const BtreeBucket* bucket, int pos) {
        return compareToBound(bucket->keyAtPos(pos).toBsonIn(_scratch), _keyBegin, _keyBeginLen, _afterKey, _keyEnd,
                              _keyEndInclusive, _ordering, _direction);
    }

    static std::span<const BSONElement* const> noEndElements() {
        return {};
    }

    const BSONObj& _keyBegin;
    const int _keyBeginLen;
    const bool _afterKey;
    std::span<const BSONElement* const> _keyEnd;
    std::span<const bool> _keyEndInclusive;
    const Ordering& _ordering;
    const int _direction;
    BufBuilder _scratch;
    InlineBufBuilder _bound;
    // The encoded bound: the caller's, or _bound's bytes; read only while
    // _compactBound.
    const char* _boundBytes = nullptr;
    bool _compactBound = false;
    // A compact bound of one element, no prefix and not after the key.
    bool _singleElementBound = false;
    // That element when it is a number: the one the keys of a numeric
    // index are compared with.
    std::optional<SingleNumberBound> _numberBound;
};

template <class V>
DiskLoc BtreeBucket<V>::advance(const DiskLoc& thisLoc, int& keyOfs, int direction, const char* caller) const {
    if (keyOfs < 0 || keyOfs >= this->n) {
        log() << "ASSERT failure BtreeBucket<V>::advance, caller: " << caller;
        log() << "  thisLoc: " << thisLoc.toString();
        log() << "  keyOfs: " << keyOfs << " n:" << this->n << " direction: " << direction;
        log() << headerText();
        verify(false);
    }
    const int adj = direction < 0 ? 1 : 0;
    const int ko = keyOfs + direction;
    DiskLoc down = childForPos(ko + adj);
    if (!down.isNull()) {
        BucketWalkGuard<V::BucketSize> descent("child");
        while (true) {
            descent.count(down);
            const BtreeBucket* b = linkedBucket<BtreeBucket>(down);
            keyOfs = direction > 0 ? 0 : b->n - 1;
            const DiskLoc next = b->childForPos(keyOfs + adj);
            if (next.isNull())
                break;
            down = next;
        }
        return down;
    }
    if (ko >= 0 && ko < this->n) {
        keyOfs = ko;
        return thisLoc;
    }

    DiskLoc childLoc = thisLoc;
    DiskLoc ancestor = this->parent;
    BucketWalkGuard<V::BucketSize> climb("parent");
    while (!ancestor.isNull()) {
        climb.count(ancestor);
        const BtreeBucket* an = linkedBucket<BtreeBucket>(ancestor);
        // The child's location in the stored form, made once for the
        // search of the parent's links.
        const Loc child(childLoc);
        for (int i = 0; i < an->n; ++i) {
            if (an->childForPos(i + adj) == child) {
                keyOfs = i;
                return ancestor;
            }
        }
        verify(direction < 0 || an->nextChild == childLoc);
        childLoc = ancestor;
        ancestor = an->parent;
    }
    return DiskLoc();
}

template <class V>
int BtreeBucket<V>::compareToBound(const BSONObj& key, const BSONObj& keyBegin, int keyBeginLen, bool afterKey,
                                   std::span<const BSONElement* const> keyEnd,
                                   std::span<const bool> keyEndInclusive, const Ordering& ordering,
                                   int direction) {
    BSONObjIterator keyFields(key);
    BSONObjIterator beginFields(keyBegin);
    std::uint32_t mask = 1;
    int i = 0;
    for (; i < keyBeginLen; ++i, mask <<= 1) {
        const BSONElement left = keyFields.next();
        const BSONElement right = beginFields.next();
        int x = left.woCompare(right, false);
        if (ordering.isDescending(mask))
            x = -x;
        if (x)
            return x;
    }
    if (afterKey)
        return -direction;
    // A stored key with more fields than the bound (a damaged index) is
    // compared over the bound's fields only.
    const int boundFields = static_cast<int>(std::min(keyEnd.size(), keyEndInclusive.size()));
    for (; keyFields.hasMore() && i < boundFields; ++i, mask <<= 1) {
        const BSONElement left = keyFields.next();
        int x = left.woCompare(*keyEnd[i], false);
        if (ordering.isDescending(mask))
            x = -x;
        if (x)
            return x;
        if (!keyEndInclusive[i])
            return -direction;
    }
    return 0;
}

template <class V>
bool BtreeBucket<V>::boundSearchInBucket(int l, int h, BoundComparer& compare, int direction, DiskLoc& thisLoc,
                                         int& keyOfs, std::pair<DiskLoc, int>& bestParent) const {
    // l lies before the bound, h reaches it; narrow until they are adjacent.
    // (l + 1 < h rather than h != l + 1, so that a caller passing l == h
    // cannot make it spin.)
    const auto narrow = [&](auto&& probe) __attribute__((always_inline)) {
        while (l + 1 < h) {
            const int m = l + (h - l) / 2;
            const int c = probe(m);
            if (c < 0)
                l = m;
            else if (c > 0)
                h = m;
            else if (direction < 0)
                l = m;
            else
                h = m;
        }
    };
    const SingleNumberBound* const numberBound = compare.numberBound();
    if (numberBound != nullptr) {
        // The bound in the loop's own registers, the comparer's road for a
        // key it does not answer.
        const SingleNumberBound number = *numberBound;
        narrow([&](int m) __attribute__((always_inline)) {
            const int offset = m < this->n ? k(m).keyOffset : -1;
            int c;
            if (static_cast<unsigned>(offset) < static_cast<unsigned>(bodySize()) &&
                number.compareStored(this->data + offset, bodySize() - offset, c))
                return c;
            return compare(this, m);
        });
    } else {
        narrow([&](int m) __attribute__((always_inline)) { return compare(this, m); });
    }
    keyOfs = direction > 0 ? h : l;
    const DiskLoc next = k(h).prevChildBucket;
    if (next.isNull())
        return false;
    bestParent = std::make_pair(thisLoc, keyOfs);
    thisLoc = next;
    return true;
}

template <class V>
void BtreeBucket<V>::descendToBound(DiskLoc& locInOut, int& keyOfs, const BSONObj& keyBegin, int keyBeginLen,
                                    bool afterKey, std::span<const BSONElement* const> keyEnd,
                                    std::span<const bool> keyEndInclusive, const Ordering& ordering,
                                    int direction, std::pair<DiskLoc, int>& bestParent, const char* encodedBound) {
    BoundComparer compare(keyBegin, keyBeginLen, afterKey, keyEnd, keyEndInclusive, ordering, direction,
                          encodedBound);
    descendToBound(locInOut, keyOfs, compare, direction, bestParent);
}

template <class V>
void BtreeBucket<V>::descendToBound(DiskLoc& locInOut, int& keyOfs, BoundComparer& compare, int direction,
                                    std::pair<DiskLoc, int>& bestParent) {
    // The bucket of each step, read once: the first is the one tested here.
    const BtreeBucket* b = linkedBucket<BtreeBucket>(locInOut);
    if (b->n == 0) {
        locInOut = DiskLoc();
        return;
    }
    BucketWalkGuard<V::BucketSize> descent("child");
    for (bool first = true;; first = false) {
        descent.count(locInOut);
        if (!first)
            b = linkedBucket<BtreeBucket>(locInOut);
        const int h = b->n - 1;
        const int z = direction > 0 ? 0 : h;
        // The earlier position of the first two entries in scan order.
        const int firstPair = direction > 0 ? 0 : h - 1;
        // The search trusts the bucket's order where the first or the last
        // key in scan order decides it alone, and would pass over every
        // entry of the bucket for one damaged key there: the pair of
        // entries at that end must be in order.
        if (compare(b, z) * direction >= 0) {
            // The first key in scan order already reaches the bound.
            if (h > 0)
                requireEntriesInOrder(*b, locInOut, firstPair, firstPair + 1, compare.ordering(), direction);
            keyOfs = z;
            const DiskLoc next = direction > 0 ? DiskLoc(b->k(0).prevChildBucket) : DiskLoc(b->nextChild);
            if (next.isNull())
                return;
            bestParent = std::make_pair(locInOut, keyOfs);
            locInOut = next;
            continue;
        }
        if (compare(b, h - z) * direction < 0) {
            // Even the last key in scan order lies before the bound.
            if (h > 0)
                requireEntriesInOrder(*b, locInOut, h - 1 - firstPair, h - firstPair, compare.ordering(), direction);
            const DiskLoc next = direction > 0 ? DiskLoc(b->nextChild) : DiskLoc(b->k(0).prevChildBucket);
            if (next.isNull()) {
                locInOut = bestParent.first;
                keyOfs = bestParent.second;
                return;
            }
            locInOut = next;
            continue;
        }
        if (!b->boundSearchInBucket(0, h, compare, direction, locInOut, keyOfs, bestParent))
            return;
    }
}

template <class V>
void BtreeBucket<V>::advanceToBound(DiskLoc& thisLoc, int& keyOfs, const BSONObj& keyBegin, int keyBeginLen,
                                    bool afterKey, std::span<const BSONElement* const> keyEnd,
                                    std::span<const bool> keyEndInclusive, const Ordering& ordering,
                                    int direction, const char* encodedBound) const {
    BoundComparer compare(keyBegin, keyBeginLen, afterKey, keyEnd, keyEndInclusive, ordering, direction,
                          encodedBound);
    auto reachesBound = [&](const BtreeBucket* b, int pos) {
        const int c = compare(b, pos);
        return direction > 0 ? c >= 0 : c <= 0;
    };
    int l, h;
    bool stay;
    if (direction > 0) {
        l = keyOfs;
        h = this->n - 1;
        stay = reachesBound(this, h);
    } else {
        l = 0;
        h = keyOfs;
        stay = reachesBound(this, 0);
    }
    std::pair<DiskLoc, int> bestParent(DiskLoc(), 0);
    if (stay) {
        // A bound most often lies just past the key the scan stands on (a
        // distinct scan over unique values jumps to the next key): the
        // neighbour in scan order is tried before the bucket is halved.
        if (l + 1 < h) {
            if (direction > 0 && reachesBound(this, l + 1))
                h = l + 1;
            else if (direction < 0 && reachesBound(this, h - 1))
                l = h - 1;
        }
        if (!boundSearchInBucket(l, h, compare, direction, thisLoc, keyOfs, bestParent))
            return;
    } else {
        // The scan stands on a key it reached in order, so the bucket's last
        // key in scan order, which lies before the bound, lies past it: a
        // damaged one that does not would send the skip out of the bucket,
        // past every entry it holds between the two.
        if (l < h)
            requireEntriesInOrder(*this, thisLoc, l, h, compare.ordering(), direction);
        BucketWalkGuard<V::BucketSize> climb("parent");
        for (const BtreeBucket* b = bucketAt(thisLoc); !b->parent.isNull();) {
            thisLoc = b->parent;
            climb.count(thisLoc);
            b = linkedBucket<BtreeBucket>(thisLoc);
            if (reachesBound(b, direction > 0 ? b->n - 1 : 0))
                break;
        }
    }
    descendToBound(thisLoc, keyOfs, compare, direction, bestParent);
}

template <class V>
DiskLoc BtreeBucket<V>::rootOf(const DiskLoc& thisLoc) const {
    DiskLoc loc = thisLoc;
    BucketWalkGuard<V::BucketSize> climb("parent");
    while (true) {
        climb.count(loc);
        const BtreeBucket* b = bucketAt(loc);
        if (b->isHead())
            return loc;
        loc = b->parent;
    }
}

template <class V>
void BtreeBucket<V>::lastKeyInSubtree(const DiskLoc& thisLoc, DiskLoc& loc, int& pos) const {
    DiskLoc cur = thisLoc;
    BucketWalkGuard<V::BucketSize> descent("child");
    while (true) {
        descent.count(cur);
        const BtreeBucket* b = linkedBucket<BtreeBucket>(cur);
        if (b->nextChild.isNull()) {
            verify(b->n > 0);
            loc = cur;
            pos = b->n - 1;
            return;
        }
        cur = b->nextChild;
    }
}

template <class V>
long long BtreeBucket<V>::validateSubtree(const DiskLoc& thisLoc, const BSONObj& orderObj, long long* unusedCount,
                                          bool strict, unsigned depth) const {
    killCurrentOp.checkForInterrupt();
    // The bucket was reached by a link read from a file that may be
    // damaged: its whole record must lie in its data file and its counters
    // inside the bucket before any slot is read. (The keys themselves are
    // not decoded here, so their stored order is not compared.)
    (void)orderObj;
    const ExtentManager& extents = currentExtentManager();
    if (depth == 0)
        validatedBucketCount = 0;
    const auto damaged = [&](const std::string& problem) {
        uassertFailed(ErrorCode::InvalidLength,
                      "bad B-tree bucket " + extents.locationInFile(thisLoc) + ": " + problem);
    };
    const StatusWith<const char*> stored = extents.checkedBytesAt(thisLoc, Record::HeaderSize + V::BucketSize);
    if (!stored.isOK())
        damaged(stored.getStatus().reason());
    if (depth > kMaxValidatedTreeDepth)
        damaged("the tree is deeper than " + std::to_string(kMaxValidatedTreeDepth) + " levels");
    if (++validatedBucketCount > extents.fileSize() / V::BucketSize + 1)
        damaged("the child links visit more buckets than the data files hold");
    const int keyCount = this->n;
    const int emptyBytes = this->emptySize;
    const int topBytes = this->topSize;
    if (keyCount < 0 || keyCount > bodySize() / slotSize())
        damaged("its key count " + std::to_string(keyCount) + " does not fit the bucket");
    if (emptyBytes < 0 || emptyBytes > bodySize() || topBytes < 0 || topBytes > bodySize())
        damaged("its free space counters do not fit the bucket");
    if (dumpMode) {
        log() << thisLoc.toString() << ' ';
        logBucket(depth);
    }

    long long count = 0;
    auto validateChild = [&](const DiskLoc& child) {
        if (child.isNull())
            return;
        const BtreeBucket* b = bucketAt(child);
        if (strict)
            verify(b->parent == thisLoc);
        else
            wassert(b->parent == thisLoc);
        count += b->validateSubtree(child, orderObj, unusedCount, strict, depth + 1);
    };
    for (int i = 0; i < this->n; ++i) {
        if (isUsed(i))
            ++count;
        else if (unusedCount)
            ++*unusedCount;
        validateChild(k(i).prevChildBucket);
    }
    validateChild(this->nextChild);
    return count;
}

template <class V>
long long BtreeBucket<V>::dumpSubtree(const DiskLoc& thisLoc, const BSONObj& orderObj) const {
    struct DumpModeScope {
        DumpModeScope() {
            dumpMode = true;
        }
        ~DumpModeScope() {
            dumpMode = false;
        }
    } scope;
    return validateSubtree(thisLoc, orderObj, nullptr, false, 0);
}

template <class V>
void BtreeBucket<V>::shapeText(std::ostream& stream, int level) const {
    stream << std::string(level, ' ') << "*[" << this->n << "]\n";
    for (int i = 0; i <= this->n; ++i) {
        const DiskLoc child = childForPos(i);
        if (!child.isNull())
            bucketAt(child)->shapeText(stream, level + 1);
    }
}

#define TELVO_BTREE_MOVES_MEMBERS(V)                                                                         \
    template DiskLoc BtreeBucket<V>::advance(const DiskLoc&, int&, int, const char*) const;                  \
    template int BtreeBucket<V>::compareToBound(const BSONObj&, const BSONObj&, int, bool,                   \
        std::span<const BSONElement* const>, std::span<const bool>, const Ordering&, int);             \
    template void BtreeBucket<V>::descendToBound(DiskLoc&, int&, const BSONObj&, int, bool,                  \
        std::span<const BSONElement* const>, std::span<const bool>, const Ordering&, int,              \
        std::pair<DiskLoc, int>&, const char*);                                                              \
    template void BtreeBucket<V>::advanceToBound(DiskLoc&, int&, const BSONObj&, int, bool,                  \
        std::span<const BSONElement* const>, std::span<const bool>, const Ordering&, int, const char*) const; \
    template DiskLoc BtreeBucket<V>::rootOf(const DiskLoc&) const;                                           \
    template void BtreeBucket<V>::lastKeyInSubtree(const DiskLoc&, DiskLoc&, int&) const;                    \
    template long long BtreeBucket<V>::validateSubtree(const DiskLoc&, const BSONObj&, long long*, bool,     \
        unsigned) const;                                                                                     \
    template long long BtreeBucket<V>::dumpSubtree(const DiskLoc&, const BSONObj&) const;                    \
    template void BtreeBucket<V>::shapeText(std::ostream&, int) const;
TELVO_BTREE_INSTANTIATE_FOR_BOTH_LAYOUTS(TELVO_BTREE_MOVES_MEMBERS)
#undef TELVO_BTREE_MOVES_MEMBERS

}  // namespace telvo
