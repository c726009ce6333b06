// Removing index entries and keeping buckets filled: removal in place,
// replacement of internal entries by their in-order neighbour, rebalancing
// and merging with siblings, and the collapse of an emptied root.
#include "telvo/db/structure/btree/btree.h"

#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/structure/btree/bucket_free_notifier.h"
#include "telvo/db/structure/btree/bucket_walk_guard.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Takes one entry out of the tree and then repairs the tree upwards from the bucket that lost it.
// An entry with no left child is cut out where it lies, while one with children swaps in a
// neighbour from a lower bucket, so that the loss moves down to that bucket. A bucket left
// underfull pairs with a sibling through their parent: the two share their keys out again when
// they cannot fit together, and otherwise merge, which costs the parent a key and may repeat the
// step one level up. Parent links and child links must agree throughout, because a bucket finds
// its place by searching its parent for its own location.
[[noreturn]] void failDeleteCheck(const char* words, unsigned line) {
    verifyFailed(words, TELVO_SOURCE_FILE, line);
}

// The caller names of deleteInternalKey's advance, as failure logs carry them.
const char* deleteInternalKeyCaller(const BtreeData_V0*) {
    return "telvo::BtreeBucket<class telvo::BtreeData_V0>::deleteInternalKey";
}
// The pointer's type alone picks the overload: deleteInternalKey passes a null pointer as a tag,
// and neither overload reads it.
const char* deleteInternalKeyCaller(const BtreeData_V1*) {
    return "telvo::BtreeBucket<class telvo::BtreeData_V1>::deleteInternalKey";
}

}  // namespace

// The lookup matches key and record location together, so an equal key that points at another
// record is left alone and gives false. The position found holds for the deletion that follows
// directly; any change to the tree in between could move the entry.
template <class V>
bool BtreeBucket<V>::removeKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, const BSONObj& key,
                               const DiskLoc& recordLoc) const {
    const KeyOwned owned(key);
    int pos;
    bool found;
    const DiskLoc loc = locateKey(btreeState, thisLoc, owned, pos, found, recordLoc, 1);
    if (!found)
        return false;
    bucketForWrite(loc)->deleteKeyAt(btreeState, loc, pos);
    return true;
}

// Chooses the way of removal by the children around position p. The bucket itself may have been
// merged away or freed by the time this returns, so a caller must not go on using it or positions
// in it.
template <class V>
void BtreeBucket<V>::deleteKeyAt(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int p) {
    verify(this->n > 0);
    const DiskLoc left = childForPos(p);
    // The last key needs both sides checked. Cutting it out beside a live nextChild would leave a
    // bucket with a child but no key, so such a key goes through deleteInternalKey even when it
    // has no left child.
    if (this->n == 1) {
        if (left.isNull() && this->nextChild.isNull()) {
            removeSlot(p, false);
            // An empty root stays; any other empty bucket goes unless a
            // sibling took it over.
            if (!isHead() && !rebalanceIfUnderfull(btreeState, thisLoc))
                removeBucket(btreeState, thisLoc);
        } else {
            deleteInternalKey(btreeState, thisLoc, p);
        }
        return;
    }
    // With other keys left, a null left child is enough for a direct cut. Whatever lies to the
    // right of the key stays reachable: in {a, b} with nextChild C, removing b leaves {a} with
    // nextChild C.
    if (left.isNull()) {
        removeSlot(p, false);
        rebalanceIfUnderfull(btreeState, thisLoc);
    } else {
        deleteInternalKey(btreeState, thisLoc, p);
    }
}

