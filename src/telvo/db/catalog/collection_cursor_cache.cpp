#include "telvo/db/catalog/collection_cursor_cache.h"

#include "telvo/db/query/runner.h"
#include "telvo/util/assert_util.h"

namespace telvo {

CollectionCursorCache::CollectionCursorCache(StringData ns) : _ns(ns.toString()) {}

CollectionCursorCache::~CollectionCursorCache() {
    invalidateAll(true);
}

void CollectionCursorCache::invalidateAll(bool collectionGoingAway) {
    (void)collectionGoingAway;
    mutex::Guard lk(_mutex);
    for (Runner* runner : _nonCachedRunners) {
        runner->kill();
        invariant(runner->collection() == nullptr);
    }
    _nonCachedRunners.clear();
}

void CollectionCursorCache::invalidateDocument(const DiskLoc& loc, InvalidationType type) {
    mutex::Guard lk(_mutex);
    for (Runner* runner : _nonCachedRunners)
        runner->invalidate(loc, type);
}

void CollectionCursorCache::registerRunner(Runner* runner) {
    mutex::Guard lk(_mutex);
    const auto result = _nonCachedRunners.insert(runner);
    invariant(result.second);
}

void CollectionCursorCache::deregisterRunner(Runner* runner) {
    mutex::Guard lk(_mutex);
    _nonCachedRunners.erase(runner);
}

}  // namespace telvo
