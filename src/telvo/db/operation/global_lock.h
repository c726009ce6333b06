// GlobalLock: the one process-wide lock at the top of the lock hierarchy,
// with five modes:
//   r  intent to read one database (its own lock is taken separately),
//   w  intent to write one database,
//   R  read everything,
//   W  write everything, excluding every other holder,
//   X  exclusive use, entered from w by a thread that already holds w.
// r and w holders coexist; a thread waiting for W (a pending writer) holds
// back every new r, w and R so that writers are not starved, a thread
// waiting for R holds back every new w so that a stream of w holders cannot
// starve it, and threads converting from w to X hold them back through the
// X count.
//
// The scoped lock classes of d_concurrency.h are the only callers: they
// record the mode in the thread's LockState and call here. The instance is
// created on first use and never destroyed, so threads still running while
// the process exits find it intact.
//
// Thread-safety: every operation is safe from any thread. One mutex guards
// the counts of R, W, X, U and the pending writers and is never held while a
// holder owns a mode. The r and w holder counts live in one atomic word, the
// gate, together with flags that the mutex holders keep in step with the
// other counts: "closed to r" (a W or X holder or a pending writer), "closed
// to w" (the same, or an R holder or a thread waiting for R) and "sleepers" (a thread waits on one of
// the condition variables). An r or w request that finds its mode open
// enters with one atomic exchange and no mutex, and an r or w release takes
// the mutex only to wake sleepers; a request that finds its mode closed waits
// under the mutex like every other mode.
//
// The gate also carries the batch-apply lock of d_concurrency.cpp, which is
// no mode of this lock and is ordered before it: the number of its shared
// holders, a flag for its exclusive holder and a flag for threads sleeping on
// it (under a mutex of its own). A scoped lock that takes its batch hold and
// an r or w mode at once, with nothing to wait for, enters both with one
// exchange and leaves both with one.
#pragma once

#include <atomic>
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

    // Grant the mode only when it can be granted at once; false (every count
    // as it was) when the caller would have to wait. They never wait and
    // never mark a pending writer.
    bool try_lock_r();
    bool try_lock_w();
    bool try_lock_R();
    bool try_lock_W();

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

    // The batch-apply lock's shared holds: any number while no thread holds
    // it exclusively, also while one waits to. The try form never waits.
    bool tryLockBatchShared();
    void lockBatchShared();
    void unlockBatchShared();
    // Its exclusive hold: waits until no thread holds it in either mode. Not
    // recursive; the batch-apply lock counts its owner's nested requests.
    void lockBatchExclusive();
    void unlockBatchExclusive();
    // A shared batch hold and mode r (write false) or w (write true) at once,
    // when neither needs a wait; false, with nothing taken, otherwise.
    bool tryLockBatchSharedAndIntent(bool write);
    // Gives up both: unlock_r or unlock_w, and unlockBatchShared.
    void unlockBatchSharedAndIntent(bool write);

    // Statistics of the global lock, fed by scoped holders in states 'R' and
    // 'W'.
    LockStat& stats() {
        return _stats;
    }

    // Snapshot of the holder counts, for diagnostics and tests.
    // sleepers: the threads waiting on the condition variables; batchShared
    // and batchExclusive: the batch-apply lock's shared holders and whether
    // a thread holds it exclusively.
    struct Counts {
        int r, w, R, W, X, U, pendingWriters, sleepers;
        int batchShared;
        bool batchExclusive;
    };
    Counts counts();

