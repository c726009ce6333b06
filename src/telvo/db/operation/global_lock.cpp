#include "telvo/db/operation/global_lock.h"

#include <chrono>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The instance once made: every lock and release finds it with one load,
// without the initialization guard of a function-local static.
constinit std::atomic<GlobalLock*> madeGlobalLock{nullptr};

[[gnu::noinline, gnu::cold]] GlobalLock& makeGlobalLock() {
    static GlobalLock* const instance = new GlobalLock;
    madeGlobalLock.store(instance, std::memory_order_release);
    return *instance;
}

}  // namespace

GlobalLock& globalLock() {
    if (GlobalLock* const instance = madeGlobalLock.load(std::memory_order_acquire)) [[likely]]
        return *instance;
    return makeGlobalLock();
}

int GlobalLock::holders(Mode mode) const {
    switch (mode) {
        case kr:
            return static_cast<int>(_gate.load() & kCountMask);
        case kw:
            return static_cast<int>((_gate.load() / kOneW) & kCountMask);
        default:
            return _holders[mode];
    }
}

int GlobalLock::holdersOtherThanX() const {
    const std::uint64_t gate = _gate.load();
    return static_cast<int>(gate & kCountMask) + static_cast<int>((gate / kOneW) & kCountMask) + _holders[kR] +
           _holders[kW];
}

bool GlobalLock::grantable(Mode mode) const {
    const int* n = _holders;
    switch (mode) {
        case kr:
            return n[kW] + n[kX] == 0 && _pendingWriters == 0;
        case kw:
            return n[kW] + n[kX] + n[kR] == 0 && _pendingWriters == 0 && _pendingReadAll == 0;
        case kR:
            return n[kW] + n[kX] + holders(kw) == 0 && _pendingWriters == 0;
        case kW:
            return holdersOtherThanX() + n[kX] == 0;
        default:
            fassertFailed(16200);
    }
}

void GlobalLock::updateGate() {
    const int* n = _holders;
    const bool closedToR = n[kW] + n[kX] + _pendingWriters != 0;
    const bool closedToW = closedToR || n[kR] + _pendingReadAll != 0;
    const std::uint64_t flags = (closedToR ? kClosedToR : 0) | (closedToW ? kClosedToW : 0);
    std::uint64_t gate = _gate.load();
    while ((gate & (kClosedToR | kClosedToW)) != flags &&
           !_gate.compare_exchange_weak(gate, (gate & ~(kClosedToR | kClosedToW)) | flags)) {
    }
}

// The sleepers flag is set with an exchange on the gate before done() is
// first read, so an r or w release either comes before it (and done() sees
// the new count) or finds the flag and takes the mutex to wake the sleepers.
template <class Done>
void GlobalLock::sleepUntil(std::unique_lock<std::mutex>& lk, Mode mode, Done done) {
    if (done())
        return;
    if (_sleepers++ == 0)
        _gate.fetch_or(kSleepers);
    _waiters[mode].wait(lk, done);
    if (--_sleepers == 0)
        _gate.fetch_and(~kSleepers);
}

template <class Done, class Deadline>
bool GlobalLock::sleepUntil(std::unique_lock<std::mutex>& lk, Mode mode, Done done, const Deadline& deadline) {
    if (done())
        return true;
    if (_sleepers++ == 0)
        _gate.fetch_or(kSleepers);
    const bool reached = _waiters[mode].wait_until(lk, deadline, done);
    if (--_sleepers == 0)
        _gate.fetch_and(~kSleepers);
    return reached;
}

void GlobalLock::waitUntilGrantable(std::unique_lock<std::mutex>& lk, Mode mode) {
    sleepUntil(lk, mode, [&] { return grantable(mode); });
}

bool GlobalLock::waitUntilGrantableOrDeadline(std::unique_lock<std::mutex>& lk, Mode mode, int millis) {
    // A monotonic clock, so that a change of the wall clock neither ends the
    // wait early nor stretches it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    return sleepUntil(lk, mode, [&] { return grantable(mode); }, deadline);
}

void GlobalLock::acquire(Mode mode) {
    std::unique_lock<std::mutex> lk(_mutex);
    if (mode == kR) {
        if (grantReadAll())
            return;
        ++_pendingReadAll;
        updateGate();
        sleepUntil(lk, kR, [&] { return grantReadAll(); });
        --_pendingReadAll;
        updateGate();
        return;
    }
    waitUntilGrantable(lk, mode);
    ++_holders[mode];
    updateGate();
}

