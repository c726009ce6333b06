// CollectionInfoCache: what the query and update machinery derives from a
// collection and can rebuild at any time: the set of field paths in the
// index key patterns (may an update touch an index?) and the query area's
// state of the collection, its plan cache and index filters. The catalog
// resets it whenever the collection's indexes or storage change wholesale;
// writes only notify the query state.
//
// Owned by its Collection. No lock of its own: reset runs under the write
// lock covering the collection (asserted), reads under the caller's lock;
// the query state guards its own contents.
#pragma once

#include <memory>

#include "telvo/db/catalog/collection_query_state.h"
#include "telvo/db/indexed_path_set.h"

namespace telvo {

class Collection;

class CollectionInfoCache {
public:
    explicit CollectionInfoCache(Collection* collection);

    CollectionInfoCache(const CollectionInfoCache&) = delete;
    CollectionInfoCache& operator=(const CollectionInfoCache&) = delete;

    // Forgets everything derived; message assertion 16105 without the write
    // lock covering the collection.
    void reset();

    // The indexed paths of every index, ready or being built, computed on
    // first use after construction or a reset.
    const IndexedPathSet& indexKeys();

    // A document of the collection was inserted, updated or deleted.
    void notifyOfWriteOp();

    // Empties the plan cache only.
    void clearQueryCache();

    // The query area's state of the collection (see CollectionQueryState);
    // null when the process registered none.
    CollectionQueryState* queryState() const {
        return _queryState.get();
    }

private:
    void computeIndexKeys();

    Collection* const _collection;
    bool _keysComputed = false;
    IndexedPathSet _indexedPaths;
    const std::unique_ptr<CollectionQueryState> _queryState;
};

}  // namespace telvo
