// The lock hierarchy: the process-wide global lock (global_lock.h), one
// reader/writer lock object per database, and the scoped classes of Lock
// through which every thread takes them. A thread is always in one state:
// 0 (nothing), 'W' (the global lock exclusively), 'R' (the global lock
// shared), 'w' (global intent to write plus one database's lock exclusively)
// or 'r' (intent to read plus one database's lock shared). A nested request
// that what the thread holds already covers takes nothing; every other
// nesting is refused with a message assertion, or is fatal when only a
// program error can cause it.
//
// The databases "local" and "admin" have lock objects of their own that may
// be taken inside a lock on one other database; a write lock on "admin" is
// the global write lock.
//
// Order of acquisition: the replication batch-apply lock (shared, by the
// thread's outermost scoped lock, which covers those nested in it); then, for
// an ordinary database, its lock object and then the global intent mode;
// for "local" (and reads of "admin"), the global intent mode and then the
// nestable lock. The registered WriteLockJournalHooks run before a thread
// waits for w or W and before it gives them up. An outermost lock on the
// ordinary database its thread locked last, when nothing needs a wait,
// takes the lock object and then the batch hold and intent mode together in
// one exchange (global_lock.h), and gives the last two back together; when a
// step would wait it gives back what it took and the order above follows.
//
// Every operation acts on the calling thread's client record and its
// LockState (failed assertion "c" without a client). Scoped locks belong to
// the thread that made them and must be destroyed on it, innermost first.
// The lock objects live until the process ends.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "telvo/db/operation/lockstat.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/concurrency/light_mutex.h"
#include "telvo/util/concurrency/simple_rw_lock.h"

namespace telvo {

class BSONObjBuilder;
class LockState;

// WriteLockJournalHooks: what the journal does around the global write
// modes (w and W): before a thread waits for one it commits the current
// group when enough was written, and before a thread gives one up its
// buffered write intents go to the commit job. The journal registers them
// once at start-up, from a static object beside its implementation, so that
// every program that can declare writes has them; without them nothing more
// happens. Called on the locking thread, with its client record.
class WriteLockJournalHooks {
public:
    virtual void beforeWriteLock() = 0;
    virtual void beforeWriteUnlock() = 0;
    // False when beforeWriteLock returns without doing anything (a journal
    // that is off): the acquisition then neither reads a clock nor calls it.
    virtual bool mayWorkBeforeWriteLock() const {
        return true;
    }

protected:
    ~WriteLockJournalHooks() = default;
};

// Installs hooks (null: none) and returns the ones they replace. Safe from
// any thread, with RegisteredHook's contract: the replaced hooks stay valid
// while a thread may still be calling them. Each call asks the hooks
// registered at that moment: a write lock taken under the old hooks is given
// up under the new ones.
WriteLockJournalHooks* setWriteLockJournalHooks(WriteLockJournalHooks* hooks);

// Microseconds the global write lock ('W') has been held since the process
// started, by every thread together, the hold in progress included; on a
// monotonic clock. Safe from any thread.
long long globalWriteLockedMicros();

// Whether a database lock may take the roads of a lock granted at once (an
// outermost one: one exchange for its batch hold and intent mode; a write of
// "local" inside a database's write lock: no reading of the name); on unless
// turned off. Tests turn it off to hold that road against the plain one. Safe from
// any thread; a lock already being taken may still go either way.
void setDatabaseLocksAtOnce(bool enabled);

// The databases whose locks may be nested inside another database's lock.
enum class NestableDB : int { none = 0, local = 1, admin = 2 };

// local for exactly "local", admin for exactly "admin", none otherwise.
NestableDB nestableOf(StringData db);

// The lock object of one database. "local" uses a plain mutex, so that its
// holders exclude one another even when they only read; every other
// database a reader/writer lock.
class DatabaseRWLock {
public:
    explicit DatabaseRWLock(StringData name);
    DatabaseRWLock(const DatabaseRWLock&) = delete;
    DatabaseRWLock& operator=(const DatabaseRWLock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
    // Take the lock only when that needs no wait; false (nothing taken)
    // otherwise.
    bool try_lock();
    bool try_lock_shared();

    // The reader/writer lock, which is the whole lock object of every
    // database but "local": the holders of such an object may take and give
    // it back here, without the test of which lock it uses.
    SimpleRWLock& ordinaryLock() {
        return _rw;
    }

    const std::string& name() const {
        return _rw.name();
    }
    LockStat& stats() {
        return _stats;
    }

private:
    SimpleRWLock _rw;
    // The lock of "local", a plain mutex taken for every oplog entry.
    LightMutex _m;
    const bool _sharedLatching;
    LockStat _stats;
};

// The lock object of "local" or "admin".
DatabaseRWLock& nestableLock(NestableDB db);

// Thrown when a timed global lock attempt gives up; nothing is then held and
// the thread's state is unchanged.
class DBTryLockTimeoutException : public std::exception {};

class Lock {
public:
    // The thread's state character as an integer; 0 when nothing is held.
    static int isLocked();
    static bool isW();
    static bool isR();
    // State 'R' or 'r'.
    static bool isReadLocked();
    // State 'W' or 'w'.
    static bool somethingWriteLocked();
    // The same as somethingWriteLocked; the storage layer's name for it.
    static bool isWriteLocked() {
        return somethingWriteLocked();
    }
    // The thread's scoped locks are nested (depth above 1).
    static bool isNested();
    // 'W', or 'w' on the database of ns.
    static bool isWriteLocked(StringData ns);
    // 'R' or 'W', or 'r'/'w' on the database of ns.
    static bool atLeastReadLocked(StringData ns);
    // Message assertion 16104 "expected to be read locked for <ns>" unless
    // atLeastReadLocked(ns), after logging the thread's lock status.
    static void assertAtLeastReadLocked(StringData ns);
    // Message assertion 16105 "expected to be write locked for <ns>" unless
    // isWriteLocked(ns), after logging the thread's lock status.
    static void assertWriteLocked(StringData ns);
    // The calling thread is a replication batch applier's worker: its scoped
    // locks skip the shared hold of the batch-apply lock.
    static void markBatchParticipant();

