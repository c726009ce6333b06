// GlobalLock: the one process-wide lock at the top of the lock hierarchy,
// with five modes:
//   r  intent to read one database (its own lock is taken separately),
//   w  intent to write one database,
//   R  read everything,
//   W  write everything, excluding every other holder,
//   X  exclusive use, entered from w by a thread that already holds w.
// r and w holders coexist; a thread waiting for W (a pending writer) holds
// back every new r, w and R so that writers are not starved, and threads
// converting from w to X hold them back through the X count.
//
// The scoped lock classes of d_concurrency.h are the only callers: they
// record the mode in the thread's LockState and call here. The instance is
// created on first use and never destroyed, so threads still running while
// the process exits find it intact.
//
// Thread-safety: every operation is safe from any thread; one mutex guards
// all counts and is never held while a holder owns a mode.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "telvo/db/operation/lockstat.h"

namespace telvo {

class GlobalLock {
public:
    GlobalLock() = default;
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;

    void lock_r();
    void lock_w();
    void lock_R();
    void lock_W();

    // As lock_R / lock_W, giving up after millis milliseconds; true when
    // granted. A give-up leaves every count as it was.
    bool lock_R_try(int millis);
    bool lock_W_try(int millis);

    void unlock_r();
    void unlock_w();
    void unlock_R();
    void unlock_W();

    // The single W holder becomes an R holder.
    void downgradeWtoR();
    // An R holder becomes the W holder once it is the only holder.
    void upgradeRtoW();

    // A w holder asks for X: true once granted, false when another thread's
    // request won this round (this thread is then a w holder again, after the
    // winner has left X).
    bool enterExclusive();
    // Every X holder, granted or waiting, becomes a w holder again.
    void leaveExclusive();

    // Statistics of the global lock, fed by scoped holders in states 'R' and
    // 'W'.
    LockStat& stats() {
        return _stats;
    }

    // Snapshot of the holder counts, for diagnostics and tests.
    struct Counts {
        int r, w, R, W, X, U, pendingWriters;
    };
    Counts counts();

private:
    // U is the pending upgrade from R to W (0 or 1 holders).
    enum Mode { kr, kw, kR, kW, kX, kU, kNumModes };

    bool grantable(Mode mode) const;
    void waitUntilGrantable(std::unique_lock<std::mutex>& lk, Mode mode);
    // Waits until a mode other than W may be granted and adds a holder.
    void acquire(Mode mode);
    bool waitUntilGrantableOrDeadline(std::unique_lock<std::mutex>& lk, Mode mode, int millis);
    void release(Mode mode, int fassertCode);
    // Wakes the waiters that the release or conversion of a mode may have
    // made grantable; called with the mutex held.
    void wakeWaiters(Mode released);
    int holdersOtherThanX() const;  // r + w + R + W

    std::mutex _mutex;
    std::condition_variable _waiters[kNumModes];
    int _holders[kNumModes] = {};
    int _pendingWriters = 0;
    std::uint64_t _exclusiveEntries = 0;
    std::uint64_t _exclusiveExits = 0;
    LockStat _stats;
};

// The process's global lock.
GlobalLock& globalLock();

}  // namespace telvo