private:
    // U is the pending upgrade from R to W (0 or 1 holders).
    enum Mode { kr, kw, kR, kW, kX, kU, kNumModes };

    // The gate: r holders in bits 0-19, w holders in bits 20-39, the flags
    // in bits 40-44, the batch-apply lock's shared holders in bits 45-63.
    static constexpr std::uint64_t kOneR = 1;
    static constexpr std::uint64_t kOneW = std::uint64_t{1} << 20;
    static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << 20) - 1;
    static constexpr std::uint64_t kClosedToR = std::uint64_t{1} << 40;
    static constexpr std::uint64_t kClosedToW = std::uint64_t{1} << 41;
    static constexpr std::uint64_t kSleepers = std::uint64_t{1} << 42;
    static constexpr std::uint64_t kBatchExclusive = std::uint64_t{1} << 43;
    static constexpr std::uint64_t kBatchSleepers = std::uint64_t{1} << 44;
    static constexpr std::uint64_t kOneBatch = std::uint64_t{1} << 45;
    static constexpr std::uint64_t kBatchHoldersMask = ~(kOneBatch - 1);

    // The number of holders of mode (any mode but r and w: with the mutex
    // held).
    int holders(Mode mode) const;
    bool grantable(Mode mode) const;
    // Sets the closed flags from the counts; called with the mutex held after
    // each change of R, W, X or the pending writers.
    void updateGate();
    // Waits on the condition variable of mode until done() holds, marking the
    // gate while any thread sleeps so that r and w releases wake it; with the
    // mutex held. False when the deadline (if any) passed first.
    template <class Done>
    void sleepUntil(std::unique_lock<std::mutex>& lk, Mode mode, Done done);
    template <class Done, class Deadline>
    bool sleepUntil(std::unique_lock<std::mutex>& lk, Mode mode, Done done, const Deadline& deadline);
    void waitUntilGrantable(std::unique_lock<std::mutex>& lk, Mode mode);
    // Waits until a mode other than W may be granted and adds a holder.
    void acquire(Mode mode);
    // r or w: enters through the gate while the mode is open; false when it
    // is closed.
    bool tryEnterIntent(std::uint64_t one, std::uint64_t closed);
    // r or w: enters through the gate while the mode is open, else as
    // acquire does.
    void acquireIntent(Mode mode, std::uint64_t one, std::uint64_t closed);
    // R, W: grant the mode when it is grantable now; with the mutex held.
    bool grantReadAll();
    bool grantWriteAllNow();
    void releaseIntent(Mode mode, std::uint64_t one, int fassertCode);
    // After an r or w release whose gate value before was before: wakes the
    // sleepers the release may let in.
    void wakeIntentSleepers(Mode mode, std::uint64_t before);
    // The wake itself, once a release found sleepers.
    void wakeIntentSleepersNow(Mode mode);
    bool waitUntilGrantableOrDeadline(std::unique_lock<std::mutex>& lk, Mode mode, int millis);
    void release(Mode mode, int fassertCode);
    // Wakes the waiters that the release or conversion of a mode may have
    // made grantable; called with the mutex held.
    void wakeWaiters(Mode released);
    int holdersOtherThanX() const;  // r + w + R + W
    // Wakes the threads sleeping on the batch-apply lock when before, the
    // gate's value before a change that may let them in, marks sleepers.
    void wakeBatchSleepers(std::uint64_t before);
    void wakeBatchSleepersNow();
    // Whether a shared batch hold's release from before may let a sleeper
    // in: there is one, and only the last shared holder's release can. The
    // flag is tested first, since a release seldom finds one.
    static bool lastBatchSharedLetsSleepersIn(std::uint64_t before) {
        return (before & kBatchSleepers) != 0 && (before & kBatchHoldersMask) == kOneBatch;
    }
    // Sleeps under _batchMutex until enter() succeeds, marking the gate.
    template <class Enter>
    void sleepUntilBatch(Enter enter);

    alignas(64) std::atomic<std::uint64_t> _gate{0};
    alignas(64) std::mutex _mutex;
    std::condition_variable _waiters[kNumModes];
    int _holders[kNumModes] = {};  // r and w are counted in the gate
    int _pendingWriters = 0;
    int _pendingReadAll = 0;  // threads waiting for R
    int _sleepers = 0;
    std::uint64_t _exclusiveEntries = 0;
    std::uint64_t _exclusiveExits = 0;
    LockStat _stats;
    // The batch-apply lock's sleepers: guarded by _batchMutex, which is held
    // only while a thread decides to sleep or wakes the sleepers.
    std::mutex _batchMutex;
    std::condition_variable _batchChanged;
    int _batchSleepers = 0;
};

// The process's global lock.
GlobalLock& globalLock();

}  // namespace telvo