// Fills the gap with the in-order predecessor when there is a left child, else with the successor.
// For root {5} without a left child over a right leaf {6, 7}, the successor 6 moves up and the
// leaf keeps {7}.
template <class V>
void BtreeBucket<V>::deleteInternalKey(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int keypos) {
    const DiskLoc lchild = childForPos(keypos);
    const DiskLoc rchild = childForPos(keypos + 1);
    verify(!lchild.isNull() || !rchild.isNull());
    const int direction = lchild.isNull() ? 1 : -1;
    int ofs = keypos;
    const DiskLoc advLoc = advance(thisLoc, ofs, direction, deleteInternalKeyCaller(static_cast<const V*>(nullptr)));
    const BtreeBucket* neighbour = bucketAt(advLoc);
    // The neighbour can be moved only if it has no child on either side, since its own removal
    // would otherwise orphan a subtree or need yet another replacement.
    if (!neighbour->childForPos(ofs).isNull() || !neighbour->childForPos(ofs + 1).isNull()) {
        // The neighbour cannot leave its bucket: keep this entry as a
        // placeholder that lookups skip.
        markKeyUnused(keypos);
        return;
    }
    // The neighbour's key is read in place; the replacement does not touch
    // its bucket. It is copied by its size, bounded first within its body.
    neighbour->keySizeAt(ofs);
    const KeyNode node = neighbour->keyNode(ofs);
    replaceSeparator(btreeState, thisLoc, keypos, node.recordLoc, node.key, childForPos(keypos),
                     childForPos(keypos + 1));
    // Comes last: the replacement had to be copied from this entry first, and the deletion may
    // rebalance upwards and change or free this very bucket. The entry has no children, so
    // deleteKeyAt cuts it out directly and does not come back here.
    bucketForWrite(advLoc)->deleteKeyAt(btreeState, advLoc, ofs);
}

// Swaps the key at keypos while the children on both sides stay in place, as a removal followed by
// an insertion. With children A, x, B and new key y: A is nulled, x goes and B slides to keypos, A
// is put back there, and insertAt receives y with A and B to stand around it.
template <class V>
void BtreeBucket<V>::replaceSeparator(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int keypos,
                                      const DiskLoc& recordLoc, const Key& key, const DiskLoc& lchildArg,
                                      const DiskLoc& rchildArg) {
    // Copies: callers may pass this bucket's own child fields, which change
    // below.
    const DiskLoc lchild = lchildArg;
    const DiskLoc rchild = rchildArg;
    childForPos(keypos).Null();
    removeSlot(keypos, true);
    // Removing the slot moves the old right child down to keypos. Anything else there means that
    // rchild was not the child next to this key.
    if (childForPos(keypos) != rchild)
        failDeleteCheck("this->childForPos( keypos ) == rchild", __LINE__);
    childForPos(keypos) = lchild;
    insertAt(btreeState, thisLoc, keypos, recordLoc, key, lchild, rchild);
}

// Returns true once a merge or redistribution has taken place, and false if the bucket was left as
// it was. deleteKeyAt relies on this for an emptied bucket: on true it may already be freed or
// refilled and must not be removed again.
template <class V>
bool BtreeBucket<V>::rebalanceIfUnderfull(IndexCatalogEntry* btreeState, const DiskLoc& thisLocArg) {
    // A merge takes a key from the parent, which may leave the parent
    // underfull in turn: the climb goes on up the parent links, read from a
    // data file that may be damaged, as a loop rather than a recursion so
    // that its depth costs no stack, and it is bounded like every walk
    // along them.
    DiskLoc thisLoc = thisLocArg;
    const BtreeBucket* b = this;
    BucketWalkGuard<V::BucketSize> climb("parent");
    for (bool merged = false;; merged = true) {
        // The root has no siblings to pair with, so it may hold any amount.
        if (b->isHead() || b->packedSize(0) >= lowWater())
            return merged;
        const DiskLoc parentLoc = b->parent;
        climb.count(parentLoc);
        const BtreeBucket* p = linkedBucket<BtreeBucket>(parentLoc);
        const int i = b->slotInParent(thisLoc);
        // Child positions run from 0 to n, where n stands for nextChild, so i + 1 is a valid
        // position just when i < n. A sibling can be missing because removeBucket leaves a null
        // link in the parent.
        const bool mayRight = i < p->n && !p->childForPos(i + 1).isNull();
        const bool mayLeft = i > 0 && !p->childForPos(i - 1).isNull();
        // Siblings are merged only when they fit into one bucket, which is
        // exactly when redistribution is refused.
        if (mayRight && p->tryRedistribute(btreeState, parentLoc, i))
            return true;
        if (mayLeft && p->tryRedistribute(btreeState, parentLoc, i - 1))
            return true;
        if (!mayRight && !mayLeft)
            return merged;
        // The index names the left bucket of the pair: with n = 3 and i = 3 there is no right
        // sibling, so children 2 and 3 merge at index 2. The refused redistribution has shown that
        // the chosen pair fits. A false result means the parent has been replaced by its child and
        // freed, so the climb ends.
        if (!bucketForWrite(parentLoc)->mergeChildren(btreeState, parentLoc, mayRight ? i : i - 1))
            return true;
        // The parent lost a key but still has at least one, so it is the next to be checked. The
        // bucket just handled may have been the right one of the pair, and thus freed, so it is
        // not read again.
        thisLoc = parentLoc;
        b = p;
    }
}