    // Holds the batch-apply lock exclusively for its lifetime: while a
    // replication batch is applied, every thread that is not a batch
    // participant waits before it takes any scoped lock. The holder takes it
    // while it holds no scoped lock.
    class ParallelBatchWriterMode {
    public:
        ParallelBatchWriterMode();
        ~ParallelBatchWriterMode();
        ParallelBatchWriterMode(const ParallelBatchWriterMode&) = delete;
        ParallelBatchWriterMode& operator=(const ParallelBatchWriterMode&) = delete;
    };

    class TempRelease;

    // The base of every holder. The timer measures the acquisition's wait
    // and then the holding period; the times go to the statistics of the
    // lock object held and of the thread's current operation.
    //
    // The clock is read only where a figure needs it: an acquisition that
    // gets every lock at once waited no time and reads the clock once, when
    // it is granted, to start the hold; one that must wait reads it when the
    // first wait begins and when it is granted (the reading that ends the
    // wait starts the hold); a nested acquisition that takes nothing reads
    // nothing. Each release of a timed hold reads it once.
    //
    // The clock is the cycle counter (platform::readCycleCounter: the
    // processor's time-stamp counter where the platform finds it usable, the
    // monotonic clock elsewhere); each timed period is charged in whole
    // microseconds, so a period under one microsecond adds nothing.
    class ScopedLock {
    public:
        virtual ~ScopedLock();
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

        // Steps of an acquisition. acquireWaits: the step about to run may
        // wait (its attempt to take its lock at once failed, or it may do
        // work that delays the grant); the acquisition's time runs from the
        // first call. tookLock: a step took a lock, whose hold is timed.
        void acquireWaits();
        void tookLock() {
            _acquireTookLock = true;
        }
        // Ends the acquisition: makes stat the object fed from now on, starts
        // the hold's timer when a lock was taken or the acquisition waited,
        // and charges the microseconds waited (0 when nothing waited) to the
        // current operation; returns them.
        long long acquireFinished(LockStat* stat);
        // tookLock and then acquireFinished, for an acquisition that took a
        // lock, without acquireFinished's tests when no wait began: such an
        // acquisition waited no time and only starts the hold's timer.
        void acquireFinishedTookLock(LockStat* stat);
        // Charges the time held since the timer start; nothing when no hold
        // is timed.
        void recordTime();
        void resetTime();

