#include "telvo/db/operation/d_concurrency.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/global_lock.h"
#include "telvo/db/operation/lockstate.h"
#include "telvo/db/namespace_string.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/foundation/same_bytes.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/platform/clock.h"
#include "telvo/foundation/timer.h"
#include "telvo/util/concurrency/spin_lock.h"

namespace telvo {

namespace {

// ---- process-wide lock objects, built on first use and never destroyed ----

// The batch-apply lock: held shared by the outermost scoped lock of every
// thread that is not a batch participant (the thread's nested scoped locks
// are covered by that hold and take nothing); replication's batch applier
// holds it exclusively while it applies a batch. A reader enters whenever no
// thread holds it exclusively, also while one waits to. The exclusive holder
// may take it again in either mode: an exclusive request deepens its hold,
// a shared one takes nothing. A thread that holds it shared must not ask for
// it exclusively (failed assertion). Safe from any thread.
//
// Its counts live in the global lock's gate (global_lock.h), so that a
// database lock granted at once takes its batch hold and its intent mode
// with one atomic exchange; it is still ordered before every other lock.
class BatchApplyLock {
public:
    // A shared hold for the calling thread; false when its own exclusive
    // hold covers the request and nothing was taken. Waits while another
    // thread holds the lock exclusively, with pending set meanwhile.
    bool lockShared(LockState& ls) {
        GlobalLock& gate = globalLock();
        if (gate.tryLockBatchShared())
            return true;
        if (_exclusiveOwner.load(std::memory_order_relaxed) == std::this_thread::get_id())
            return false;
        ls.setLockPendingBatchWriter(true);
        gate.lockBatchShared();
        ls.setLockPendingBatchWriter(false);
        return true;
    }
    void unlockShared() {
        globalLock().unlockBatchShared();
    }
    void lockExclusive() {
        // Only the owner itself can find its own id here, so a relaxed load
        // tells a nested request apart from another thread's.
        if (_exclusiveOwner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            ++_exclusiveDepth;
            return;
        }
        globalLock().lockBatchExclusive();
        _exclusiveOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        _exclusiveDepth = 1;
    }
    void unlockExclusive() {
        const auto owner = _exclusiveOwner.load(std::memory_order_relaxed);
        verify(owner == std::this_thread::get_id() && _exclusiveDepth > 0);
        if (--_exclusiveDepth != 0)
            return;
        _exclusiveOwner.store(std::thread::id(), std::memory_order_relaxed);
        globalLock().unlockBatchExclusive();
    }

private:
    std::atomic<std::thread::id> _exclusiveOwner{};
    int _exclusiveDepth = 0;  // the owner's alone
};

BatchApplyLock& batchApplyLock() {
    static BatchApplyLock* const lock = new BatchApplyLock;
    return *lock;
}

// The lock objects of every ordinary database ever locked; entries are never
// removed, so a pointer a thread remembers stays valid. The mutex guards
// lookups, insertions and the walk of the status report, and is never held
// while waiting for a database lock.
struct DatabaseLocks {
    std::mutex mutex;
    std::unordered_map<std::string, DatabaseRWLock*> locks;
};

DatabaseLocks& dbLocks() {
    static DatabaseLocks* const table = new DatabaseLocks;
    return *table;
}

// ---- the journal's hooks ----

constinit RegisteredHook<WriteLockJournalHooks*> journalHooks;

constinit std::atomic<bool> databaseLocksAtOnce{true};

// The hook may commit the journal's group before the grant: the acquisition
// counts that time as waited.
void journalBeforeWriteLock(Lock::ScopedLock& holder) {
    WriteLockJournalHooks* const hooks = journalHooks.get();
    if (hooks && hooks->mayWorkBeforeWriteLock()) {
        holder.acquireWaits();
        hooks->beforeWriteLock();
    }
}

void journalBeforeWriteUnlock() {
    if (WriteLockJournalHooks* const hooks = journalHooks.get())
        hooks->beforeWriteUnlock();
}

// ---- the scoped locks' timer ----

// Every timed hold reads the timer at its start and its end, so it reads the
// cycle counter rather than the kernel's clock.
std::uint64_t lockTimerNow() {
    return platform::readCycleCounter();
}

// ---- the calling thread's records ----

LockState& lockState() {
    return cc().lockState();
}

// The expression texts of the checks below read "threadState() == ...";
// the steps that get the LockState passed in read it through a local of the
// same name.
char threadState() {
    return lockState().threadState();
}

// A database holder's name for a relock (the holders' _what). The plain
// road copies the text it is given; a relock gives that copy back, which
// stays. The roads granted at once copy nothing, since the lock object they
// take names the database (a lock object lives until the process ends); a
// temporary release then copies that name, before the object is let go and
// another lock of the thread changes the database it last locked. The
// database's name alone finds the same database as the text it came from.
// Until a copy is made there is no string at all, so that a holder granted
// at once neither builds nor destroys one. keepGivenName returns the copy.
StringData keepGivenName(std::optional<std::string>& kept, StringData what) {
    if (!kept)
        kept.emplace(what.rawData(), what.size());
    else if (what.rawData() != kept->data())
        kept->assign(what.rawData(), what.size());
    return *kept;
}

void keepHeldName(std::optional<std::string>& kept, const DatabaseRWLock* held) {
    if (!kept && held)
        kept.emplace(held->name());
}

// The name a relock takes; empty when none was kept.
StringData keptName(const std::optional<std::string>& kept) {
    return kept ? StringData(*kept) : StringData();
}

// The text given with its length: the steps take it by value, and a C
// string's length would otherwise be counted again by each of them.
inline StringData measuredOnce(StringData given) {
    return StringData(given.rawData(), given.size());
}

// The same text: a length test first, so that most names are told apart
// without reading them. The length passed on is b's, which is a constant
// where b is a fixed name.
inline bool sameName(StringData a, StringData b) {
    return a.size() == b.size() && sameBytes(a.rawData(), b.rawData(), b.size());
}

// Whether what names the database this thread locked last (a name
// nsToDatabaseSubstring gave, so without a dot), alone or as the prefix of
// a namespace; no search for the dot.
bool namesLastDatabase(const LockState& ls, StringData what) {
    const std::string& last = ls.otherName();
    const std::size_t lastSize = last.size();
    return lastSize != 0 && what.size() >= lastSize && (what.size() == lastSize || what[lastSize] == '.') &&
        sameBytes(what.rawData(), last.data(), lastSize);
}

// LockState::isLocked, answered without the search for the dot when ns
// names the database this thread holds: that name passed
// nsToDatabaseSubstring's checks when it was locked, so the checked road
// would give the same answer. The write paths ask this several times for
// every statement.
bool holdsDatabaseOf(const LockState& ls, StringData ns) {
    return (ls.otherCount() != 0 && namesLastDatabase(ls, ns)) || ls.isLocked(ns);
}

// The database part of what. The database this thread locked last is
// recognized by namesLastDatabase, and *isLast says so; any other text goes
// through nsToDatabaseSubstring and its checks.
StringData databaseOf(const LockState& ls, StringData what, bool* isLast) {
    const std::size_t lastSize = ls.otherName().size();
    *isLast = namesLastDatabase(ls, what);
    if (*isLast)
        return StringData(what.rawData(), lastSize);
    return nsToDatabaseSubstring(what);
}

// The statistics of the calling thread's current operation, or null.
LockStat* operationLockStat() {
    CurOp* operation = cc().curop();
    return operation ? &operation->lockStat() : nullptr;
}

// Takes a lock through take when that needs no wait; otherwise tells the
// holder that its acquisition waits and takes it through wait.
template <class Take, class Wait>
void takeOrWait(Lock::ScopedLock& holder, Take take, Wait wait) {
    if (!take()) {
        holder.acquireWaits();
        wait();
    }
    holder.tookLock();
}

// ---- state-checked steps: each sets the thread's state and calls the global lock ----

// The road of a database lock granted at once and the releases of database
// locks are flattened (every call in them that this file can inline is
// inlined), because an uncontended lock is on every request and its calls
// cost more than its work. The steps of the plain road stay out of line
// (noinline), so that the flattening copies only the short steps it runs.

[[gnu::noinline]] void lock_r(LockState& ls, Lock::ScopedLock& holder) {
    const auto threadState = [&ls] { return ls.threadState(); };
    verify(threadState() == 0);
    ls.locked('r');
    GlobalLock& global = globalLock();
    takeOrWait(holder, [&] { return global.try_lock_r(); }, [&] { global.lock_r(); });
}

[[gnu::noinline]] void lock_w(LockState& ls, Lock::ScopedLock& holder) {
    const auto threadState = [&ls] { return ls.threadState(); };
    verify(threadState() == 0);
    journalBeforeWriteLock(holder);
    ls.locked('w');
    GlobalLock& global = globalLock();
    takeOrWait(holder, [&] { return global.try_lock_w(); }, [&] { global.lock_w(); });
}

// The time under 'W': one holder at a time, so one start time. Both fields
// change together under the spin lock, so that a reader never counts a
// finished hold twice.
struct WriteLockedTime {
    SpinLock lock;
    long long totalMicros = 0;
    // The monotonic time the hold in progress began; -1 when none is.
    long long heldSinceMicros = -1;
};
WriteLockedTime& writeLockedTime = *new WriteLockedTime;
const Timer& writeLockClock = *new Timer;

void noteGlobalWriteLockAcquired() {
    std::lock_guard<SpinLock> lk(writeLockedTime.lock);
    writeLockedTime.heldSinceMicros = static_cast<long long>(writeLockClock.micros());
}

void noteGlobalWriteLockReleased() {
    std::lock_guard<SpinLock> lk(writeLockedTime.lock);
    if (writeLockedTime.heldSinceMicros >= 0)
        writeLockedTime.totalMicros +=
            static_cast<long long>(writeLockClock.micros()) - writeLockedTime.heldSinceMicros;
    writeLockedTime.heldSinceMicros = -1;
}

[[gnu::noinline]] void lock_R(LockState& ls, Lock::ScopedLock& holder) {
    const char state = ls.threadState();
    if (state != 0)
        massertFailed(16103, "can't lock_R, threadState=" + std::to_string(static_cast<int>(state)));
    ls.locked('R');
    GlobalLock& global = globalLock();
    takeOrWait(holder, [&] { return global.try_lock_R(); }, [&] { global.lock_R(); });
}

[[gnu::noinline]] void lock_W(LockState& ls, Lock::ScopedLock& holder) {
    const char state = ls.threadState();
    if (state != 0) {
        log() << "can't lock_W, threadState=" << static_cast<int>(state);
        fassertFailed(16114);
    }
    journalBeforeWriteLock(holder);
    ls.locked('W');
    GlobalLock& global = globalLock();
    takeOrWait(holder, [&] { return global.try_lock_W(); }, [&] { global.lock_W(); });
    noteGlobalWriteLockAcquired();
}

// A timed attempt: granted at once, or after a wait of at most millis; false
// when it gives up.
template <class Take, class TakeWithin>
bool takeWithin(Lock::ScopedLock& holder, int millis, Take take, TakeWithin takeWithin) {
    if (!take()) {
        holder.acquireWaits();
        if (!takeWithin(millis))
            return false;
    }
    holder.tookLock();
    return true;
}

[[gnu::noinline]] bool lock_R_try(LockState& ls, Lock::ScopedLock& holder, int millis) {
    const auto threadState = [&ls] { return ls.threadState(); };
    verify(threadState() == 0);
    GlobalLock& global = globalLock();
    if (!takeWithin(holder, millis, [&] { return global.try_lock_R(); },
                    [&](int within) { return global.lock_R_try(within); }))
        return false;
    ls.locked('R');
    return true;
}

[[gnu::noinline]] bool lock_W_try(LockState& ls, Lock::ScopedLock& holder, int millis) {
    const auto threadState = [&ls] { return ls.threadState(); };
    verify(threadState() == 0);
    GlobalLock& global = globalLock();
    if (!takeWithin(holder, millis, [&] { return global.try_lock_W(); },
                    [&](int within) { return global.lock_W_try(within); }))
        return false;
    ls.locked('W');
    noteGlobalWriteLockAcquired();
    return true;
}

// withBatchHold: the holder's batch hold goes with the mode, in one exchange.
void unlock_r(LockState& ls, bool withBatchHold = false) {
    const auto threadState = [&ls] { return ls.threadState(); };
    wassert(threadState() == 'r');
    ls.unlocked();
    if (withBatchHold)
        globalLock().unlockBatchSharedAndIntent(false);
    else
        globalLock().unlock_r();
}

void unlock_w(LockState& ls, bool withBatchHold = false) {
    const auto threadState = [&ls] { return ls.threadState(); };
    journalBeforeWriteUnlock();
    wassert(threadState() == 'w');
    ls.unlocked();
    if (withBatchHold)
        globalLock().unlockBatchSharedAndIntent(true);
    else
        globalLock().unlock_w();
}

[[gnu::noinline]] void unlock_R(LockState& ls) {
    const auto threadState = [&ls] { return ls.threadState(); };
    wassert(threadState() == 'R');
    ls.unlocked();
    globalLock().unlock_R();
}

[[gnu::noinline]] void unlock_W(LockState& ls) {
    const auto threadState = [&ls] { return ls.threadState(); };
    wassert(threadState() == 'W');
    journalBeforeWriteUnlock();
    ls.unlocked();
    noteGlobalWriteLockReleased();
    globalLock().unlock_W();
}

// ---- database locks, shared by Lock::DBWrite and Lock::DBRead ----

struct DatabaseLockMode {
    bool exclusive;
    int count;           // the sign recorded in the LockState
    int emptyName;       // fatal
    int twoDatabases;    // message assertion
    int nestableHeld;    // message assertion
    int secondLock;      // fatal: the holder already locked a lock object
    int secondNestable;  // fatal: the same for a nestable lock
};

constexpr DatabaseLockMode kWriteMode{true, +1, 16252, 16106, 16098, 16134, 16132};
constexpr DatabaseLockMode kReadMode{false, -1, 16255, 16099, 16100, 16135, 16133};

void lockObject(DatabaseRWLock& lock, const DatabaseLockMode& mode, Lock::ScopedLock& holder) {
    if (mode.exclusive)
        takeOrWait(holder, [&] { return lock.try_lock(); }, [&] { lock.lock(); });
    else
        takeOrWait(holder, [&] { return lock.try_lock_shared(); }, [&] { lock.lock_shared(); });
}

// Locks the ordinary database db unless the thread already holds it;
// isLast: databaseOf found db to be the database this thread locked last.
[[gnu::noinline]] void lockOther(LockState& ls, Lock::ScopedLock& holder, StringData db, bool isLast,
                                 const DatabaseLockMode& mode, DatabaseRWLock*& weLocked) {
    fassert(mode.emptyName, !db.empty());
    const bool lastDatabase = isLast || sameName(db, ls.otherName());
    if (ls.otherCount() != 0) {
        if (lastDatabase)
            return;
        massertFailed(mode.twoDatabases, "internal error tried to lock two databases at the same time. old:" +
                                             ls.otherName() + " new:" + db.toString());
    }
    if (ls.nestableCount() != 0)
        massertFailed(mode.nestableHeld, "can't dblock:" + db.toString() + " when local or admin is already locked");
    if (!lastDatabase) {
        DatabaseLocks& table = dbLocks();
        std::unique_lock<std::mutex> lk(table.mutex, std::try_to_lock);
        if (!lk.owns_lock()) {
            holder.acquireWaits();
            lk.lock();
        }
        DatabaseRWLock*& entry = table.locks[db.toString()];
        if (!entry)
            entry = new DatabaseRWLock(db);
        ls.lockedOther(db, mode.count, entry);
    } else {
        // The database this thread locked last: no table, no mutex.
        ls.lockedOther(mode.count);
    }
    fassert(mode.secondLock, weLocked == nullptr);
    lockObject(*ls.otherLock(), mode, holder);
    weLocked = ls.otherLock();
}

void unlockObject(Lock::ScopedLock& holder, LockState& ls, DatabaseRWLock*& weLocked, bool nested,
                  const DatabaseLockMode& mode) {
    if (!weLocked)
        return;
    holder.recordTime();
    if (nested) {
        ls.unlockedNestable();
        if (mode.exclusive)
            weLocked->unlock();
        else
            weLocked->unlock_shared();
    } else {
        // An ordinary database's object (lockOther's or lockDatabaseAtOnce's).
        ls.unlockedOther();
        SimpleRWLock& rw = weLocked->ordinaryLock();
        if (mode.exclusive)
            rw.unlock();
        else
            rw.unlock_shared();
    }
    weLocked = nullptr;
}

}  // namespace

long long globalWriteLockedMicros() {
    std::lock_guard<SpinLock> lk(writeLockedTime.lock);
    long long total = writeLockedTime.totalMicros;
    if (writeLockedTime.heldSinceMicros >= 0)
        total += static_cast<long long>(writeLockClock.micros()) - writeLockedTime.heldSinceMicros;
    return total;
}

void setDatabaseLocksAtOnce(bool enabled) {
    databaseLocksAtOnce.store(enabled, std::memory_order_relaxed);
}

WriteLockJournalHooks* setWriteLockJournalHooks(WriteLockJournalHooks* hooks) {
    return journalHooks.set(hooks);
}

// ---- lock objects ----

NestableDB nestableOf(StringData db) {
    static constexpr StringData kLocalName("local");
    static constexpr StringData kAdminName("admin");
    if (sameName(db, kLocalName))
        return NestableDB::local;
    if (sameName(db, kAdminName))
        return NestableDB::admin;
    return NestableDB::none;
}

DatabaseRWLock::DatabaseRWLock(StringData name) : _rw(name), _sharedLatching(name != StringData("local")) {}

void DatabaseRWLock::lock() {
    if (_sharedLatching)
        _rw.lock();
    else
        _m.lock();
}

void DatabaseRWLock::unlock() {
    if (_sharedLatching)
        _rw.unlock();
    else
        _m.unlock();
}

void DatabaseRWLock::lock_shared() {
    if (_sharedLatching)
        _rw.lock_shared();
    else
        _m.lock();
}

void DatabaseRWLock::unlock_shared() {
    if (_sharedLatching)
        _rw.unlock_shared();
    else
        _m.unlock();
}

bool DatabaseRWLock::try_lock() {
    return _sharedLatching ? _rw.try_lock() : _m.try_lock();
}

bool DatabaseRWLock::try_lock_shared() {
    return _sharedLatching ? _rw.try_lock_shared() : _m.try_lock();
}

DatabaseRWLock& nestableLock(NestableDB db) {
    static DatabaseRWLock* const local = new DatabaseRWLock("local");
    static DatabaseRWLock* const admin = new DatabaseRWLock("admin");
    verify(db != NestableDB::none);
    return db == NestableDB::local ? *local : *admin;
}

// ---- queries about the calling thread ----

int Lock::isLocked() {
    return threadState();
}

bool Lock::isW() {
    return threadState() == 'W';
}

bool Lock::isR() {
    return threadState() == 'R';
}

bool Lock::isReadLocked() {
    const char state = threadState();
    return state == 'R' || state == 'r';
}

bool Lock::somethingWriteLocked() {
    const char state = threadState();
    return state == 'W' || state == 'w';
}

bool Lock::isNested() {
    return lockState().recursiveCount() > 1;
}

bool Lock::isWriteLocked(StringData ns) {
    const LockState& ls = lockState();
    const char state = ls.threadState();
    if (state == 'W')
        return true;
    return state == 'w' && holdsDatabaseOf(ls, ns);
}

bool Lock::atLeastReadLocked(StringData ns) {
    const LockState& ls = lockState();
    switch (ls.threadState()) {
        case 0:
            return false;
        case 'R':
        case 'W':
            return true;
        default:
            return holdsDatabaseOf(ls, ns);
    }
}

void Lock::assertAtLeastReadLocked(StringData ns) {
    if (atLeastReadLocked(ns))
        return;
    log() << "error expected " << ns << " to be locked ";
    lockState().dump();
    massertFailed(16104, "expected to be read locked for " + ns.toString());
}

void Lock::assertWriteLocked(StringData ns) {
    if (isWriteLocked(ns))
        return;
    lockState().dump();
    massertFailed(16105, "expected to be write locked for " + ns.toString());
}

void Lock::markBatchParticipant() {
    lockState().setIsBatchParticipant();
}

Lock::ParallelBatchWriterMode::ParallelBatchWriterMode() {
    // A shared hold of the calling thread's own would never let the
    // exclusive one in.
    if (Client* client = currentClientOrNull()) {
        const ScopedLock* outermost = client->lockState().scopedLk();
        const bool holdsShared = outermost && outermost->_batchHeld;
        verify(!holdsShared);
    }
    batchApplyLock().lockExclusive();
}

Lock::ParallelBatchWriterMode::~ParallelBatchWriterMode() {
    batchApplyLock().unlockExclusive();
}

void dumpLockState() {
    lockState().dump();
}

// ---- Lock::ScopedLock ----

Lock::ScopedLock::ScopedLock(char type, bool mayDeferBatchHold) : _lockState(lockState()), _type(type) {
    if (_lockState.recursiveCount() == 0) {
        if (mayDeferBatchHold && !_lockState.isBatchParticipant())
            _batchDeferred = true;
        else
            takeBatchHold(_lockState);
    }
    _lockState.enterScopedLock(this);
}

void Lock::ScopedLock::takeDeferredBatchHold() {
    if (!_batchDeferred)
        return;
    _batchDeferred = false;
    takeBatchHold(_lockState);
}

bool Lock::ScopedLock::releaseBatchHoldWithIntent() {
    if (!_batchWithIntent)
        return false;
    _batchWithIntent = false;
    _batchHeld = false;
    return true;
}

// Every step here only tries, so no wait happens out of the order of the
// plain road: a step that would wait gives back what the earlier ones took,
// and the caller takes the plain road from its start. The thread's last
// database is never "local" or "admin", whose locks are not remembered.
// A batch participant's holders take no batch hold on either road (and
// never defer one), so such a holder takes the intent mode alone, as lock_r
// and lock_w do.
[[gnu::flatten]] bool Lock::ScopedLock::lockDatabaseAtOnce(StringData what, bool write,
                                                            DatabaseRWLock*& weLocked) {
    LockState& ls = _lockState;
    // The road with the batch hold and the participant's, each made apart
    // so that neither tests which it is.
    const auto lockAtOnce = [&](auto withBatchHoldType) {
        constexpr bool withBatchHold = decltype(withBatchHoldType)::value;
        if (ls.threadState() != 0 || ls.otherCount() != 0 || ls.nestableCount() != 0 || !namesLastDatabase(ls, what))
            return false;
        WriteLockJournalHooks* const hooks = write ? journalHooks.get() : nullptr;
        if (hooks && hooks->mayWorkBeforeWriteLock())
            return false;
        // The records come first, as on the plain road, where the database and
        // the state are recorded before their locks are tried; a refusal takes
        // them back.
        ls.lockedOther(write ? kWriteMode.count : kReadMode.count);
        ls.locked(write ? 'w' : 'r');
        const auto takeRecordsBack = [&ls] {
            ls.unlocked();
            ls.unlockedOther();
        };
        DatabaseRWLock* const lock = ls.otherLock();
        SimpleRWLock& rw = lock->ordinaryLock();
        LockState::AcquisitionScope scope(this, ls);
        if (!(write ? rw.try_lock() : rw.try_lock_shared())) {
            takeRecordsBack();
            return false;
        }
        // No beforeWriteLock: the hooks, if any, said that it does nothing.
        GlobalLock& global = globalLock();
        bool intentTaken;
        if constexpr (withBatchHold)
            intentTaken = global.tryLockBatchSharedAndIntent(write);
        else
            intentTaken = write ? global.try_lock_w() : global.try_lock_r();
        if (!intentTaken) {
            takeRecordsBack();
            if (write)
                rw.unlock();
            else
                rw.unlock_shared();
            return false;
        }
        if constexpr (withBatchHold) {
            _batchDeferred = false;
            _batchHeld = true;
            _batchWithIntent = true;
        }
        weLocked = lock;
        // The statistics getRelevantLockStat finds in this state.
        scope.grantedAtOnce(lock->stats());
        return true;
    };
    if (!databaseLocksAtOnce.load(std::memory_order_relaxed))
        return false;
    if (_batchDeferred)
        return lockAtOnce(std::true_type{});
    return ls.isBatchParticipant() && lockAtOnce(std::false_type{});
}

Lock::ScopedLock::~ScopedLock() {
    LockState& ls = _lockState;
    const int prev = ls.recursiveCount();
    ScopedLock* outermost = ls.leaveScopedLock();
    fassert(16171, prev != 1 || outermost == this);
    releaseBatchHold();
}

void Lock::ScopedLock::takeBatchHold(LockState& ls) {
    if (ls.isBatchParticipant())
        return;
    releaseBatchHold();
    _batchHeld = batchApplyLock().lockShared(ls);
}

void Lock::ScopedLock::releaseBatchHold() {
    if (!_batchHeld)
        return;
    _batchHeld = false;
    releaseBatchHoldNow();
}

// Out of line: an outermost database lock granted at once gives its batch
// hold back with its intent mode, so its release seldom comes here.
[[gnu::noinline]] void Lock::ScopedLock::releaseBatchHoldNow() {
    batchApplyLock().unlockShared();
}

void Lock::ScopedLock::acquireWaits() {
    if (_acquireWaiting)
        return;
    _acquireWaiting = true;
    _timerStart = lockTimerNow();
}

long long Lock::ScopedLock::acquireFinished(LockStat* stat) {
    _stat = stat;
    long long micros = 0;
    if (_acquireWaiting || _acquireTookLock) {
        const std::uint64_t now = lockTimerNow();
        if (_acquireWaiting)
            micros = cycleCounterMicros(_timerStart, now);
        _timerStart = now;
        _holdTimed = true;
    }
    _acquireWaiting = false;
    _acquireTookLock = false;
    // Zero adds nothing to any counter: no need to find the operation.
    if (micros != 0) {
        if (LockStat* operation = operationLockStat())
            operation->recordAcquireTimeMicros(_type, micros);
    }
    return micros;
}

void Lock::ScopedLock::acquireFinishedTookLock(LockStat* stat) {
    if (_acquireWaiting) [[unlikely]] {
        tookLock();
        acquireFinished(stat);
        return;
    }
    _stat = stat;
    _timerStart = lockTimerNow();
    _holdTimed = true;
    _acquireTookLock = false;
}

// The acquisition scope of LockState is defined beside the timer it
// finishes, so that an acquisition granted at once runs its whole end
// without a call.
LockState::AcquisitionScope::AcquisitionScope(Lock::ScopedLock* lock, LockState& lockState)
    : _lock(lock), _lockState(lockState) {
    _lockState._lockPending.store(true, std::memory_order_relaxed);
}

LockState::AcquisitionScope::~AcquisitionScope() {
    if (_ended)
        return;
    _lockState._lockPending.store(false, std::memory_order_relaxed);
    LockStat* stat = _lockState.getRelevantLockStat();
    // An acquisition that failed before the thread's state was set has
    // nothing to charge.
    if (!stat || _lockState.threadState() == 0)
        return;
    const long long micros = _lock->acquireFinished(stat);
    stat->recordAcquireTimeMicros(_lockState.threadState(), micros);
}

void LockState::AcquisitionScope::grantedAtOnce(LockStat& stat) {
    _lockState._lockPending.store(false, std::memory_order_relaxed);
    _lock->acquireFinishedTookLock(&stat);
    _ended = true;
}

void Lock::ScopedLock::recordTime() {
    const bool endGiven = _holdEndGiven;
    _holdEndGiven = false;
    if (!_holdTimed)
        return;
    const long long micros = cycleCounterMicros(_timerStart, endGiven ? _holdEnd : lockTimerNow());
    if (micros == 0)
        return;
    chargeTimeHeld(micros);
}

// Out of line: most holds are shorter than a microsecond and charge nothing,
// and the flattened releases then carry none of this.
[[gnu::noinline]] void Lock::ScopedLock::chargeTimeHeld(long long micros) {
    if (_stat)
        _stat->recordLockTimeMicros(_type, micros);
    if (LockStat* operation = operationLockStat())
        operation->recordLockTimeMicros(_type, micros);
}

void Lock::ScopedLock::resetTime() {
    _timerStart = lockTimerNow();
    _holdTimed = true;
}

// ---- Lock::TempRelease ----

Lock::TempRelease::TempRelease() : cant(Lock::isNested()) {
    if (cant)
        return;
    LockState& ls = lockState();
    fassert(16116, ls.recursiveCount() == 1);
    fassert(16117, ls.threadState() != 0);
    _scopedLk = ls.leaveScopedLock();
    fassert(16118, _scopedLk != nullptr);
    // The time held is charged here, once; a database holder's own release
    // then finds its period already restarted and adds nothing.
    _scopedLk->recordTime();
    _scopedLk->resetTime();
    _scopedLk->_tempRelease();
    _scopedLk->releaseBatchHold();
}

Lock::TempRelease::~TempRelease() {
    if (cant)
        return;
    fassert(16119, _scopedLk != nullptr);
    LockState& ls = lockState();
    fassert(16120, ls.threadState() == 0);
    ls.enterScopedLock(_scopedLk);
    _scopedLk->takeBatchHold(ls);
    _scopedLk->resetTime();
    _scopedLk->_relock();
}

// ---- Lock::GlobalWrite ----

Lock::GlobalWrite::GlobalWrite(bool stopGreed, int timeoutMillis) : ScopedLock('W') {
    (void)stopGreed;
    LockState& ls = _lockState;
    _noop = ls.threadState() == 'W';
    if (_noop)
        return;
    LockState::AcquisitionScope scope(this, ls);
    if (timeoutMillis == -1)
        lock_W(ls, *this);
    else if (!lock_W_try(ls, *this, timeoutMillis))
        throw DBTryLockTimeoutException();
}

Lock::GlobalWrite::~GlobalWrite() {
    if (_noop)
        return;
    recordTime();
    LockState& ls = _lockState;
    if (ls.threadState() == 'R')  // downgraded
        unlock_R(ls);
    else
        unlock_W(ls);
}

void Lock::GlobalWrite::downgrade() {
    const bool noop = _noop;
    verify(!noop);
    verify(threadState() == 'W');
    noteGlobalWriteLockReleased();
    globalLock().downgradeWtoR();
    _lockState.changeLockState('R');
}

void Lock::GlobalWrite::upgrade() {
    const bool noop = _noop;
    verify(!noop);
    verify(threadState() == 'R');
    globalLock().upgradeRtoW();
    noteGlobalWriteLockAcquired();
    _lockState.changeLockState('W');
}

void Lock::GlobalWrite::_tempRelease() {
    fassert(16121, !_noop);
    LockState& ls = _lockState;
    switch (ls.threadState()) {
        case 'R':
            fassertFailed(16122);
        case 'W':
            unlock_W(ls);
            return;
        default:
            fassertFailed(16123);
    }
}

void Lock::GlobalWrite::_relock() {
    fassert(16125, !_noop);
    LockState& ls = _lockState;
    fassert(16126, ls.threadState() == 0);
    LockState::AcquisitionScope scope(this, ls);
    lock_W(ls, *this);
}

// ---- Lock::GlobalRead ----

Lock::GlobalRead::GlobalRead(int timeoutMillis) : ScopedLock('R') {
    LockState& ls = _lockState;
    _noop = ls.isRW();
    if (_noop)
        return;
    LockState::AcquisitionScope scope(this, ls);
    if (timeoutMillis == -1)
        lock_R(ls, *this);
    else if (!lock_R_try(ls, *this, timeoutMillis))
        throw DBTryLockTimeoutException();
}

Lock::GlobalRead::~GlobalRead() {
    if (_noop)
        return;
    recordTime();
    unlock_R(_lockState);
}

void Lock::GlobalRead::_tempRelease() {
    fassert(16127, !_noop);
    LockState& ls = _lockState;
    if (ls.threadState() != 'R')
        fassertFailed(16128);
    unlock_R(ls);
}

void Lock::GlobalRead::_relock() {
    fassert(16129, !_noop);
    LockState& ls = _lockState;
    fassert(16130, ls.threadState() == 0);
    LockState::AcquisitionScope scope(this, ls);
    lock_R(ls, *this);
}

// ---- Lock::DBWrite ----

// Flattened, as is the holder's destructor, so that a lock granted at once
// makes no call of this file's own.
[[gnu::flatten]] Lock::DBWrite::DBWrite(StringData dbOrNs) : ScopedLock('w', true) {
    const StringData what = measuredOnce(dbOrNs);
    // Every oplog entry's lock of "local" is granted here, without a call.
    if (lockNestedLocalAtOnce(what))
        return;
    try {
        lockDBOtherwise(what);
    } catch (...) {
        // The destructor of a holder whose constructor failed does not run:
        // give back what this one took before the refusal.
        unlockDB();
        throw;
    }
}

// Flattened for the oplog entries' nested lock of "local", released here
// for every entry.
[[gnu::flatten]] Lock::DBWrite::~DBWrite() {
    unlockDB();
}

void Lock::DBWrite::_tempRelease() {
    keepHeldName(_what, _weLocked);
    unlockDB();
}

void Lock::DBWrite::_relock() {
    lockDB(keptName(_what));
}

void Lock::DBWrite::lockDB(StringData what) {
    if (lockNestedLocalAtOnce(what))
        return;
    lockDBOtherwise(what);
}

// An empty name never passes lockNestedLocalAtOnce's test of the name, so
// the check of the name still comes before any lock is taken.
void Lock::DBWrite::lockDBOtherwise(StringData what) {
    fassert(16253, !what.empty());
    if (lockDatabaseAtOnce(what, true, _weLocked)) {
        _lockedIntent = true;
        return;
    }
    lockDBPlain(what);
}

// Kept out of the flattened constructor, so that the road of a lock granted
// at once keeps its values in registers.
[[gnu::noinline]] void Lock::DBWrite::lockDBPlain(StringData what) {
    const StringData kept = keepGivenName(_what, what);
    LockState& ls = _lockState;
    takeDeferredBatchHold();
    LockState::AcquisitionScope scope(this, ls);
    _lockedIntent = false;
    _lockedGlobalWrite = false;
    _weLocked = nullptr;
    const char state = ls.threadState();
    if (state == 'r' || state == 'R')
        massertFailed(16186, "can't get a DBWrite while having a read lock");
    if (state == 'W')
        return;
    bool isLast = false;
    const StringData db = databaseOf(ls, kept, &isLast);
    const NestableDB nestable = nestableOf(db);
    if (nestable == NestableDB::admin) {
        lock_W(ls, *this);
        _lockedGlobalWrite = true;
        return;
    }
    auto lockTop = [&] {
        const char current = ls.threadState();
        if (current == 0) {
            lock_w(ls, *this);
            _lockedIntent = true;
        } else if (current != 'w') {
            verify(false);
        }
    };
    if (nestable == NestableDB::none) {
        lockOther(ls, *this, db, isLast, kWriteMode, _weLocked);
        lockTop();
        return;
    }
    lockTop();
    _nested = true;
    if (ls.nestableCount() != 0) {
        if (nestable != ls.whichNestable()) {
            error() << "can't lock local and admin db at the same time " << static_cast<int>(nestable) << ' '
                    << static_cast<int>(ls.whichNestable());
            fassertFailed(16131);
        }
        verify(ls.nestableCount() > 0);
        return;
    }
    fassert(kWriteMode.secondNestable, _weLocked == nullptr);
    ls.lockedNestable(nestable, kWriteMode.count);
    _weLocked = &nestableLock(nestable);
    lockObject(*_weLocked, kWriteMode, *this);
}

// The oplog's write of "local" under the caller's database write lock. The
// plain road finds the same: the thread's intent mode covers it, and the
// local lock object is taken exclusively, its hold timed from the grant and
// charged to that object's statistics; a grant at once waited no time, so
// nothing is charged as acquiring.
//
// Under the thread's own hold of "local" (a replication batch's oplog
// write takes it around every entry's) the plain road takes nothing: the
// holder is nested, its hold is not timed and its acquisition charges zero,
// which adds to no counter. Nothing is taken here either, nor is the thread
// marked as waiting for a lock: the plain road marks it only between two of
// its own steps, with no wait, so a reader may find it unmarked there too.
[[gnu::flatten]] inline bool Lock::DBWrite::lockNestedLocalAtOnce(StringData what) {
    static constexpr StringData kLocalName("local");
    LockState& ls = _lockState;
    if (ls.threadState() != 'w' || !sameName(what, kLocalName) ||
        !databaseLocksAtOnce.load(std::memory_order_relaxed))
        return false;
    if (ls.nestableCount() != 0) {
        // Any other nesting (inside "admin", or inside a read of "local")
        // takes the plain road, which refuses it.
        if (ls.whichNestable() != NestableDB::local || ls.nestableCount() < 0)
            return false;
        _lockedIntent = false;
        _lockedGlobalWrite = false;
        _nested = true;
        return true;
    }
    // Found once: every oplog entry comes here.
    static DatabaseRWLock& local = nestableLock(NestableDB::local);
    if (!local.try_lock())
        return false;
    _lockedIntent = false;
    _lockedGlobalWrite = false;
    _nested = true;
    ls.lockedNestable(NestableDB::local, kWriteMode.count);
    _weLocked = &local;
    acquireFinishedTookLock(&local.stats());
    return true;
}

[[gnu::flatten]] void Lock::DBWrite::unlockDB() {
    LockState& ls = _lockState;
    unlockObject(*this, ls, _weLocked, _nested, kWriteMode);
    if (_lockedIntent)
        unlock_w(ls, releaseBatchHoldWithIntent());
    if (_lockedGlobalWrite)
        unlock_W(ls);
    _lockedIntent = false;
    _lockedGlobalWrite = false;
}

// ---- Lock::DBRead ----

// Flattened, as is the destructor, so that a lock granted at once makes no
// call of this file's own.
[[gnu::flatten]] Lock::DBRead::DBRead(StringData dbOrNs) : ScopedLock('r', true) {
    const StringData what = measuredOnce(dbOrNs);
    try {
        lockDB(what);
    } catch (...) {
        unlockDB();
        throw;
    }
}

[[gnu::flatten]] Lock::DBRead::~DBRead() {
    unlockDB();
}

void Lock::DBRead::_tempRelease() {
    keepHeldName(_what, _weLocked);
    unlockDB();
}

void Lock::DBRead::_relock() {
    lockDB(keptName(_what));
}

void Lock::DBRead::lockDB(StringData what) {
    fassert(16254, !what.empty());
    if (lockDatabaseAtOnce(what, false, _weLocked)) {
        _lockedIntent = true;
        return;
    }
    lockDBPlain(what);
}

// Kept out of the flattened constructor, as DBWrite's is.
[[gnu::noinline]] void Lock::DBRead::lockDBPlain(StringData what) {
    const StringData kept = keepGivenName(_what, what);
    LockState& ls = _lockState;
    takeDeferredBatchHold();
    LockState::AcquisitionScope scope(this, ls);
    _lockedIntent = false;
    _weLocked = nullptr;
    if (ls.isRW())
        return;
    bool isLast = false;
    const StringData db = databaseOf(ls, kept, &isLast);
    const NestableDB nestable = nestableOf(db);
    if (nestable == NestableDB::none)
        lockOther(ls, *this, db, isLast, kReadMode, _weLocked);
    const char current = ls.threadState();
    if (current == 0) {
        lock_r(ls, *this);
        _lockedIntent = true;
    } else if (current != 'r' && current != 'w') {
        verify(false);
    }
    if (nestable == NestableDB::none)
        return;
    _nested = true;
    // Any nestable lock already held, read or write, of either database,
    // covers a read.
    if (ls.nestableCount() != 0)
        return;
    ls.lockedNestable(nestable, kReadMode.count);
    fassert(kReadMode.secondNestable, _weLocked == nullptr);
    _weLocked = &nestableLock(nestable);
    lockObject(*_weLocked, kReadMode, *this);
}

[[gnu::flatten]] void Lock::DBRead::unlockDB() {
    LockState& ls = _lockState;
    unlockObject(*this, ls, _weLocked, _nested, kReadMode);
    if (_lockedIntent)
        unlock_r(ls, releaseBatchHoldWithIntent());
    _lockedIntent = false;
}

// ---- Lock::ExclusiveUpgrade ----

Lock::ExclusiveUpgrade::ExclusiveUpgrade() {
    LockState& ls = lockState();
    fassert(16187, ls.threadState() == 'w');
    ScopedLock* holder = ls.scopedLk();
    holder->recordTime();
    _gotUpgrade = globalLock().enterExclusive();
    if (_gotUpgrade) {
        ls.changeLockState('W');
        holder->resetTime();
    }
}

Lock::ExclusiveUpgrade::~ExclusiveUpgrade() {
    LockState& ls = lockState();
    ScopedLock* holder = ls.scopedLk();
    if (_gotUpgrade) {
        fassert(16188, ls.threadState() == 'W');
        holder->recordTime();
        globalLock().leaveExclusive();
        ls.changeLockState('w');
    } else {
        fassert(16189, ls.threadState() == 'w');
    }
    holder->resetTime();
}

// ---- the "locks" status report ----

void appendLockStatsReport(BSONObjBuilder& builder) {
    builder.append(".", globalLock().stats().report());
    builder.append("admin", nestableLock(NestableDB::admin).stats().report());
    builder.append("local", nestableLock(NestableDB::local).stats().report());
    DatabaseLocks& table = dbLocks();
    std::lock_guard<std::mutex> lk(table.mutex);
    for (const auto& [name, lock] : table.locks)
        builder.append(name, lock->stats().report());
}

}  // namespace telvo
