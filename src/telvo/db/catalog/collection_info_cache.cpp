/*
 * Keeps a collection's indexed paths, built lazily behind a flag, and forwards write notices and
 * plan cache clearing to an optional query state.
 */
#include "telvo/db/catalog/collection_info_cache.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"

namespace telvo {

CollectionInfoCache::CollectionInfoCache(Collection* collection)
    : _collection(collection),
      _queryState(makeCollectionQueryState(collection->ns())) {}

void CollectionInfoCache::reset() {
    Lock::assertWriteLocked(_collection->ns());
    LOG(1) << _collection->ns() << ": clearing plan cache - collection info cache reset";
    clearQueryCache();
    // Only the flag is lowered; the old paths stay in the set until the next call of indexKeys
    // rebuilds it.
    _keysComputed = false;
}

const IndexedPathSet& CollectionInfoCache::indexKeys() {
    if (!_keysComputed)
        computeIndexKeys();
    return _indexedPaths;
}

void CollectionInfoCache::computeIndexKeys() {
    // Old paths are still here after a reset and would otherwise mix with the new ones.
    _indexedPaths.clear();
    const NamespaceDetails* details = _collection->details();
    const int total = details->getTotalIndexCount();
    for (int i = 0; i < total; ++i) {
        // Only field names count: the pattern {"a.b": 1, c: -1} adds the paths a.b and c.
        BSONObjIterator fields(details->idx(i).keyPattern());
        while (fields.hasMore())
            _indexedPaths.insertPath(fields.next().fieldNameSlice());
    }
    _keysComputed = true;
}

void CollectionInfoCache::notifyOfWriteOp() {
    if (_queryState)
        _queryState->noteWriteOperation();
}

void CollectionInfoCache::clearQueryCache() {
    if (_queryState)
        _queryState->clear();
}

}  // namespace telvo
