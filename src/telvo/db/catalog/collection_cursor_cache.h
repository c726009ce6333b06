// CollectionCursorCache: the registry of a collection's open client cursors
// and of the runners working on it. Whoever deletes, moves or changes a
// document, drops an index or drops the collection tells the cache, which
// passes the notice on so that no runner or cursor is left on a document
// that is gone.
//
// One per Collection, owned by it. Runners register while they run with
// their locks released (a yielding scan); the cache does not own them. The
// table of client cursors and their ids comes with the client cursors;
// until then only runners receive notices. Notices are given under the
// collection's database write lock; the runner set is guarded by the
// cache's own mutex, and runners called under it must not call back in.
#pragma once

#include <string>
#include <unordered_set>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/concurrency/mutex.h"

namespace telvo {

class Runner;

// The kind of a notice about one document.
enum InvalidationType {
    // The document at this location is about to be deleted or moved away.
    INVALIDATION_DELETION = 0,
    // The document at this location has changed in place.
    INVALIDATION_MUTATION = 1,
};

class CollectionCursorCache {
public:
    explicit CollectionCursorCache(StringData ns);
    ~CollectionCursorCache();

    CollectionCursorCache(const CollectionCursorCache&) = delete;
    CollectionCursorCache& operator=(const CollectionCursorCache&) = delete;

    // Every registered runner is killed (it must then answer no collection)
    // and forgotten; the cursors are killed too when the collection goes
    // away.
    void invalidateAll(bool collectionGoingAway);

    // Every registered runner moves off, or re-reads, the document at loc.
    void invalidateDocument(const DiskLoc& loc, InvalidationType type);

    // Registering a runner twice is an invariant failure.
    void registerRunner(Runner* runner);
    // Nothing when the runner is not registered.
    void deregisterRunner(Runner* runner);

    const std::string& ns() const {
        return _ns;
    }

private:
    const std::string _ns;
    mutex _mutex{"CollectionCursorCache::_mutex"};
    std::unordered_set<Runner*> _nonCachedRunners;
};

}  // namespace telvo