        // The cycle-counter reading the hold's timer started from, when the
        // hold is timed; false otherwise.
        bool holdTimerStart(std::uint64_t* reading) const {
            if (!_holdTimed)
                return false;
            *reading = _timerStart;
            return true;
        }
        // The time held ends at reading, a cycle-counter reading the caller
        // took while it held the lock: the next charge of the time held
        // takes it in place of a reading of its own, once. For a scope that
        // closes just before the holder and reads the counter as it closes.
        void endHoldAt(std::uint64_t reading) {
            _holdEnd = reading;
            _holdEndGiven = true;
        }

        char type() const {
            return _type;
        }

    protected:
        // mayDeferBatchHold: the derived constructor settles the outermost
        // holder's batch hold itself (lockDatabaseAtOnce, else
        // takeDeferredBatchHold) before it takes or waits for any other lock.
        explicit ScopedLock(char type, bool mayDeferBatchHold = false);

        // For an outermost holder whose batch hold was deferred, or a batch
        // participant's (which takes no batch hold), in state 0, on the
        // ordinary database the thread locked last: takes that database's lock
        // object (exclusively when write), then the batch hold and intent mode
        // w or r with one exchange on the global lock, each only when it needs
        // no wait, with the plain steps' records, journal call and statistics.
        // True when all were taken (weLocked: the object); false, nothing taken.
        bool lockDatabaseAtOnce(StringData what, bool write, DatabaseRWLock*& weLocked);
        // Takes the batch hold that the constructor deferred, if it did.
        void takeDeferredBatchHold();
        // True once, when the batch hold is to be given up together with the
        // holder's intent mode (lockDatabaseAtOnce took them together); the
        // batch hold then counts as released.
        bool releaseBatchHoldWithIntent();

        // The state of the thread that made the holder, which alone uses it.
        LockState& _lockState;

    private:
        friend class TempRelease;

        virtual void _tempRelease() = 0;
        virtual void _relock() = 0;

        friend class ParallelBatchWriterMode;

        // The outermost holder's shared hold of the batch-apply lock, which
        // covers the holders nested inside it.
        void takeBatchHold(LockState& ls);
        void releaseBatchHold();
        void releaseBatchHoldNow();
        // recordTime's charge of a period of micros (above zero) to the
        // statistics fed and to the current operation's.
        void chargeTimeHeld(long long micros);

        // The flags and the type side by side, so that the constructor
        // sets them together.
        bool _batchHeld = false;
        // The batch hold is the global lock's, taken with the intent mode.
        bool _batchWithIntent = false;
        // The outermost holder's batch hold is still to be settled.
        bool _batchDeferred = false;
        bool _acquireWaiting = false;
        bool _acquireTookLock = false;
        bool _holdTimed = false;
        bool _holdEndGiven = false;
        const char _type;
        // A cycle-counter reading: the start of the acquisition's wait while
        // _acquireWaiting, else the start of the hold while _holdTimed.
        std::uint64_t _timerStart = 0;
        // The end given by endHoldAt, for the next charge of the time held.
        std::uint64_t _holdEnd = 0;
        LockStat* _stat = nullptr;
    };

    // Gives up the thread's only scoped lock for its lifetime and takes it
    // again at the end; does nothing when the thread's locks are nested.
    class TempRelease {
    public:
        TempRelease();
        ~TempRelease();
        TempRelease(const TempRelease&) = delete;
        TempRelease& operator=(const TempRelease&) = delete;

        // The release was refused because the lock is nested.
        const bool cant;

    private:
        ScopedLock* _scopedLk = nullptr;
    };

    // 'W' for its lifetime; nothing when the thread is already 'W'. Fatal
    // 16114 in any other held state. timeoutMillis -1 waits without limit;
    // a timed attempt that gives up throws DBTryLockTimeoutException.
    class GlobalWrite : public ScopedLock {
    public:
        // stopGreed has no effect (the journal thread passes true).
        explicit GlobalWrite(bool stopGreed = false, int timeoutMillis = -1);
        ~GlobalWrite() override;

