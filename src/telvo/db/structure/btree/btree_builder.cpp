/*
 * Turns a sorted run of keys into a finished tree in two phases. addSortedKey fills the leaf under
 * _current and chains a new one when it is full; commit then has buildLevels walk each chain from
 * its leftmost bucket, making the level above, until a level has a single bucket. The head is set
 * last, so an interrupted build never installs a partial tree. Bucket pointers last only until the
 * next journal commit, so locations are kept beside them and the pointers are taken again.
 */
#include "telvo/db/structure/btree/btree_builder.h"

#include <string>
#include <type_traits>

#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Version-0 keys view their object, so the builder keeps a shared copy that
// outlives the caller's; version-1 keys copy the bytes they encode.
template <class V>
BSONObj keySource(const BSONObj& key) {
    if constexpr (std::is_same_v<V, BtreeData_V0>)
        return key.getOwned();
    else
        return key;
}

}  // namespace

template <class V>
BtreeBuilder<V>::BtreeBuilder(bool dupsAllowed, IndexCatalogEntry* btreeState)
    : _dupsAllowed(dupsAllowed), _btreeState(btreeState) {
    // _firstBucket stays at the leftmost leaf, where commit starts. With no keys added, this empty
    // bucket becomes the root.
    _firstBucket = _currentBucket = Bucket::allocateBucket(_btreeState);
    _current = Bucket::bucketForWrite(_currentBucket);
}

template <class V>
Status BtreeBuilder<V>::addSortedKey(const BSONObj& keyObject, const DiskLoc& recordLoc) {
    KeyOwned key(keySource<V>(keyObject));
    // Checked before anything changes, so a refused key is neither counted nor remembered as the
    // last key.
    if (key.dataSize() > Bucket::getKeyMax()) {
        const std::string text = "Btree::insert: key too large to index, failing " +
            _btreeState->descriptor()->indexNamespace() + " " + std::to_string(key.dataSize()) + " " +
            key.toString();
        log() << text;
        return Status(ErrorCode::InvalidLength, text, 17282);
    }

    const Ordering& ordering = _btreeState->ordering();
    if (!_dupsAllowed && _keyCount > 0) {
        // After a last key of 5, a 4 gives a positive order and fails with 10288, while another 5
        // gives zero and fails with 11000. Both throw before the append, so the builder can go on
        // with a later key.
        const int order = _lastKey->woCompare(key, ordering);
        massert(10288, "bad key order in BtreeBuilder - server internal error", order <= 0);
        uassert(11000, Bucket::duplicateKeyMessage(_btreeState->descriptor(), *_lastKey), order < 0);
    }

    // The retry needs no check: even the largest key with its slot, 1024 + 16 bytes in version 1,
    // fits easily in an empty body of 8154.
    if (!_current->tryAppendKey(recordLoc, key, ordering, DiskLoc())) {
        startNewLeaf();
        _current->appendKey(recordLoc, key, ordering, DiskLoc());
    }
    _lastKey = std::make_unique<KeyOwned>(key);
    ++_keyCount;
    commitIfNeededAndRefresh();
    return Status::OK();
}

template <class V>
void BtreeBuilder<V>::startNewLeaf() {
    const DiskLoc next = Bucket::allocateBucket(_btreeState);
    _current->parent = next;  // the link to the next bucket of the level
    _currentBucket = next;
    _current = Bucket::bucketForWrite(_currentBucket);
}

template <class V>
void BtreeBuilder<V>::refreshAfterCommit() {
    _current = Bucket::bucketForWrite(_currentBucket);
}

template <class V>
void BtreeBuilder<V>::commitIfNeededAndRefresh() {
    if (getDur().commitIfNeeded())
        refreshAfterCommit();
}

template <class V>
void BtreeBuilder<V>::buildLevels(DiskLoc loc, bool mayInterrupt) {
    const Ordering& ordering = _btreeState->ordering();
    int levels = 1;
    // A parent link on the first bucket means the level has a second one. The root's stays null,
    // which ends the loop.
    while (!DiskLoc(Bucket::bucketAt(loc)->parent).isNull()) {
        ++levels;
        DiskLoc upLoc = Bucket::allocateBucket(_btreeState);
        const DiskLoc upStart = upLoc;
        Bucket* up = Bucket::bucketForWrite(upLoc);

        DiskLoc xLoc = loc;
        while (!xLoc.isNull()) {
            killCurrentOp.checkForInterrupt(!mayInterrupt);
            // No bucket is half moved at this point. up is taken again after a commit, and x is
            // taken only afterwards.
            if (getDur().commitIfNeeded()) {
                refreshAfterCommit();
                up = Bucket::bucketForWrite(upLoc);
            }

            Bucket* x = Bucket::bucketForWrite(xLoc);
            auto [recordLoc, key] = x->popBack();
            const bool keepX = x->nKeys() != 0;
            // The keys left in x sort before the popped one, so x becomes its left child. An
            // emptied x is dropped, and the child it still holds is carried up in its place.
            const DiskLoc carriedChild = keepX ? xLoc : DiskLoc(x->nextChild);

            if (!up->tryAppendKey(recordLoc, key, ordering, carriedChild)) {
                const DiskLoc next = Bucket::allocateBucket(_btreeState);
                up->parent = next;
                upLoc = next;
                up = Bucket::bucketForWrite(upLoc);
                up->appendKey(recordLoc, key, ordering, carriedChild);
            }

            // Read before the branches below, which overwrite the link or free the bucket holding
            // it.
            const DiskLoc nextX = x->parent;
            if (keepX) {
                // upLoc already names the new bucket if the key did not fit in the old one, so x
                // points to where its key really went.
                x->parent = upLoc;
            } else {
                // The child still names x as its parent and must be redirected before x is freed;
                // for a leaf the child is null.
                Bucket::setChildParent(x->nextChild, upLoc);
                x->freeBucket(_btreeState, xLoc);
            }
            xLoc = nextX;
        }

        loc = upStart;
        commitIfNeededAndRefresh();
    }

    _btreeState->setHead(loc);
    if (levels > 1) {
        LOG(2) << "btree levels: " << levels;
    }
}

template <class V>
void BtreeBuilder<V>::commit(bool mayInterrupt) {
    buildLevels(_firstBucket, mayInterrupt);
    _committed = true;
}

// The header declares these two extern, so other code links to the copies made here; a further
// layout needs a line in both places.
template class BtreeBuilder<BtreeData_V0>;
template class BtreeBuilder<BtreeData_V1>;

}  // namespace telvo
