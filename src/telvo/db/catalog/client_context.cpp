/*
 * Makes a database current for the calling thread's client while a context object lives. Each
 * context remembers the one it replaces and puts it back when destroyed, so contexts nest like a
 * stack and must close in reverse order. The opening forms find or create the database, check the
 * shard version and the lock, and only then become current, so a throw leaves the previous context
 * in place.
 */
#include "telvo/db/catalog/client_context.h"

#include "telvo/client/stale_config_exception.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/file_allocator.h"

namespace telvo {

namespace {

// Operations that check their shard version themselves.
constexpr int kOpUpdate = 2001;
constexpr int kOpGetMore = 2005;
constexpr int kOpDelete = 2006;

// DiskLoc's navigation reaches the data files of the current context's
// database.
ExtentManager* currentContextExtentManager() {
    Client::Context* context = cc().getContext();
    Database* database = context ? context->db() : nullptr;
    verify(database);
    return &database->getExtentManager();
}

// The initializer installs the lookup during static initialization; the bool exists only to give
// the call a place to run.
const bool extentManagerLookupInstalled = [] {
    setCurrentExtentManagerLookup(&currentContextExtentManager);
    return true;
}();

}  // namespace

// When the lock shares its start reading, the context counts from it and the destructor ends both
// with one reading: from 1000 to 4000, each covers the same 3000 cycles. Otherwise the context
// times itself and leaves the lock alone.
Client::Context::Timing Client::Context::timingWithin(Lock::ScopedLock& timedLock) {
    std::uint64_t start = 0;
    if (timedLock.holdTimerStart(&start))
        return {CycleTimer(start), &timedLock};
    return {CycleTimer(), nullptr};
}

// In line in both normal forms: a write opens one of them for every item.
[[gnu::always_inline]] inline Client::Context::Context(const std::string& ns, const std::string& path,
                                                       bool doVersion, const Timing& timing,
                                                       bool newOperation)
    : _client(&cc()),
      _oldContext(_client->_context),
      _path(pathFor(path)),
      _doVersion(doVersion),
      _ownNs(ns),
      _ns(&_ownNs),
      _timer(timing.timer),
      _timedLock(timing.timedLock) {
    finishInit(newOperation);
}

Client::Context::Context(const std::string& ns, const std::string& path, bool doVersion)
    : Context(ns, path, doVersion, Timing{CycleTimer(), nullptr}) {}

Client::Context::Context(const std::string& ns, const std::string& path, bool doVersion,
                         Lock::ScopedLock& timedLock)
    : Context(ns, path, doVersion, timingWithin(timedLock)) {}

Client::Context::Context(const std::string& ns, NewOperation)
    : Context(ns, storageGlobalParams.dbpath, true, Timing{CycleTimer(), nullptr}, true) {}

Client::Context::Context(const std::string& path, const std::string& ns, Database* db)
    : _client(&cc()), _oldContext(_client->_context), _path(pathFor(path)), _doVersion(true), _ownNs(ns), _ns(&_ownNs), _db(db) {
    verify(_db);
    checkNotStale();
    enter();
}

Client::Context::Context(const std::string& ns, Database* db) : Context(ns, db, Timing{CycleTimer(), nullptr}) {}

Client::Context::Context(const std::string& ns, Database* db, Lock::ScopedLock& timedLock)
    : Context(ns, db, timingWithin(timedLock)) {}

// Keeps a pointer to the caller's ns, not a copy, so that string must outlive the context. Nothing
// is looked up, version-checked or entered in the CurOp here, and db may be null.
Client::Context::Context(const std::string& ns, Database* db, const Timing& timing)
    : _client(&cc()),
      _oldContext(_client->_context),
      _path(&storageGlobalParams.dbpath),
      _doVersion(true),
      _ns(&ns),
      _db(db),
      _timer(timing.timer),
      _timedLock(timing.timedLock) {
    verify(db == nullptr || db->isOk());
    _client->_context = this;
}

// Compares addresses, not text, to spare a copy of the usual path. It runs in the initializer of
// _path and assigns _otherPath, which must therefore be declared before _path.
const std::string* Client::Context::pathFor(const std::string& path) {
    if (&path == &storageGlobalParams.dbpath)
        return &storageGlobalParams.dbpath;
    _otherPath = path;
    return &_otherPath;
}

void Client::Context::finishInit(bool newOperation) {
    if (Lock::somethingWriteLocked() && FileAllocator::get()->inFailedState())
        uassertFailed(14031, "Can't take a write lock while out of disk space");

    _db = globalDatabaseHolder().getOrCreate(*_ns, *_path, _justCreated);
    verify(_db);
    if (_doVersion)
        checkNotStale();
    massert(16107, "Don't have a lock on: " + *_ns, Lock::atLeastReadLocked(*_ns));
    if (!newOperation) {
        enter();
        return;
    }
    _client->_context = this;
    if (CurOp* op = _client->curop())
        op->reset();
}

void Client::Context::enter() {
    _client->_context = this;
    if (CurOp* op = _client->curop())
        op->enter(*_ns, _db ? _db->getProfilingLevel() : 0);
}

void Client::Context::checkNotStale() const {
    const CurOp* op = _client->curop();
    // Without a CurOp the code is 0, which is none of the three exempt operations, so the version
    // is checked.
    const int opCode = op ? op->getOp() : 0;
    if (opCode == kOpUpdate || opCode == kOpGetMore || opCode == kOpDelete)
        return;
    std::string errmsg;
    ChunkVersion received;
    ChunkVersion wanted;
    if (!shardingFace().shardVersionOk(*_ns, errmsg, received, wanted)) {
        throw SendStaleConfigException(*_ns,
                                       "[" + *_ns + "] shard version not ok in Client::Context: " + errmsg,
                                       received, wanted);
    }
}

Client::Context::~Context() {
    if (CurOp* op = _client->curop()) {
        // The usage statistics are kept per lock kind; a context closed
        // outside any lock (the unchecked form) has none to record under,
        // and a destructor must not throw. The context's client is the
        // calling thread's, whose lock state Lock::isLocked reads.
        if (_client->lockState().threadState() != 0) {
            const std::uint64_t now = platform::readCycleCounter();
            op->recordGlobalTime(static_cast<long long>(_timer.microsUntil(now)));
            if (_timedLock)
                _timedLock->endHoldAt(now);
        }
        op->leave(this);
    }
    _client->_context = _oldContext;
}

bool Client::Context::inDB(const std::string& db, const std::string& path) const {
    if (*_path != path)
        return false;
    const std::string& ns = *_ns;
    if (ns == db)
        return true;
    // The dot keeps longer names apart: for db "test", "test.c" matches, but "test2.c" has '2' at
    // index 4 and does not.
    return ns.size() > db.size() && ns.compare(0, db.size(), db) == 0 && ns[db.size()] == '.';
}

Client::ReadContext::ReadContext(const std::string& ns, const std::string& path) {
    _lk.emplace(ns);
    if (Database* db = globalDatabaseHolder().get(ns, path)) {
        _c.emplace(path, ns, db);
        return;
    }
    if (Lock::isW()) {
        _c.emplace(ns, path);
        return;
    }
    // Releasing _lk would not give up the outer read lock, so the switch to a write lock below is
    // possible only when not nested.
    uassert(15928, "can't open a database from a nested read lock " + ns, !Lock::isNested());

    // Opening a database needs a write lock; readers take it only this once.
    _lk.reset();
    {
        Lock::GlobalWrite w;
        Context c(ns, path);
    }
    // No lock was held in between, so the context looks the database up afresh instead of taking
    // over a pointer from the block above.
    _lk.emplace(ns);
    _c.emplace(ns, path);
}

Client::ReadContext::~ReadContext() {
    // The context goes first: its destructor records the time only while the thread still holds a
    // lock.
    _c.reset();
    _lk.reset();
}

Client::WriteContext::WriteContext(const std::string& ns, const std::string& path) : _lk(ns), _c(ns, path) {}

}  // namespace telvo
