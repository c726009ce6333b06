// ClientCursor: the server side of a cursor that outlives one request. The
// runner that still holds the rest of a query's results is parked in it, and
// the collection's cursor cache files it under a fresh cursor id. A
// ClientCursorPin holds a cursor while a request works with it: the pin keeps
// it from being timed out, killed by id or deleted, and takes over deleting
// it when the collection goes away meanwhile.
//
// This file also holds the yield primitive of long operations,
// ClientCursor::staticYield, with the scopes that give up the thread's lock
// for a while, and the process-wide cursor counters (atomics).
//
// Ownership: a cursor is allocated with new; its collection's cache does not
// own it, but whoever kills it (the cache, or the pin when the collection
// went away) deletes it. A cursor's pin value is read and changed only under
// its cache's mutex; everything else is touched under the collection's
// database lock. staticYield runs on the yielding thread, which holds the
// lock it gives up; while it is away other operations may change the
// collection, which is why a runner saves its state before and restores it
// after.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/optime.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/catalog/collection_sharding_view.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONObjBuilder;
class Collection;
class Record;
class Runner;

// Open cursors; ClientCursorPin objects in existence; open cursors opened
// with the no-timeout option; cursors removed by the timeout pass.
extern std::atomic<long long> cursorStatsOpen;
extern std::atomic<long long> cursorStatsOpenPinned;
extern std::atomic<long long> cursorStatsOpenNoTimeout;
extern std::atomic<long long> cursorStatsTimedOut;

class ClientCursor {
public:
    // The wire query option that exempts a cursor from timing out.
    static constexpr int kQueryOptionNoCursorTimeout = 16;
    // Idle cursors older than this are removed by the timeout pass.
    static constexpr int kIdleTimeoutMillis = 600000;
    // Added to the pin value while a pin holds the cursor.
    static constexpr unsigned kPinnedValue = 100;

    // Parks the runner (owned from now on); a runner with a collection must
    // be on this one. The thread holds at least the namespace's read lock
    // (message assertion 16104).
    ClientCursor(Collection* collection, Runner* runner, int queryOptions = 0, const BSONObj& query = BSONObj());
    // A runner-less cursor that never times out, held pinned by a range
    // preserver so that range deletion waits for it.
    explicit ClientCursor(Collection* collection);
    // Leaves the cache (while it still belongs to the collection) and the
    // counters, and deletes the runner.
    ~ClientCursor();

    ClientCursor(const ClientCursor&) = delete;
    ClientCursor& operator=(const ClientCursor&) = delete;

    // Kills the runner and forgets the collection; whoever killed the cursor,
    // or its pin, deletes it.
    void kill();

    // Ages the cursor; true when it has been idle for more than ten minutes
    // and is neither pinned nor opened with the no-timeout option.
    bool shouldTimeout(int millis);
    void setIdleTime(int millis) {
        _idleAgeMillis = millis;
    }
    int idleTime() const {
        return _idleAgeMillis;
    }

    CursorId cursorid() const {
        return _cursorid;
    }
    const std::string& ns() const {
        return _ns;
    }
    // Null once the cursor was killed.
    Collection* collection() const {
        return _collection;
    }
    // Null for a runner-less cursor.
    Runner* getRunner() const {
        return _runner.get();
    }
    int pos() const {
        return _pos;
    }
    void incPos(int n) {
        _pos += n;
    }
    int queryOptions() const {
        return _queryOptions;
    }
    const BSONObj& getQuery() const {
        return _query;
    }
    void slaveReadTill(const OpTime& t) {
        _slaveReadTill = t;
    }
    const OpTime& getSlaveReadTill() const {
        return _slaveReadTill;
    }
    unsigned long long getLeftoverMaxTimeMicros() const {
        return _leftoverMaxTimeMicros;
    }
    void setLeftoverMaxTimeMicros(unsigned long long micros) {
        _leftoverMaxTimeMicros = micros;
    }
    const CollectionShardingViewPtr& getCollMetadata() const {
        return _collMetadata;
    }
    void setCollMetadata(CollectionShardingViewPtr metadata) {
        _collMetadata = std::move(metadata);
    }
    // 0 or 1 while idle (1: no timeout), 100 more while pinned.
    unsigned pinValue() const {
        return _pinValue;
    }