// An r or w request enters through the gate without the mutex, so R is
// counted and the gate closed to w before the w holders are counted: a w
// holder then either entered before the close, and is seen, or finds the
// gate closed. When one is seen, the counts are put back as they were; no
// thread can have gone to sleep on them meanwhile, since sleeping needs the
// mutex held here.
bool GlobalLock::grantReadAll() {
    if (!grantable(kR))
        return false;
    ++_holders[kR];
    updateGate();
    if (holders(kw) == 0)
        return true;
    --_holders[kR];
    updateGate();
    return false;
}

// The same for W, whose pending mark closes the gate to r and w.
bool GlobalLock::grantWriteAllNow() {
    if (!grantable(kW))
        return false;
    ++_pendingWriters;
    updateGate();
    --_pendingWriters;
    if (!grantable(kW)) {
        updateGate();
        return false;
    }
    _holders[kW] = 1;
    updateGate();
    return true;
}

bool GlobalLock::tryEnterIntent(std::uint64_t one, std::uint64_t closed) {
    std::uint64_t gate = _gate.load(std::memory_order_relaxed);
    while ((gate & closed) == 0) {
        if (_gate.compare_exchange_weak(gate, gate + one, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void GlobalLock::acquireIntent(Mode mode, std::uint64_t one, std::uint64_t closed) {
    if (tryEnterIntent(one, closed))
        return;
    std::unique_lock<std::mutex> lk(_mutex);
    waitUntilGrantable(lk, mode);
    _gate.fetch_add(one);
}

void GlobalLock::releaseIntent(Mode mode, std::uint64_t one, int fassertCode) {
    const std::uint64_t before = _gate.fetch_sub(one, std::memory_order_release);
    // one is the count's lowest bit, so the mask shifted to it covers the
    // count: no division on the release path.
    fassert(fassertCode, (before & kCountMask * one) != 0);
    wakeIntentSleepers(mode, before);
}

void GlobalLock::wakeIntentSleepers(Mode mode, std::uint64_t before) {
    if ((before & kSleepers) == 0)
        return;
    wakeIntentSleepersNow(mode);
}

// Out of line, so that the releases that find no sleeper (nearly all) carry
// none of this in the flattened releases of the database locks.
[[gnu::noinline]] void GlobalLock::wakeIntentSleepersNow(Mode mode) {
    std::unique_lock<std::mutex> lk(_mutex);
    // Between the release above and this lock, another release may have
    // woken a waiting writer and W been granted: no other mode can be
    // granted beside it, and its own release wakes the waiters.
    if (_holders[kW] != 0)
        return;
    wakeWaiters(mode);
}


// ---- the batch-apply lock ----

void GlobalLock::wakeBatchSleepers(std::uint64_t before) {
    if ((before & kBatchSleepers) == 0)
        return;
    wakeBatchSleepersNow();
}

// Out of line, as wakeIntentSleepersNow is.
[[gnu::noinline]] void GlobalLock::wakeBatchSleepersNow() {
    std::lock_guard<std::mutex> lk(_batchMutex);
    _batchChanged.notify_all();
}

// The sleepers flag is set under _batchMutex before enter() is tried again,
// so a change that lets the thread in either comes before that try (which
// then succeeds) or finds the flag and wakes it, which it can do only once
// the sleeper waits.
template <class Enter>
void GlobalLock::sleepUntilBatch(Enter enter) {
    std::unique_lock<std::mutex> lk(_batchMutex);
    if (_batchSleepers++ == 0)
        _gate.fetch_or(kBatchSleepers);
    _batchChanged.wait(lk, enter);
    if (--_batchSleepers == 0)
        _gate.fetch_and(~kBatchSleepers);
}

bool GlobalLock::tryLockBatchShared() {
    std::uint64_t gate = _gate.load(std::memory_order_relaxed);
    while ((gate & kBatchExclusive) == 0) {
        if (_gate.compare_exchange_weak(gate, gate + kOneBatch, std::memory_order_acquire,
                                        std::memory_order_relaxed))
            return true;
    }
    return false;
}

void GlobalLock::lockBatchShared() {
    if (tryLockBatchShared())
        return;
    sleepUntilBatch([this] { return tryLockBatchShared(); });
}

void GlobalLock::unlockBatchShared() {
    const std::uint64_t before = _gate.fetch_sub(kOneBatch, std::memory_order_release);
    verify((before & kBatchHoldersMask) != 0);
    if (lastBatchSharedLetsSleepersIn(before))
        wakeBatchSleepers(before);
}

void GlobalLock::lockBatchExclusive() {
    const auto enter = [this] {
        std::uint64_t gate = _gate.load(std::memory_order_relaxed);
        while ((gate & (kBatchExclusive | kBatchHoldersMask)) == 0) {
            if (_gate.compare_exchange_weak(gate, gate | kBatchExclusive, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        }
        return false;
    };
    if (enter())
        return;
    sleepUntilBatch(enter);
}

void GlobalLock::unlockBatchExclusive() {
    const std::uint64_t before = _gate.fetch_and(~kBatchExclusive, std::memory_order_release);
    verify((before & kBatchExclusive) != 0);
    wakeBatchSleepers(before);
}

bool GlobalLock::tryLockBatchSharedAndIntent(bool write) {
    const std::uint64_t one = (write ? kOneW : kOneR) + kOneBatch;
    const std::uint64_t closed = (write ? kClosedToW : kClosedToR) | kBatchExclusive;
    return tryEnterIntent(one, closed);
}

void GlobalLock::unlockBatchSharedAndIntent(bool write) {
    const std::uint64_t one = write ? kOneW : kOneR;
    const std::uint64_t before = _gate.fetch_sub(one + kOneBatch, std::memory_order_release);
    fassert(write ? 16138 : 16137, (before & kCountMask * one) != 0);
    verify((before & kBatchHoldersMask) != 0);
    // Each wake below needs its own sleepers flag, and a release seldom
    // finds either: one test of both first.
    if ((before & (kSleepers | kBatchSleepers)) == 0) [[likely]]
        return;
    if (lastBatchSharedLetsSleepersIn(before))
        wakeBatchSleepers(before);
    wakeIntentSleepers(write ? kw : kr, before);
}

bool GlobalLock::try_lock_r() {
    return tryEnterIntent(kOneR, kClosedToR);
}

bool GlobalLock::try_lock_w() {
    return tryEnterIntent(kOneW, kClosedToW);
}

bool GlobalLock::try_lock_R() {
    std::lock_guard<std::mutex> lk(_mutex);
    return grantReadAll();
}

bool GlobalLock::try_lock_W() {
    std::lock_guard<std::mutex> lk(_mutex);
    return grantWriteAllNow();
}

void GlobalLock::lock_r() {
    acquireIntent(kr, kOneR, kClosedToR);
}

void GlobalLock::lock_w() {
    acquireIntent(kw, kOneW, kClosedToW);
}

void GlobalLock::lock_R() {
    acquire(kR);
}

void GlobalLock::lock_W() {
    std::unique_lock<std::mutex> lk(_mutex);
    ++_pendingWriters;
    updateGate();
    waitUntilGrantable(lk, kW);
    --_pendingWriters;
    _holders[kW] = 1;
    updateGate();
}

bool GlobalLock::lock_R_try(int millis) {
    std::unique_lock<std::mutex> lk(_mutex);
    // A monotonic clock, as in waitUntilGrantableOrDeadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    if (grantReadAll())
        return true;
    ++_pendingReadAll;
    updateGate();
    const bool granted = sleepUntil(lk, kR, [&] { return grantReadAll(); }, deadline);
    --_pendingReadAll;
    updateGate();
    // The pending mark alone may have held back new w requests.
    if (!granted && grantable(kw))
        _waiters[kw].notify_all();
    return granted;
}

bool GlobalLock::lock_W_try(int millis) {
    std::unique_lock<std::mutex> lk(_mutex);
    ++_pendingWriters;
    updateGate();
    const bool granted = waitUntilGrantableOrDeadline(lk, kW, millis);
    --_pendingWriters;
    if (!granted) {
        updateGate();
        // Our pending-writer mark alone may have held back new readers and
        // intent holders; with it gone they must not wait for some unrelated
        // later release.
        if (_pendingWriters == 0 && _holders[kW] == 0 && _holders[kX] == 0) {
            _waiters[kR].notify_all();
            _waiters[kw].notify_all();
            _waiters[kr].notify_all();
        }
        return false;
    }
    ++_holders[kW];
    fassert(16202, _holders[kW] == 1);
    updateGate();
    return true;
}

void GlobalLock::release(Mode mode, int fassertCode) {
    std::unique_lock<std::mutex> lk(_mutex);
    if (mode == kW) {
        fassert(fassertCode, _holders[kW] == 1);
        _holders[kW] = 0;
    } else {
        fassert(fassertCode, _holders[mode] > 0);
        --_holders[mode];
    }
    updateGate();
    wakeWaiters(mode);
}

void GlobalLock::unlock_r() {
    releaseIntent(kr, kOneR, 16137);
}

void GlobalLock::unlock_w() {
    releaseIntent(kw, kOneW, 16138);
}

void GlobalLock::unlock_R() {
    release(kR, 16139);
}

void GlobalLock::unlock_W() {
    release(kW, 16140);
}

void GlobalLock::downgradeWtoR() {
    std::unique_lock<std::mutex> lk(_mutex);
    fassert(16203, _holders[kW] == 1);
    fassert(16204, _holders[kR] == 0);
    fassert(16205, _holders[kU] == 0);
    _holders[kW] = 0;
    _holders[kR] = 1;
    updateGate();
    wakeWaiters(kW);
}

void GlobalLock::upgradeRtoW() {
    std::unique_lock<std::mutex> lk(_mutex);
    fassert(16206, _holders[kR] > 0);
    fassert(16207, _holders[kW] == 0);
    fassert(16208, _holders[kU] == 0);
    _holders[kU] = 1;
    ++_pendingWriters;
    updateGate();
    sleepUntil(lk, kU, [&] { return holdersOtherThanX() <= 1; });
    --_pendingWriters;
    fassert(16209, _holders[kR] == 1);
    fassert(16210, _holders[kW] == 0);
    fassert(16211, _holders[kU] == 1);
    _holders[kR] = 0;
    _holders[kW] = 1;
    _holders[kU] = 0;
    updateGate();
}

bool GlobalLock::enterExclusive() {
    std::unique_lock<std::mutex> lk(_mutex);
    fassert(16212, holders(kw) >= 1);
    ++_holders[kX];
    updateGate();
    _gate.fetch_sub(kOneW);
    const std::uint64_t round = _exclusiveEntries;
    sleepUntil(lk, kX, [&] { return holdersOtherThanX() == 0 || _exclusiveEntries != round; });
    if (_exclusiveEntries == round) {
        fassert(16214, holdersOtherThanX() == 0);
        fassert(16215, holders(kw) == 0);
        ++_exclusiveEntries;
        // The other threads converting from w in this round learn that they
        // lost.
        wakeWaiters(kw);
        return true;
    }
    // Another thread won this round; its leaveExclusive turns this thread
    // back into a w holder.
    sleepUntil(lk, kX, [&] { return _exclusiveExits != round; });
    fassert(16216, _holders[kR] == 0);
    fassert(16217, holders(kw) >= 1);
    return false;
}

void GlobalLock::leaveExclusive() {
    std::unique_lock<std::mutex> lk(_mutex);
    fassert(16219, _holders[kW] == 0);
    fassert(16220, _holders[kR] == 0);
    fassert(16221, holders(kw) == 0);
    fassert(16222, _holders[kX] > 0);
    _gate.fetch_add(static_cast<std::uint64_t>(_holders[kX]) * kOneW);
    _holders[kX] = 0;
    ++_exclusiveExits;
    updateGate();
    wakeWaiters(kX);
}

void GlobalLock::wakeWaiters(Mode released) {
    const int* n = _holders;
    fassert(16201, n[kW] == 0);
    if (released == kX)
        _waiters[kX].notify_all();
    if (n[kU] == 1) {
        if (n[kX] + holders(kw) + holders(kr) + n[kW] == 0 && n[kR] == 1) {
            _waiters[kU].notify_one();
            return;
        }
    }
    if (released != kr && released != kw && released != kR && released != kW && released != kX)
        fassertFailed(16200);
    if (holdersOtherThanX() == 0)
        _waiters[kX].notify_one();
    if (holdersOtherThanX() + n[kX] == 0) {
        _waiters[kW].notify_one();
        if (_pendingWriters > 0)
            return;
    }
    // Releasing a mode can only make grantable the modes it blocks.
    if (holders(kw) + n[kW] + n[kX] == 0 && (released == kW || released == kX || released == kw))
        _waiters[kR].notify_all();
    if (n[kR] + n[kW] + n[kX] == 0 && (released == kR || released == kW || released == kX))
        _waiters[kw].notify_all();
    if (n[kW] + n[kX] == 0 && (released == kW || released == kX))
        _waiters[kr].notify_all();
}

GlobalLock::Counts GlobalLock::counts() {
    std::lock_guard<std::mutex> lk(_mutex);
    const std::uint64_t gate = _gate.load();
    return Counts{holders(kr),
                  holders(kw),
                  _holders[kR],
                  _holders[kW],
                  _holders[kX],
                  _holders[kU],
                  _pendingWriters,
                  _sleepers,
                  static_cast<int>(gate / kOneBatch),
                  (gate & kBatchExclusive) != 0};
}

}  // namespace telvo
