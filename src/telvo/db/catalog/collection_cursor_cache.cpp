/*
 * Keeps track of the runners and client cursors open on each collection and leads from a cursor id
 * back to the cache that holds it. A cache gets a number from globalCursorIdCache and builds it
 * into its cursor ids, so an id gives the number, the number the namespace, and the namespace the
 * collection and its cache. Changes to documents or to the whole collection are passed on to the
 * registered runners. Both kinds of cache have a mutex; the global one is released before a
 * database lock is taken to reach a collection.
 */
#include "telvo/db/catalog/collection_cursor_cache.h"

#include <algorithm>
#include <vector>

#include "telvo/db/catalog/catalog_audit.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/random.h"
#include "telvo/foundation/startup_tests.h"

namespace telvo {

namespace {

// Beyond this many live caches the number space is treated as exhausted.
constexpr std::size_t kMaxLiveCaches = 1000000000;
// One more than the limit on live caches. At most 999,999,999 numbers are in use when a search
// starts, and zero is barred too, so among 1,000,000,001 consecutive numbers at least one is free.
constexpr long long kMaxNumberAttempts = 1000000001;
constexpr int kMaxCursorIdDraws = 10000;

// The id arithmetic must round-trip the cache number, and ids that differ
// only in the lower half must differ.
class IdWorkTest : public StartupTest {
public:
    // The samples take both halves to their extremes. The largest second part is 0xfffffffe, so
    // adding 1 gives 0xffffffff and does not wrap.
    void run() override {
        const std::uint32_t samples[][2] = {
            {1, 0}, {1, 1}, {123, 0x7fffffff}, {0x7fffffff, 0xfffffffe}, {0xffffffff, 0}, {0xfffffffe, 12345}};
        for (const auto& sample : samples) {
            const std::uint32_t a = sample[0];
            const CursorId x = cursorIdFromParts(a, sample[1]);
            invariant(a == idFromCursorId(x));
            const CursorId y = cursorIdFromParts(a, sample[1] + 1);
            invariant(x != y);
        }
    }
} idWorkTest;

}  // namespace

// Must outlive the collection caches, because their destructors hand their numbers back to it.
GlobalCursorIdCache globalCursorIdCache;

// ---- GlobalCursorIdCache

GlobalCursorIdCache::GlobalCursorIdCache() = default;
GlobalCursorIdCache::~GlobalCursorIdCache() = default;

std::uint32_t GlobalCursorIdCache::created(StringData ns) {
    mutex::Guard lk(_mutex);
    fassert(17359, _idToNS.size() < kMaxLiveCaches);
    for (long long attempt = 0; attempt < kMaxNumberAttempts; ++attempt) {
        // The counter wraps from 0xffffffff to 0. Zero is skipped, and so is a number that a
        // long-lived cache still holds from before the wrap.
        const std::uint32_t id = ++_nextId;
        if (id == 0 || _idToNS.count(id))
            continue;
        _idToNS[id] = ns.toString();
        return id;
    }
    invariant(false);
    return 0;
}

// The caller has to pass the namespace that was stored by created(); a number registered under
// another name stops the process here.
void GlobalCursorIdCache::destroyed(std::uint32_t id, StringData ns) {
    mutex::Guard lk(_mutex);
    invariant(ns == _idToNS[id]);
    _idToNS.erase(id);
}

// Copies the name out, so the caller can use it after the mutex is released. By then the cache may
// be gone, which later lookups have to allow for.
bool GlobalCursorIdCache::nsForNumber(std::uint32_t id, std::string* ns) {
    mutex::Guard lk(_mutex);
    const auto it = _idToNS.find(id);
    if (it == _idToNS.end())
        return false;
    *ns = it->second;
    return true;
}

namespace {

// Runs fn on the collection ns names, under its database read lock and a
// context; false when the database is not open or has no such collection.
template <class F>
bool withCollection(const std::string& ns, F&& fn) {
    Lock::DBRead lk(ns);
    // Asking the holder first lets a database that is not open count as not found.
    Database* db = globalDatabaseHolder().get(ns, storageGlobalParams.dbpath);
    if (!db)
        return false;
    Client::Context ctx(ns, db);
    Collection* collection = db->getCollection(ns);
    if (!collection)
        return false;
    fn(collection);
    return true;
}

}  // namespace

// Returns true when the cursor was removed and deleted. An id whose number is unknown gives false
// without an audit entry, as there is no namespace to report. Authorization is checked before the
// collection is looked up. If the collection was dropped in the meantime, or made anew under the
// same name with another cache number, the id is not found.
bool GlobalCursorIdCache::eraseCursor(CursorId id, bool checkAuth) {
    std::string ns;
    if (!nsForNumber(idFromCursorId(id), &ns))
        return false;

    if (checkAuth && !catalogAuthorization().isAuthorizedForActionsOnNamespace(ns, "killCursors")) {
        catalogAudit().killCursorsAuthorization(ns, id, ErrorCode::Unauthorized);
        return false;
    }

    ClientCursor* victim = nullptr;
    withCollection(ns, [&](Collection* collection) { victim = collection->cursorCache()->takeForKill(id); });
    if (!victim) {
        if (checkAuth)
            catalogAudit().killCursorsAuthorization(ns, id, ErrorCode::CursorNotFound);
        return false;
    }
    if (checkAuth)
        catalogAudit().killCursorsAuthorization(ns, id, ErrorCode::OK);
    // takeForKill() has removed the entry, so this function is now the sole owner. The database
    // lock and the cache's mutex are already released.
    victim->kill();
    delete victim;
    return true;
}

int GlobalCursorIdCache::timeoutCursors(int millisSinceLastCall) {
    std::vector<std::string> namespaces;
    {
        // The names are copied so that the mutex is not held while withCollection() waits for a
        // database lock. Caches created or destroyed meanwhile need this mutex too.
        mutex::Guard lk(_mutex);
        for (const auto& entry : _idToNS)
            namespaces.push_back(entry.second);
    }
    int totalTimedOut = 0;
    for (const std::string& ns : namespaces) {
        withCollection(ns, [&](Collection* collection) {
            totalTimedOut += collection->cursorCache()->timeoutCursors(millisSinceLastCall);
        });
    }
    return totalTimedOut;
}

// ---- CollectionCursorCache

CollectionCursorCache::CollectionCursorCache(StringData ns)
    : _ns(ns.toString()),
      _collectionCacheRuntimeId(globalCursorIdCache.created(_ns)),
      _random(SecureRandom::create()) {}

CollectionCursorCache::~CollectionCursorCache() {
    // The cursors go first and the number last, so no new cache can be given the number while this
    // one still has entries under it.
    invalidateAll(true);
    globalCursorIdCache.destroyed(_collectionCacheRuntimeId, _ns);
}

// Runners are killed but not deleted, since this cache does not own them. If the collection stays,
// aggregation cursors and cursors without a runner are kept untouched, pinned ones keep their
// entry with a dead runner, and the others are deleted. If it is going away, the table ends up
// empty.
void CollectionCursorCache::invalidateAll(bool collectionGoingAway) {
    mutex::Guard lk(_mutex);
    if (Runner* const sole = _soleRunner.load(std::memory_order_acquire)) {
        sole->kill();
        invariant(sole->collection() == nullptr);
        _soleRunner.store(nullptr, std::memory_order_release);
    }
    for (Runner* runner : _nonCachedRunners) {
        runner->kill();
        invariant(runner->collection() == nullptr);
    }
    _nonCachedRunners.clear();

    if (collectionGoingAway) {
        for (const auto& entry : _cursors) {
            ClientCursor* cc = entry.second;
            cc->kill();
            invariant(cc->getRunner() == nullptr || cc->getRunner()->collection() == nullptr);
            // A pinned cursor is deleted by its pin, which finds it without a
            // collection.
            if (cc->_pinValue < ClientCursor::kPinnedValue)
                delete cc;
        }
        _cursors.clear();
        noteEntryCount();
        return;
    }

    // The survivors go into a second map, so nothing is erased from _cursors while the loop walks
    // it.
    std::map<CursorId, ClientCursor*> kept;
    for (const auto& entry : _cursors) {
        ClientCursor* cc = entry.second;
        if (cc->isAggCursor || !cc->getRunner()) {
            kept.insert(entry);
        } else if (cc->_pinValue >= ClientCursor::kPinnedValue) {
            // Its user finds the runner dead.
            cc->getRunner()->kill();
            kept.insert(entry);
        } else {
            cc->kill();
            delete cc;
        }
    }
    _cursors.swap(kept);
    noteEntryCount();
}

void CollectionCursorCache::invalidateDocument(const DiskLoc& loc, InvalidationType type) {
    // Whoever registers a runner or a cursor holds a lock on the
    // collection's database, and whoever gives this notice holds its write
    // lock: every registration made before that lock was granted has stored
    // its count where this load sees it, and none can be made while it is
    // held. A count that is stale the other way only takes the mutex. The
    // sole runner's slot is read under the same lock.
    if (Runner* const sole = _soleRunner.load(std::memory_order_acquire))
        sole->invalidate(loc, type);
    // The sole runner is not part of the count, which is why it is told before this early return.
    if (_entryCount.load(std::memory_order_relaxed) == 0)
        return;
    mutex::Guard lk(_mutex);
    for (Runner* runner : _nonCachedRunners)
        runner->invalidate(loc, type);
    for (const auto& entry : _cursors) {
        if (Runner* runner = entry.second->getRunner())
            runner->invalidate(loc, type);
    }
}

// Call with _mutex held after changing either table. If the count stayed at zero with a runner in
// a table, invalidateDocument() would return without telling it.
void CollectionCursorCache::noteEntryCount() {
    _entryCount.store(_nonCachedRunners.size() + _cursors.size(), std::memory_order_relaxed);
}

int CollectionCursorCache::timeoutCursors(int millisSinceLastCall) {
    mutex::Guard lk(_mutex);
    // Collected first, because erasing an entry inside the loop would invalidate the iterator in
    // use.
    std::vector<ClientCursor*> timedOut;
    for (const auto& entry : _cursors) {
        if (entry.second->shouldTimeout(millisSinceLastCall))
            timedOut.push_back(entry.second);
    }
    for (ClientCursor* cc : timedOut) {
        _cursors.erase(cc->cursorid());
        cc->kill();
        delete cc;
    }
    noteEntryCount();
    return static_cast<int>(timedOut.size());
}

// The first runner takes the sole slot without the mutex. Say A holds it: the count is still 0,
// but B finds the slot taken and goes into the list, making the count 1. If A then leaves, C sees
// the 1 and joins the list too; the slot is used again once the count is back to 0.
void CollectionCursorCache::registerRunner(Runner* runner) {
    invariant(_soleRunner.load(std::memory_order_acquire) != runner);
    // A count of zero means this runner is in neither table: a count this
    // thread stored while the runner was registered is at least one, and
    // every later one, stored under the mutex, counts the runner too.
    Runner* expected = nullptr;
    if (_entryCount.load(std::memory_order_relaxed) == 0 &&
        _soleRunner.compare_exchange_strong(expected, runner, std::memory_order_acq_rel))
        return;
    mutex::Guard lk(_mutex);
    invariant(std::find(_nonCachedRunners.begin(), _nonCachedRunners.end(), runner) == _nonCachedRunners.end());
    _nonCachedRunners.push_back(runner);
    noteEntryCount();
}

// The exchange clears the slot if it holds this very runner. Otherwise the last runner in the list
// fills the gap, so [A, B, C] without A becomes [C, B]. A runner found in neither place is no
// error, since invalidateAll() may have cleared it already.
void CollectionCursorCache::deregisterRunner(Runner* runner) {
    Runner* expected = runner;
    if (_soleRunner.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
        return;
    mutex::Guard lk(_mutex);
    const auto it = std::find(_nonCachedRunners.begin(), _nonCachedRunners.end(), runner);
    if (it == _nonCachedRunners.end())
        return;
    *it = _nonCachedRunners.back();
    _nonCachedRunners.pop_back();
    noteEntryCount();
}

// Returns the id without storing it in the cursor. The caller has to set it there, as
// deregisterCursor() and timeoutCursors() erase by cc->cursorid().
CursorId CollectionCursorCache::registerCursor(ClientCursor* cc) {
    invariant(cc);
    mutex::Guard lk(_mutex);
    for (int draw = 0; draw < kMaxCursorIdDraws; ++draw) {
        const CursorId id =
            cursorIdFromParts(_collectionCacheRuntimeId, static_cast<std::uint32_t>(_random->nextInt64()));
        // emplace() leaves an existing entry alone, so a draw that hits a used id changes nothing
        // and is repeated.
        if (_cursors.emplace(id, cc).second) {
            noteEntryCount();
            return id;
        }
    }
    fassertFailed(17360);
}

// Removes the entry without deleting the cursor. An id that is no longer in the table is ignored.
void CollectionCursorCache::deregisterCursor(ClientCursor* cc) {
    invariant(cc);
    mutex::Guard lk(_mutex);
    _cursors.erase(cc->cursorid());
    noteEntryCount();
}

// Does not pin the cursor, so it can be taken and deleted once the mutex is released; pinCursor()
// keeps takeForKill() from handing it out.
ClientCursor* CollectionCursorCache::find(CursorId id) {
    mutex::Guard lk(_mutex);
    const auto it = _cursors.find(id);
    return it == _cursors.end() ? nullptr : it->second;
}

// Adds to the set without clearing it, so ids from several caches can be gathered in one.
void CollectionCursorCache::getCursorIds(std::set<CursorId>* openCursors) {
    mutex::Guard lk(_mutex);
    for (const auto& entry : _cursors)
        openCursors->insert(entry.first);
}

ClientCursor* CollectionCursorCache::pinCursor(CursorId id) {
    mutex::Guard lk(_mutex);
    const auto it = _cursors.find(id);
    if (it == _cursors.end())
        return nullptr;
    ClientCursor* cc = it->second;
    uassert(12051, "clientcursor already in use? driver problem?", cc->_pinValue < ClientCursor::kPinnedValue);
    // Adding instead of setting preserves the value below the pin mark: 3 becomes kPinnedValue +
    // 3, and unpinCursor() brings it back to 3.
    cc->_pinValue += ClientCursor::kPinnedValue;
    return cc;
}

void CollectionCursorCache::unpinCursor(ClientCursor* cc) {
    mutex::Guard lk(_mutex);
    cc->_pinValue -= ClientCursor::kPinnedValue;
}

// Hands the cursor over to the caller, who must delete it. Lookup and removal happen under one
// hold of the mutex, so of two callers with the same id the second gets null. A pinned cursor
// fails the check before anything is erased.
ClientCursor* CollectionCursorCache::takeForKill(CursorId id) {
    mutex::Guard lk(_mutex);
    const auto it = _cursors.find(id);
    if (it == _cursors.end())
        return nullptr;
    massert(16089,
            "Cannot kill active cursor " + std::to_string(id),
            it->second->_pinValue < ClientCursor::kPinnedValue);
    ClientCursor* cc = it->second;
    _cursors.erase(it);
    noteEntryCount();
    return cc;
}

bool CollectionCursorCache::eraseCursorGlobalIfAuthorized(CursorId id) {
    return globalCursorIdCache.eraseCursor(id, true);
}

// Returns how many cursors were killed, not how many ids were tried. Shutdown is checked after
// each attempt, so the first id is tried even then. If it begins during the second of five, the
// last three are left alone.
int CollectionCursorCache::eraseCursorGlobalIfAuthorized(int n, const CursorId* ids) {
    int killed = 0;
    for (int i = 0; i < n; ++i) {
        if (eraseCursorGlobalIfAuthorized(ids[i]))
            ++killed;
        if (inShutdown())
            break;
    }
    return killed;
}

// Passing false skips both the authorization check and the audit entries, and the result is
// dropped.
void CollectionCursorCache::eraseCursorGlobal(CursorId id) {
    globalCursorIdCache.eraseCursor(id, false);
}

int CollectionCursorCache::timeoutCursorsGlobal(int millisSinceLastCall) {
    return globalCursorIdCache.timeoutCursors(millisSinceLastCall);
}

}  // namespace telvo