    // Whether the current client may continue the cursor: it has
    // authenticated as one of the users the opening client had (as
    // CatalogAuthorization reports them), or neither client has any.
    // A cursor id alone is no proof of who opened it.
    bool isAuthorizedForCurrentClient() const;

    // The cursor statistics document (the "cursors" server-status section
    // and the cursorInfo command).
    static void appendStats(BSONObjBuilder& result);

    // Set by the aggregation command: index drops leave the cursor alone.
    bool isAggCursor = false;

    // How long a yielding runner should pause, in microseconds: the
    // client's suggestion, or 0 when no writer waits and the thread holds
    // the global read lock (readers gain nothing from the release).
    static int suggestYieldMicros();

    // Checks for interruption first (it throws before anything is
    // released), then releases the lock unless it is nested, pauses, touches
    // the record's page while unlocked when one is given, and relocks.
    // micros -1: the client's suggested pause; 0: give up the time slice.
    static void staticYield(int micros, StringData ns, const Record* rec);

private:
    friend class CollectionCursorCache;

    void init();

    CursorId _cursorid = -1;
    unsigned _pinValue = 0;
    const std::string _ns;
    Collection* _collection;
    bool _countedYet = false;
    int _pos = 0;
    const BSONObj _query;
    const int _queryOptions;
    OpTime _slaveReadTill;
    int _idleAgeMillis = 0;
    unsigned long long _leftoverMaxTimeMicros = 0;
    CollectionShardingViewPtr _collMetadata;
    // The users the opening client had authenticated as.
    const std::vector<std::string> _authenticatedUsers;
    std::unique_ptr<Runner> _runner;
};

// Holds a cursor for one request. An unknown id leaves the pin empty; a
// cursor in use is user assertion 12051 "clientcursor already in use? driver
// problem?". The holder holds at least the collection's database read lock
// for the pin's whole life.
class ClientCursorPin {
public:
    ClientCursorPin(Collection* collection, CursorId id);
    // Releases the cursor; a cursor killed while pinned is deleted here.
    // Nothing thrown during the release leaves the destructor.
    ~ClientCursorPin();

    ClientCursorPin(const ClientCursorPin&) = delete;
    ClientCursorPin& operator=(const ClientCursorPin&) = delete;

    // The pinned cursor, or null.
    ClientCursor* c() const {
        return _cursor;
    }

    // Deletes the pinned cursor now (it leaves its cache) and empties the pin.
    void deleteUnderlying();

private:
    void release();

    ClientCursor* _cursor = nullptr;
};

// Gives up the thread's lock for its lifetime. The thread must hold a lock
// (verify "Lock::isLocked()") that is not nested (message assertion 10298
// "can't temprelease nested lock").
class TempReleaseLock {
public:
    TempReleaseLock();
    ~TempReleaseLock();
    TempReleaseLock(const TempReleaseLock&) = delete;
    TempReleaseLock& operator=(const TempReleaseLock&) = delete;

private:
    Client::Context* const _context;
    std::optional<Lock::TempRelease> _release;
};

// A TempReleaseLock when the thread holds a lock that is not nested,
// otherwise nothing.
class ConditionalTempReleaseLock {
public:
    ConditionalTempReleaseLock();
    ConditionalTempReleaseLock(const ConditionalTempReleaseLock&) = delete;
    ConditionalTempReleaseLock& operator=(const ConditionalTempReleaseLock&) = delete;

    bool released() const {
        return _release != nullptr;
    }

private:
    std::unique_ptr<TempReleaseLock> _release;
};

}  // namespace telvo