// Both children must exist. childrenFitInOne answers false for a null child too, which here would
// lead on to a redistribution; rebalanceIfUnderfull checks the siblings beforehand.
template <class V>
bool BtreeBucket<V>::tryRedistribute(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex) const {
    if (childrenFitInOne(thisLoc, leftIndex))
        return false;
    bucketForWrite(thisLoc)->redistributeChildren(btreeState, thisLoc, leftIndex);
    return true;
}

template <class V>
bool BtreeBucket<V>::childrenFitInOne(const DiskLoc& thisLoc, int leftIndex) const {
    (void)thisLoc;
    verify(leftIndex >= 0 && leftIndex < this->n);
    const DiskLoc leftLoc = childForPos(leftIndex);
    const DiskLoc rightLoc = childForPos(leftIndex + 1);
    if (leftLoc.isNull() || rightLoc.isNull())
        return false;
    // A merged bucket needs one header, both bodies, and the parent's separator with its slot,
    // because the separator comes down between the two halves.
    const int merged = headerSize() + bucketAt(leftLoc)->packedSize(0) + bucketAt(rightLoc)->packedSize(0) +
        keySizeAt(leftIndex) + slotSize();
    return merged <= V::BucketSize;
}

template <class V>
std::pair<BtreeBucket<V>*, BtreeBucket<V>*> BtreeBucket<V>::packedChildren(const Ordering& ordering,
                                                                          int leftIndex) const {
    BtreeBucket* l = bucketForWrite(childForPos(leftIndex));
    BtreeBucket* r = bucketForWrite(childForPos(leftIndex + 1));
    // compactInPlace takes a position by reference, but no position has to be followed here, so
    // the results are dropped. Packing comes before the size sums and appends that the callers
    // make.
    int leftRef = 0, rightRef = 0;
    l->compactInPlace(ordering, leftRef);
    r->compactInPlace(ordering, rightRef);
    return {l, r};
}

// Joins left keys, separator and right keys in the left bucket: {1, 2}, 5 and {6, 7} become {1, 2,
// 5, 6, 7}. The caller must know that they fit. Returns false if this bucket lost its last key and
// was collapsed, after which it must not be used.
template <class V>
bool BtreeBucket<V>::mergeChildren(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex) {
    const Ordering& ordering = btreeState->ordering();
    const DiskLoc leftLoc = childForPos(leftIndex);
    const DiskLoc rightLoc = childForPos(leftIndex + 1);
    // The right child's keys are copied by their size. Packing walks each
    // key within its body, but a bucket marked packed is not packed again:
    // its keys are bounded here, before anything is written.
    if (const BtreeBucket* right = bucketAt(rightLoc); right->isPacked()) {
        for (int i = 0; i < right->n; ++i)
            right->keySizeAt(i);
    }
    const auto [l, r] = packedChildren(ordering, leftIndex);

    const int oldN = l->n;
    {
        // The separator takes the left bucket's old nextChild as its left child, since that
        // subtree lies between the old last key and the separator. It must be appended before
        // nextChild is overwritten with the right bucket's.
        const KeyNode separator = keyNode(leftIndex);
        l->appendKey(separator.recordLoc, separator.key, ordering, l->nextChild);
    }
    for (int i = 0; i < r->n; ++i) {
        const KeyNode node = r->keyNode(i);
        l->appendKey(node.recordLoc, node.key, ordering, node.prevChildBucket);
    }
    l->nextChild = r->nextChild;
    l->adoptChildren(leftLoc, oldN, -1);
    // Must run while the parent still names the right bucket, because removeBucket searches for
    // that link. Its children have already been adopted by the left bucket.
    r->removeBucket(btreeState, rightLoc);

    // Removing the slot shifts the next position down, so the merged bucket is hung there first.
    // For keys {40, 80} over A, B, C with A and B merged, position 1 gets A, position 0 is nulled,
    // and dropping 40 leaves {80} over A, C.
    childForPos(leftIndex + 1) = leftLoc;
    childForPos(leftIndex).Null();
    removeSlot(leftIndex, true);
    if (this->n > 0)
        return true;
    collapseIntoChild(btreeState, thisLoc);
    return false;
}

