#include "telvo/db/catalog/clientcursor.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/storage/record.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/mmap.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

// A pause this long is suspicious; it is logged, not refused.
constexpr int kSuspiciousYieldMicros = 10000000;
// How long a yield waits at most for the clients queued for a lock to take
// it; a waiter held up by another holder does not hold the yielder longer.
constexpr long long kMaxWaitForWaitersMillis = 20;

}  // namespace

std::atomic<long long> cursorStatsOpen{0};
std::atomic<long long> cursorStatsOpenPinned{0};
std::atomic<long long> cursorStatsOpenNoTimeout{0};
std::atomic<long long> cursorStatsTimedOut{0};

ClientCursor::ClientCursor(Collection* collection, Runner* runner, int queryOptions, const BSONObj& query)
    : _ns(runner->ns()),
      _collection(collection),
      _query(query),
      _queryOptions(queryOptions),
      _authenticatedUsers(catalogAuthorization().authenticatedUserNames()),
      _runner(runner) {
    if (runner->collection())
        invariant(collection == runner->collection());
    init();
}

ClientCursor::ClientCursor(Collection* collection)
    : _ns(collection->ns()), _collection(collection), _queryOptions(kQueryOptionNoCursorTimeout) {
    init();
}

bool ClientCursor::isAuthorizedForCurrentClient() const {
    const std::vector<std::string> current = catalogAuthorization().authenticatedUserNames();
    if (_authenticatedUsers.empty())
        return current.empty();
    return std::find_first_of(_authenticatedUsers.begin(), _authenticatedUsers.end(), current.begin(),
                              current.end()) != _authenticatedUsers.end();
}

void ClientCursor::init() {
    invariant(_collection);
    isAggCursor = false;
    _idleAgeMillis = 0;
    _leftoverMaxTimeMicros = 0;
    _pinValue = 0;
    _pos = 0;

    Lock::assertAtLeastReadLocked(_ns);
    if (_queryOptions & kQueryOptionNoCursorTimeout) {
        _pinValue = 1;
        cursorStatsOpenNoTimeout.fetch_add(1);
    }
    _cursorid = _collection->cursorCache()->registerCursor(this);
    cursorStatsOpen.fetch_add(1);
    _countedYet = true;
}

ClientCursor::~ClientCursor() {
    if (_countedYet) {
        _countedYet = false;
        cursorStatsOpen.fetch_sub(1);
        if (_queryOptions & kQueryOptionNoCursorTimeout)
            cursorStatsOpenNoTimeout.fetch_sub(1);
    }
    if (_collection)
        _collection->cursorCache()->deregisterCursor(this);
    _collection = nullptr;
    _cursorid = -1;
    _pinValue = 0;
}

void ClientCursor::kill() {
    if (_runner)
        _runner->kill();
    _collection = nullptr;
}

bool ClientCursor::shouldTimeout(int millis) {
    _idleAgeMillis += millis;
    return _idleAgeMillis > kIdleTimeoutMillis && _pinValue == 0;
}

ClientCursorPin::ClientCursorPin(Collection* collection, CursorId id) {
    cursorStatsOpenPinned.fetch_add(1);
    try {
        _cursor = collection->cursorCache()->pinCursor(id);
    } catch (...) {
        // No destructor runs for a pin whose construction failed.
        cursorStatsOpenPinned.fetch_sub(1);
        throw;
    }
}

ClientCursorPin::~ClientCursorPin() {
    cursorStatsOpenPinned.fetch_sub(1);
    try {
        release();
    } catch (const std::exception& e) {
        log() << "caught exception (" << e.what() << ") in destructor (telvo::ClientCursorPin::~ClientCursorPin)";
    } catch (...) {
        log() << "caught unknown exception in destructor (telvo::ClientCursorPin::~ClientCursorPin)";
    }
}

void ClientCursorPin::release() {
    ClientCursor* cursor = _cursor;
    if (!cursor)
        return;
    _cursor = nullptr;
    invariant(cursor->pinValue() >= ClientCursor::kPinnedValue);
    if (Collection* collection = cursor->collection()) {
        collection->cursorCache()->unpinCursor(cursor);
    } else {
        // Killed while pinned: the collection went away and left the cursor
        // to us.
        delete cursor;
    }
}

void ClientCursorPin::deleteUnderlying() {
    delete _cursor;
    _cursor = nullptr;
}

int ClientCursor::suggestYieldMicros() {
    int writers = 0;
    int readers = 0;
    const int micros = Client::suggestedYieldMicros(&writers, &readers);
    if (micros > 0 && writers == 0 && Lock::isR())
        return 0;
    wassert(micros < kSuspiciousYieldMicros);
    return micros;
}

void ClientCursor::staticYield(int micros, StringData ns, const Record* rec) {
    (void)ns;
    const bool haveReadLock = Lock::isReadLocked();

    killCurrentOp.checkForInterrupt(false);
    {
        std::optional<MappedFilesSharedLock> filesLock;
        if (rec)
            filesLock.emplace();

        ConditionalTempReleaseLock unlocker;
        if (unlocker.released()) {
            if (haveReadLock) {
                std::this_thread::yield();
            } else if (micros == -1) {
                sleepmicros(Client::suggestedYieldMicros());
            } else if (micros == 0) {
                std::this_thread::yield();
            } else if (micros > 0) {
                sleepmicros(micros);
            }
            // The suggested pause is a few microseconds per waiter, which may
            // end before a waiter was scheduled at all: let them take their
            // locks first, within a bound.
            Client::waitForPendingLockRequests(kMaxWaitForWaitersMillis);
        }
        // A nested lock that could not be given up is reported to nobody:
        // the yield keeps its locks and returns.

        // The files lock goes before the database lock is taken again: it
        // ranks below it in the lock order.
        if (rec) {
            rec->touch();
            filesLock.reset();
        }
    }
}

TempReleaseLock::TempReleaseLock() : _context(cc().getContext()) {
    verify(Lock::isLocked());
    massert(10298, "can't temprelease nested lock", !Lock::isNested());
    if (_context)
        _context->unlocked();
    _release.emplace();
    CurOp* op = cc().curop();
    verify(op);
    op->yielded();
}

TempReleaseLock::~TempReleaseLock() {
    _release.reset();
    if (_context)
        _context->relocked();
}

ConditionalTempReleaseLock::ConditionalTempReleaseLock() {
    if (Lock::isLocked() && !Lock::isNested())
        _release = std::make_unique<TempReleaseLock>();
}

}  // namespace telvo
