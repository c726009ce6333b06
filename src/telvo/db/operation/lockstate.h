// LockState: what one thread holds of the lock hierarchy (d_concurrency.h):
// its state character, how deeply its scoped locks are nested, the database
// locks it holds, its outermost scoped lock, and whether it is waiting for a
// lock. Every client record embeds one.
//
// Thread-safety: only the owning thread changes it, through the lock
// classes. Other threads read the state character and the two pending flags
// without locking to count queues and active clients; those three are
// atomics so that the reads are well defined, and the counts approximate.
#pragma once

#include <atomic>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONObjBuilder;

class LockState {
public:
    LockState() = default;
    LockState(const LockState&) = delete;
    LockState& operator=(const LockState&) = delete;

    // Depth + 1; at depth 0 the holder becomes the outermost one (fatal
    // 16115 when one is already recorded).
    void enterScopedLock(Lock::ScopedLock* lock);
    // Depth - 1; returns and forgets the outermost holder when the depth
    // returns to 0, null otherwise.
    Lock::ScopedLock* leaveScopedLock();

    void locked(char newState);
    void unlocked();
    // Fatal 16169 while nothing is held.
    void changeLockState(char newState);

    // type +1 for a write hold, -1 for a read hold (0 fails "type").
    void lockedNestable(NestableDB db, int type);
    void unlockedNestable();
    // Fatal 16170 while an ordinary database is held.
    void lockedOther(StringData db, int count, DatabaseRWLock* lock);
    // The same database and lock object again; fatal 16231 while held.
    void lockedOther(int count);
    // Keeps the name and lock object for the next lock of the same database.
    void unlockedOther();

    char threadState() const {
        return _threadState.load(std::memory_order_relaxed);
    }
    bool isRW() const;  // 'R' or 'W'
    bool isW() const;
    bool hasAnyReadLock() const;   // 'r' or 'R'
    bool hasAnyWriteLock() const;  // 'w' or 'W'
    // The database of ns is the one held ('r'/'w' states).
    bool isLocked(StringData ns) const;

    int recursiveCount() const {
        return _recursive;
    }
    bool isBatchParticipant() const {
        return _batchParticipant;
    }
    void setIsBatchParticipant() {
        _batchParticipant = true;
    }
    NestableDB whichNestable() const {
        return _whichNestable;
    }
    int nestableCount() const {
        return _nestableCount;
    }
    int otherCount() const {
        return _otherCount;
    }
    const std::string& otherName() const {
        return _otherName;
    }
    DatabaseRWLock* otherLock() const {
        return _otherLock;
    }
    Lock::ScopedLock* scopedLk() const {
        return _scopedLk;
    }
    bool lockPending() const {
        return _lockPending.load(std::memory_order_relaxed);
    }
    bool lockPendingBatchWriter() const {
        return _lockPendingBatchWriter.load(std::memory_order_relaxed);
    }
    void setLockPendingBatchWriter(bool pending) {
        _lockPendingBatchWriter.store(pending, std::memory_order_relaxed);
    }

    // The statistics that acquisitions in the current state are charged to:
    // the nestable lock held, else the ordinary database lock held, else in
    // 'R' or 'W' the global lock's; null otherwise.
    LockStat* getRelevantLockStat();

    // Logs the line "lock status: ...".
    void dump() const;

    // Appends "locks" (when anything is held) and "waitingForLock".
    void reportState(BSONObjBuilder& builder) const;
    BSONObj reportState() const;

    // Marks the thread as waiting for a lock from construction to
    // destruction, and at the end charges the acquisition's time to the lock
    // object then held and to the holder. Lives on the stack around one
    // acquisition, also when it throws.
    class AcquisitionScope {
    public:
        AcquisitionScope(Lock::ScopedLock* lock, LockState& lockState);
        ~AcquisitionScope();
        AcquisitionScope(const AcquisitionScope&) = delete;
        AcquisitionScope& operator=(const AcquisitionScope&) = delete;

        // Ends the scope now for an acquisition that took its locks without
        // any wait and set the thread's state, stat being the statistics
        // getRelevantLockStat gives in that state: the same end as the
        // destructor's with no time acquiring (which adds nothing anywhere);
        // the destructor then does nothing.
        void grantedAtOnce(LockStat& stat);

    private:
        Lock::ScopedLock* const _lock;
        LockState& _lockState;
        bool _ended = false;
    };

private:
    bool _batchParticipant = false;
    int _recursive = 0;
    std::atomic<char> _threadState{0};
    NestableDB _whichNestable = NestableDB::none;
    int _nestableCount = 0;
    int _otherCount = 0;
    std::string _otherName;
    DatabaseRWLock* _otherLock = nullptr;
    Lock::ScopedLock* _scopedLk = nullptr;
    std::atomic<bool> _lockPending{false};
    std::atomic<bool> _lockPendingBatchWriter{false};
};

// LockState::dump of the calling thread's lock state; the storage layer
// calls it when it finds a required lock missing.
void dumpLockState();

// The "globalLock" section of the server status: "totalTime" (microseconds
// since the process started), "lockTime" (microseconds the global lock was
// held in W), "currentQueue" (clients waiting for a lock) and
// "activeClients" (clients running an operation under a lock), each of the
// last two with "total", "readers" and "writers".
BSONObj globalLockStatusReport();

// The "locks" section: appendLockStatsReport as a document.
BSONObj lockStatsStatusReport();

}  // namespace telvo
