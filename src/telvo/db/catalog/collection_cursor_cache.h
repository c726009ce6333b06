// CollectionCursorCache: the registry of a collection's open client cursors,
// keyed by cursor id, and of the runners working on it without belonging to
// a cursor. Whoever deletes, moves or changes a document, drops an index or
// drops the collection tells the cache, which passes the notice on so that
// no runner or cursor is left on a document that is gone.
//
// GlobalCursorIdCache: the process's one registry of caches. It gives each
// cache a number, which the upper half of every cursor id carries, so that a
// bare cursor id leads back to its collection; the kill-by-id and the
// timeout pass over all collections go through it.
//
// One cache per Collection, owned by it. The cache owns neither its runners
// nor its cursors, but it deletes the cursors it kills. Each cache has its
// own mutex, guarding both tables and the cursors' pin values; runners and
// cursors called under it must not call back in. The registry's mutex is a
// leaf: it is never held while a cache's mutex, a database lock or a
// context is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class ClientCursor;
class Runner;
class SecureRandom;

// Upper 32 bits: the number of the issuing cache (never 0); lower 32 bits:
// pseudo-random. -1 marks a cursor that no longer has an id.
using CursorId = long long;

inline CursorId cursorIdFromParts(std::uint32_t cacheNumber, std::uint32_t random) {
    return static_cast<CursorId>((static_cast<std::uint64_t>(cacheNumber) << 32) | random);
}

inline std::uint32_t idFromCursorId(CursorId id) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id) >> 32);
}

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
    // Kills every runner and cursor (the collection is going away); pinned
    // cursors are left to their pins.
    ~CollectionCursorCache();

    CollectionCursorCache(const CollectionCursorCache&) = delete;
    CollectionCursorCache& operator=(const CollectionCursorCache&) = delete;

    // Every registered runner is killed and forgotten. When the collection
    // goes away every cursor is killed too (and deleted unless pinned);
    // otherwise (an index drop, an emptied capped collection) aggregation
    // and runner-less cursors stay, a pinned cursor only loses its runner
    // and every other cursor is killed and deleted.
    void invalidateAll(bool collectionGoingAway);

    // Every registered runner and every cursor's runner moves off, or
    // re-reads, the document at loc. Given before the record is freed or
    // overwritten.
    void invalidateDocument(const DiskLoc& loc, InvalidationType type);

    // Ages every cursor by millisSinceLastCall and deletes those idle for
    // more than ten minutes and not pinned; answers how many.
    int timeoutCursors(int millisSinceLastCall);

    // Registering a runner twice is an invariant failure.
    void registerRunner(Runner* runner);
    // Nothing when the runner is not registered.
    void deregisterRunner(Runner* runner);

    // A fresh id for the cursor, which is entered under it. Fatal assertion
    // 17360 when 10000 draws all collide.
    CursorId registerCursor(ClientCursor* cc);
    void deregisterCursor(ClientCursor* cc);

    // The open cursor with that id, or null.
    ClientCursor* find(CursorId id);

    // Adds the id of every open cursor.
    void getCursorIds(std::set<CursorId>* openCursors);

    const std::string& ns() const {
        return _ns;
    }
    std::uint32_t runtimeId() const {
        return _collectionCacheRuntimeId;
    }

    // For callers that hold only an id and no lock. The authorized forms
    // kill a cursor only when the current client may kill cursors on its
    // namespace; the batch form stops after an id once shutdown has begun
    // and counts the cursors really killed. A cursor in use is message
    // assertion 16089 and is left alone.
    static bool eraseCursorGlobalIfAuthorized(CursorId id);
    static int eraseCursorGlobalIfAuthorized(int n, const CursorId* ids);
    static void eraseCursorGlobal(CursorId id);

    // The timeout pass over every collection; answers the cursors deleted.
    static int timeoutCursorsGlobal(int millisSinceLastCall);

private:
    // The pin's lookup, test and mark as one step (user assertion 12051 for
    // a cursor in use); null for an unknown id.
    friend class ClientCursorPin;
    ClientCursor* pinCursor(CursorId id);
    void unpinCursor(ClientCursor* cc);

    friend class GlobalCursorIdCache;
    // The kill-by-id step under the mutex: the cursor taken out of the
    // table, or null when there is none (16089 when it is in use).
    ClientCursor* takeForKill(CursorId id);

    const std::string _ns;
    const std::uint32_t _collectionCacheRuntimeId;
    // Cursor ids are drawn from the secure source: an id is the only thing a
    // client names to continue or kill a cursor, so it must not be guessable
    // from the ids seen before.
    const std::unique_ptr<SecureRandom> _random;
    // The number of entries of both tables, stored under the mutex after
    // every change, so that a notice about a document can skip the mutex
    // when nothing is registered.
    void noteEntryCount();

    mutex _mutex{"CollectionCursorCache::_mutex"};
    // The runner of an operation running now, when it was registered while
    // nothing else was: the single statement's runner, which every write by
    // _id registers, takes and leaves this slot without the mutex. A
    // notice's giver walks it and invalidateAll empties it, both under the
    // database's write lock; a registration or deregistration swaps it under
    // a lock on the database, which excludes both, so a runner is never
    // left while another thread is telling it about a document.
    std::atomic<Runner*> _soleRunner{nullptr};
    // The other runners of the operations running now: a handful,
    // registered and deregistered around every statement, so a vector that
    // keeps its block rather than a node allocated for each.
    std::vector<Runner*> _nonCachedRunners;
    std::map<CursorId, ClientCursor*> _cursors;
    std::atomic<std::size_t> _entryCount{0};
};

class GlobalCursorIdCache {
public:
    GlobalCursorIdCache();
    ~GlobalCursorIdCache();

    GlobalCursorIdCache(const GlobalCursorIdCache&) = delete;
    GlobalCursorIdCache& operator=(const GlobalCursorIdCache&) = delete;

    // A number for a new cache of ns: the next free one after the last
    // handed out, never 0. Fatal assertion 17359 when a billion are in use.
    std::uint32_t created(StringData ns);
    // ns must be the namespace the number was handed out for (invariant).
    void destroyed(std::uint32_t id, StringData ns);

    // The bodies of the static kill and timeout operations of the caches.
    bool eraseCursor(CursorId id, bool checkAuth);
    int timeoutCursors(int millisSinceLastCall);

private:
    // The namespace of a live cache number; false when there is none.
    bool nsForNumber(std::uint32_t id, std::string* ns);

    mutex _mutex{"GlobalCursorIdCache::_mutex"};
    std::unordered_map<std::uint32_t, std::string> _idToNS;
    std::uint32_t _nextId = 0;
};

extern GlobalCursorIdCache globalCursorIdCache;

}  // namespace telvo