        // 'W' becomes 'R'.
        void downgrade();
        // After a downgrade, 'R' becomes 'W' again once every other holder
        // of the global lock has left.
        void upgrade();

    private:
        void _tempRelease() override;
        void _relock() override;

        bool _noop = false;
    };

    // 'R' for its lifetime; nothing when the thread is 'R' or 'W'; message
    // assertion 16103 in 'r' or 'w'.
    class GlobalRead : public ScopedLock {
    public:
        explicit GlobalRead(int timeoutMillis = -1);
        ~GlobalRead() override;

    private:
        void _tempRelease() override;
        void _relock() override;

        bool _noop = false;
    };

    // A write lock on the database of a database name or namespace (not
    // empty); "admin" takes the global write lock.
    class DBWrite : public ScopedLock {
    public:
        explicit DBWrite(StringData dbOrNs);
        ~DBWrite() override;

    private:
        void _tempRelease() override;
        void _relock() override;
        // what: the name given to the constructor, or _what on a relock.
        void lockDB(StringData what);
        // lockDB but for the road of lockNestedLocalAtOnce.
        void lockDBOtherwise(StringData what);
        // lockDBOtherwise after lockDatabaseAtOnce refused.
        void lockDBPlain(StringData what);
        // A nested write of "local" under a database's write lock or its own
        // (which covers it), granted without a wait; false with nothing taken.
        bool lockNestedLocalAtOnce(StringData what);
        void unlockDB();

        bool _lockedIntent = false;
        bool _lockedGlobalWrite = false;
        bool _nested = false;
        DatabaseRWLock* _weLocked = nullptr;
        // The name a relock takes: the text given, copied by the plain road;
        // none after a road granted at once, whose lock object names the
        // database, until a temporary release copies that object's name.
        std::optional<std::string> _what;
    };

    // A read lock on the database of a database name or namespace (not
    // empty).
    class DBRead : public ScopedLock {
    public:
        explicit DBRead(StringData dbOrNs);
        ~DBRead() override;

    private:
        void _tempRelease() override;
        void _relock() override;
        // what: the name given to the constructor, or _what on a relock.
        void lockDB(StringData what);
        // lockDB after lockDatabaseAtOnce refused.
        void lockDBPlain(StringData what);
        void unlockDB();

        bool _lockedIntent = false;
        bool _nested = false;
        DatabaseRWLock* _weLocked = nullptr;
        // As DBWrite's.
        std::optional<std::string> _what;
    };

    // While the thread is 'w': tries to become the only holder of the global
    // lock (mode X, state 'W'); back to 'w' at the end. gotUpgrade is false
    // when another thread's upgrade won.
    class ExclusiveUpgrade {
    public:
        ExclusiveUpgrade();
        ~ExclusiveUpgrade();
        ExclusiveUpgrade(const ExclusiveUpgrade&) = delete;
        ExclusiveUpgrade& operator=(const ExclusiveUpgrade&) = delete;

        bool gotUpgrade() const {
            return _gotUpgrade;
        }

    private:
        bool _gotUpgrade = false;
    };
};

// A global lock taken with a timeout that reports a give-up through got()
// instead of throwing; the lock, when obtained, is held for the object's
// lifetime.
template <class GlobalLockHolder>
class GlobalLockTry {
public:
    explicit GlobalLockTry(int timeoutMillis) {
        try {
            if constexpr (std::is_same_v<GlobalLockHolder, Lock::GlobalWrite>)
                _lock = std::make_unique<GlobalLockHolder>(false, timeoutMillis);
            else
                _lock = std::make_unique<GlobalLockHolder>(timeoutMillis);
            _got = true;
        } catch (const DBTryLockTimeoutException&) {
        }
    }
    bool got() const {
        return _got;
    }

private:
    bool _got = false;
    std::unique_ptr<GlobalLockHolder> _lock;
};

using GlobalWriteTry = GlobalLockTry<Lock::GlobalWrite>;
using GlobalReadTry = GlobalLockTry<Lock::GlobalRead>;

// Appends "." (the global lock), "admin", "local" and one field per other
// database ever locked, each with its LockStat report: the "locks" section
// of the server status.
void appendLockStatsReport(BSONObjBuilder& builder);

}  // namespace telvo