template <class V>
void BtreeBucket<V>::redistributeChildren(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex) {
    const DiskLoc lchild = childForPos(leftIndex);
    const DiskLoc rchild = childForPos(leftIndex + 1);
    const auto [l, r] = packedChildren(btreeState->ordering(), leftIndex);
    const int split = chooseSeparator(thisLoc, leftIndex);
    // A split at l->n would name the present separator again, leaving nothing to move; neither
    // shift handles that case.
    verify(split != l->n);
    if (split < l->n)
        shiftLeftToRight(btreeState, thisLoc, leftIndex, split, l, lchild, r, rchild);
    else
        shiftRightToLeft(btreeState, thisLoc, leftIndex, split, l, lchild, r, rchild);
}

// Adds up sizes from the right end until they pass half of the total; the key that passes it
// becomes the new separator. Say each key with its slot takes 10 bytes, with 10 keys on the left
// and 2 on the right: the total is 130 and the limit 65. The right keys and separator make 30,
// left keys 9, 8 and 7 make 60, and key 6 reaches 70, so split is 6 and both sides end with 6
// keys.
template <class V>
int BtreeBucket<V>::chooseSeparator(const DiskLoc& thisLoc, int leftIndex) const {
    (void)thisLoc;
    const BtreeBucket* l = bucketAt(childForPos(leftIndex));
    const BtreeBucket* r = bucketAt(childForPos(leftIndex + 1));
    const int separatorSize = keySizeAt(leftIndex) + slotSize();
    const int rightSizeLimit =
        (l->topSize + l->n * slotSize() + separatorSize + r->topSize + r->n * slotSize()) / 2;
    if (!(rightSizeLimit < bodySize()))
        failDeleteCheck("rightSizeLimit < BtreeBucket<V>::bodySize()", __LINE__);

    // Positions run through l's keys, the separator (l->n), then r's keys.
    int size = 0;
    int split = -1;
    for (int i = r->n - 1; i >= 0 && split == -1; --i) {
        size += r->keySizeAt(i) + slotSize();
        if (size > rightSizeLimit)
            split = l->n + 1 + i;
    }
    if (split == -1) {
        size += separatorSize;
        if (size > rightSizeLimit)
            split = l->n;
    }
    for (int i = l->n - 1; i >= 0 && split == -1; --i) {
        size += l->keySizeAt(i) + slotSize();
        if (size > rightSizeLimit)
            split = i;
    }
    // Keeps at least one key on each side: position 0 stays on the left, and the last position,
    // l->n + r->n, stays on the right.
    if (split < 1)
        split = 1;
    else if (split > l->n + r->n - 1)
        split = l->n + r->n - 1;
    return split;
}

