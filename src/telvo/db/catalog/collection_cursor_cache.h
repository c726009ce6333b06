// CollectionCursorCache: the registry of a collection's open client cursors
// and of the runners working on it. Whoever deletes, moves or changes a
// document, drops an index or drops the collection tells the cache, which
// passes the notice on so that no runner or cursor is left on a document
// that is gone.
//
// One per Collection, owned by it. The cursor and runner tables come with
// the query runners and client cursors; until then nothing can register, so
// every notice reaches nobody. Notices are given under the collection's
// database write lock.
#pragma once

#include <string>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

// The kind of a notice about one document.
enum InvalidationType {
    // The document at this location is about to be deleted or moved away.
    INVALIDATION_DELETION = 0,
    // The document at this location has changed in place.
    INVALIDATION_MUTATION = 1,
};

class CollectionCursorCache {
public:
    explicit CollectionCursorCache(StringData ns) : _ns(ns.toString()) {}
    ~CollectionCursorCache() {
        invalidateAll(true);
    }

    CollectionCursorCache(const CollectionCursorCache&) = delete;
    CollectionCursorCache& operator=(const CollectionCursorCache&) = delete;

    // Every runner and cursor of the collection is told to stop (and killed
    // when the collection goes away).
    void invalidateAll(bool collectionGoingAway) {
        (void)collectionGoingAway;
    }

    // Every runner and cursor moves off, or re-reads, the document at loc.
    void invalidateDocument(const DiskLoc& loc, InvalidationType type) {
        (void)loc;
        (void)type;
    }

    const std::string& ns() const {
        return _ns;
    }

private:
    const std::string _ns;
};

}  // namespace telvo
