// BtreeBuilder: builds an index's B-tree bottom-up from keys that arrive
// already sorted under the index's ordering. Keys are appended to a chain of
// leaf buckets, each filled before the next is started; commit then builds
// each upper level by moving the last key of every bucket up, until one root
// remains, and installs it as the index's head. No bucket is ever split.
//
// While a level is being built, each bucket's parent field links to the next
// bucket of the same level; every bucket gets its real parent when the level
// above it is built.
//
// One builder per build, owned by the caller, used by one thread that holds
// the database write lock throughout. Buckets of a builder abandoned before
// commit are not reclaimed. Instantiated for both bucket layouts.
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/foundation/status.h"

namespace telvo {

class IndexCatalogEntry;

template <class V>
class BtreeBuilder {
public:
    // Allocates the first leaf. Without duplicates allowed, keys must arrive
    // strictly ascending.
    BtreeBuilder(bool dupsAllowed, IndexCatalogEntry* btreeState);

    BtreeBuilder(const BtreeBuilder&) = delete;
    BtreeBuilder& operator=(const BtreeBuilder&) = delete;

    // Appends one key with its record. A key above the layout's largest size
    // is logged and skipped, and the answer is its refusal, with the code
    // 17282 and the text of the failure: the caller decides whether that
    // fails the build. Without duplicates allowed: 10288 for a key below the
    // previous one, 11000 with the duplicate-key text for an equal one.
    Status addSortedKey(const BSONObj& key, const DiskLoc& recordLoc);

    // Builds the upper levels and stores the root as the index's head. With
    // mayInterrupt false the interruption checks heed the write lock.
    void commit(bool mayInterrupt);

    // The keys appended so far (skipped ones not counted).
    unsigned long long keyCount() const {
        return _keyCount;
    }

private:
    using Bucket = BtreeBucket<V>;
    using KeyOwned = typename V::KeyOwned;

    void startNewLeaf();
    void buildLevels(DiskLoc loc, bool mayInterrupt);
    // Lets the journal commit if one is due; a commit may remap the data
    // files, so the writable pointer of the current leaf is taken again.
    void commitIfNeededAndRefresh();
    void refreshAfterCommit();

    const bool _dupsAllowed;
    IndexCatalogEntry* const _btreeState;
    unsigned long long _keyCount = 0;
    std::unique_ptr<KeyOwned> _lastKey;
    DiskLoc _firstBucket;
    DiskLoc _currentBucket;
    Bucket* _current = nullptr;
    bool _committed = false;
};

extern template class BtreeBuilder<BtreeData_V0>;
extern template class BtreeBuilder<BtreeData_V1>;

}  // namespace telvo