template <class V>
void BtreeBucket<V>::shiftLeftToRight(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex,
                                      int split, BtreeBucket* l, const DiskLoc& lchild, BtreeBucket* r,
                                      const DiskLoc& rchild) {
    // Counts the left keys after split plus the old separator. With l->n = 10 and split = 6, add
    // is 4: keys 7, 8 and 9 fill slots 0 to 2 and the separator goes into slot 3.
    const int add = l->n - split;
    r->openSlotsAtFront(add);
    for (int i = split + 1, j = 0; i < l->n; ++i, ++j) {
        const KeyNode node = l->keyNode(i);
        r->storeKeyAt(j, node.recordLoc, node.key, node.prevChildBucket);
    }
    {
        const KeyNode separator = keyNode(leftIndex);
        r->storeKeyAt(add - 1, separator.recordLoc, separator.key, l->nextChild);
    }
    r->adoptChildren(rchild, 0, add - 1);
    {
        // Installed in the parent before l is truncated: the key is read in
        // place from l.
        const KeyNode kn = l->keyNode(split);
        // The key at split moves up, so its left child becomes the last child of the left bucket.
        // The old nextChild has been handed to the separator above and would be lost if this came
        // earlier.
        l->nextChild = kn.prevChildBucket;
        replaceSeparator(btreeState, thisLoc, leftIndex, kn.recordLoc, kn.key, lchild, rchild);
    }
    int zeroPos = 0;
    l->truncateKeys(split, btreeState->ordering(), zeroPos);
}

template <class V>
void BtreeBucket<V>::shiftRightToLeft(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc, int leftIndex,
                                      int split, BtreeBucket* l, const DiskLoc& lchild, BtreeBucket* r,
                                      const DiskLoc& rchild) {
    const Ordering& ordering = btreeState->ordering();
    const int lN = l->n;
    // The right child's keys from its front are copied by their size; the
    // choice of the separator walked only those from its back.
    for (int i = 0; i < split - lN - 1; ++i)
        r->keySizeAt(i);
    {
        const KeyNode separator = keyNode(leftIndex);
        l->appendKey(separator.recordLoc, separator.key, ordering, l->nextChild);
    }
    for (int i = 0; i < split - lN - 1; ++i) {
        const KeyNode node = r->keyNode(i);
        l->appendKey(node.recordLoc, node.key, ordering, node.prevChildBucket);
    }
    {
        // This key goes up to the parent and its left child closes the left bucket. With lN = 2
        // and split = 6, the separator and right keys 0 to 2 have been appended, key 3 goes up,
        // and the four front keys are then dropped from the right bucket.
        const KeyNode kn = r->keyNode(split - lN - 1);
        l->nextChild = kn.prevChildBucket;
        // Child lN was l's own nextChild and already names l.
        l->adoptChildren(lchild, lN + 1, l->n);
        replaceSeparator(btreeState, thisLoc, leftIndex, kn.recordLoc, kn.key, lchild, rchild);
    }
    int zeroPos = 0;
    r->dropFrontKeys(split - lN, ordering, zeroPos);
}

// Takes a bucket with no keys and one child out of the tree by linking that child to whatever
// pointed at the bucket: the index head for a root, else the parent's child slot. This is how the
// tree loses a level at the top.
template <class V>
void BtreeBucket<V>::collapseIntoChild(IndexCatalogEntry* btreeState, const DiskLoc& thisLocArg) {
    // A copy: after setHead a reference to the head would name the child.
    const DiskLoc thisLoc = thisLocArg;
    if (!(this->n == 0 && !this->nextChild.isNull()))
        failDeleteCheck("this->n == 0 && !this->nextChild.isNull()", __LINE__);
    const DiskLoc child = this->nextChild;
    if (this->parent.isNull()) {
        verify(btreeState->head() == thisLoc);
        btreeState->setHead(child);
    } else {
        // slotInParent runs before anything is written here, so a parent link that does not match
        // throws with this bucket still in place, its child still under nextChild.
        BtreeBucket* p = const_cast<BtreeBucket*>(bucketAt(this->parent));
        *getDur().writing(&p->childForPos(slotInParent(thisLoc))) = child;
    }
    setChildParent(child, this->parent);
    notifyBucketAboutToBeFreed(thisLoc);
    freeBucket(btreeState, thisLoc);
}

// Nulls the parent's link but leaves the parent's keys alone; mergeChildren then fills that
// position again, while deleteKeyAt leaves it null. Child buckets are not followed, so they must
// have been moved elsewhere before.
template <class V>
void BtreeBucket<V>::removeBucket(IndexCatalogEntry* btreeState, const DiskLoc& thisLoc) {
    notifyBucketAboutToBeFreed(thisLoc);
    verify(!isHead());
    BtreeBucket* p = const_cast<BtreeBucket*>(bucketAt(this->parent));
    getDur().writing(&p->childForPos(slotInParent(thisLoc)))->Null();
    freeBucket(btreeState, thisLoc);
}

// Returns a position for childForPos, from 0 to n, with n meaning nextChild. It searches by
// location rather than by key, so it also works for a bucket that has just been emptied.
template <class V>
int BtreeBucket<V>::slotInParent(const DiskLoc& thisLoc) const {
    verify(!this->parent.isNull());
    const BtreeBucket* p = linkedBucket<BtreeBucket>(this->parent);
    if (p->nextChild == thisLoc)
        return p->n;
    for (int i = 0; i < p->n; ++i) {
        if (p->k(i).prevChildBucket == thisLoc)
            return i;
    }
    log() << "ERROR: can't find ref to child bucket.\n";
    log() << "child: " << thisLoc.toString() << "\n";
    logBucket();
    log() << "Parent: " << this->parent.toString() << "\n";
    p->logBucket();
    // A parent link read from a damaged data file: the parent it names does
    // not hold this bucket.
    uassertFailed(ErrorCode::InvalidLength, "bad B-tree bucket link to " +
                                                currentExtentManager().locationInFile(this->parent) +
                                                ": the parent of bucket " + thisLoc.toString() +
                                                " holds no link back to it");
}

#define TELVO_BTREE_DELETE_MEMBERS(V)                                                                        \
    template bool BtreeBucket<V>::removeKey(IndexCatalogEntry*, const DiskLoc&, const BSONObj&,              \
        const DiskLoc&) const;                                                                               \
    template void BtreeBucket<V>::deleteKeyAt(IndexCatalogEntry*, const DiskLoc&, int);                      \
    template void BtreeBucket<V>::deleteInternalKey(IndexCatalogEntry*, const DiskLoc&, int);                \
    template void BtreeBucket<V>::replaceSeparator(IndexCatalogEntry*, const DiskLoc&, int, const DiskLoc&,  \
        const Key&, const DiskLoc&, const DiskLoc&);                                                         \
    template bool BtreeBucket<V>::rebalanceIfUnderfull(IndexCatalogEntry*, const DiskLoc&);                  \
    template bool BtreeBucket<V>::tryRedistribute(IndexCatalogEntry*, const DiskLoc&, int) const;            \
    template bool BtreeBucket<V>::childrenFitInOne(const DiskLoc&, int) const;                               \
    template std::pair<BtreeBucket<V>*, BtreeBucket<V>*> BtreeBucket<V>::packedChildren(const Ordering&,     \
        int) const;                                                                                          \
    template bool BtreeBucket<V>::mergeChildren(IndexCatalogEntry*, const DiskLoc&, int);                    \
    template void BtreeBucket<V>::redistributeChildren(IndexCatalogEntry*, const DiskLoc&, int);             \
    template int BtreeBucket<V>::chooseSeparator(const DiskLoc&, int) const;                                 \
    template void BtreeBucket<V>::shiftLeftToRight(IndexCatalogEntry*, const DiskLoc&, int, int,             \
        BtreeBucket*, const DiskLoc&, BtreeBucket*, const DiskLoc&);                                         \
    template void BtreeBucket<V>::shiftRightToLeft(IndexCatalogEntry*, const DiskLoc&, int, int,             \
        BtreeBucket*, const DiskLoc&, BtreeBucket*, const DiskLoc&);                                         \
    template void BtreeBucket<V>::collapseIntoChild(IndexCatalogEntry*, const DiskLoc&);                     \
    template void BtreeBucket<V>::removeBucket(IndexCatalogEntry*, const DiskLoc&);                          \
    template int BtreeBucket<V>::slotInParent(const DiskLoc&) const;
// The member bodies live in this source file, so other translation units can link to them just
// through these instantiations. A member added here for use elsewhere needs its own line in the
// list above.
TELVO_BTREE_INSTANTIATE_FOR_BOTH_LAYOUTS(TELVO_BTREE_DELETE_MEMBERS)
#undef TELVO_BTREE_DELETE_MEMBERS

}  // namespace telvo
