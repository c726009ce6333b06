#include "telvo/db/operation/global_lock.h"

#include <chrono>

#include "telvo/foundation/assert_util.h"

namespace telvo {

GlobalLock& globalLock() {
    static GlobalLock* const instance = new GlobalLock;
    return *instance;
}

int GlobalLock::holdersOtherThanX() const {
    return _holders[kr] + _holders[kw] + _holders[kR] + _holders[kW];
}

bool GlobalLock::grantable(Mode mode) const {
    const int* n = _holders;
    switch (mode) {
        case kr:
            return n[kW] + n[kX] == 0 && _pendingWriters == 0;
        case kw:
            return n[kW] + n[kX] + n[kR] == 0 && _pendingWriters == 0;
        case kR:
            return n[kW] + n[kX] + n[kw] == 0 && _pendingWriters == 0;
        case kW:
            return holdersOtherThanX() + n[kX] == 0;
        default:
            fassertFailed(16200);
    }
}

void GlobalLock::waitUntilGrantable(std::unique_lock<std::mutex>& lk, Mode mode) {
    _waiters[mode].wait(lk, [&] { return grantable(mode); });
}

bool GlobalLock::waitUntilGrantableOrDeadline(std::unique_lock<std::mutex>& lk, Mode mode, int millis) {
    // A monotonic clock, so that a change of the wall clock neither ends the
    // wait early nor stretches it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    return _waiters[mode].wait_until(lk, deadline, [&] { return grantable(mode); });
}

void GlobalLock::acquire(Mode mode) {
    std::unique_lock<std::mutex> lk(_mutex);
    waitUntilGrantable(lk, mode);
    ++_holders[mode];
}

void GlobalLock::lock_r() {
    acquire(kr);
}

void GlobalLock::lock_w() {
    acquire(kw);
}

void GlobalLock::lock_R() {
    acquire(kR);
}

void GlobalLock::lock_W() {
    std::unique_lock<std::mutex> lk(_mutex);
    ++_pendingWriters;
    waitUntilGrantable(lk, kW);
    --_pendingWriters;
    _holders[kW] = 1;
}

bool GlobalLock::lock_R_try(int millis) {
    std::unique_lock<std::mutex> lk(_mutex);
    if (!waitUntilGrantableOrDeadline(lk, kR, millis))
        return false;
    ++_holders[kR];
    return true;
}

bool GlobalLock::lock_W_try(int millis) {
    std::unique_lock<std::mutex> lk(_mutex);
    ++_pendingWriters;
    const bool granted = waitUntilGrantableOrDeadline(lk, kW, millis);
    --_pendingWriters;
    if (!granted) {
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
    wakeWaiters(mode);
}

void GlobalLock::unlock_r() {
    release(kr, 16137);
}

void GlobalLock::unlock_w() {
    release(kw, 16138);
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
    wakeWaiters(kW);
}

void GlobalLock::upgradeRtoW() {
    std::unique_lock<std::mutex> lk(_mutex);
    fassert(16206, _holders[kR] > 0);
    fassert(16207, _holders[kW] == 0);
    fassert(16208, _holders[kU] == 0);
    _holders[kU] = 1;
    ++_pendingWriters;
    _waiters[kU].wait(lk, [&] { return holdersOtherThanX() <= 1; });
    --_pendingWriters;
    fassert(16209, _holders[kR] == 1);
    fassert(16210, _holders[kW] == 0);
    fassert(16211, _holders[kU] == 1);
    _holders[kR] = 0;
    _holders[kW] = 1;
    _holders[kU] = 0;
}

bool GlobalLock::enterExclusive() {
    std::unique_lock<std::mutex> lk(_mutex);
    fassert(16212, _holders[kw] >= 1);
    ++_holders[kX];
    --_holders[kw];
    const std::uint64_t round = _exclusiveEntries;
    _waiters[kX].wait(lk, [&] { return holdersOtherThanX() == 0 || _exclusiveEntries != round; });
    if (_exclusiveEntries == round) {
        fassert(16214, holdersOtherThanX() == 0);
        fassert(16215, _holders[kw] == 0);
        ++_exclusiveEntries;
        // The other threads converting from w in this round learn that they
        // lost.
        wakeWaiters(kw);
        return true;
    }
    // Another thread won this round; its leaveExclusive turns this thread
    // back into a w holder.
    _waiters[kX].wait(lk, [&] { return _exclusiveExits != round; });
    fassert(16216, _holders[kR] == 0);
    fassert(16217, _holders[kw] >= 1);
    return false;
}

void GlobalLock::leaveExclusive() {
    std::unique_lock<std::mutex> lk(_mutex);
    fassert(16219, _holders[kW] == 0);
    fassert(16220, _holders[kR] == 0);
    fassert(16221, _holders[kw] == 0);
    fassert(16222, _holders[kX] > 0);
    _holders[kw] = _holders[kX];
    _holders[kX] = 0;
    ++_exclusiveExits;
    wakeWaiters(kX);
}

void GlobalLock::wakeWaiters(Mode released) {
    const int* n = _holders;
    fassert(16201, n[kW] == 0);
    if (released == kX)
        _waiters[kX].notify_all();
    if (n[kU] == 1) {
        if (n[kX] + n[kw] + n[kr] + n[kW] == 0 && n[kR] == 1) {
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
    if (n[kw] + n[kW] + n[kX] == 0 && (released == kW || released == kX || released == kw))
        _waiters[kR].notify_all();
    if (n[kR] + n[kW] + n[kX] == 0 && (released == kR || released == kW || released == kX))
        _waiters[kw].notify_all();
    if (n[kW] + n[kX] == 0 && (released == kW || released == kX))
        _waiters[kr].notify_all();
}

GlobalLock::Counts GlobalLock::counts() {
    std::lock_guard<std::mutex> lk(_mutex);
    return Counts{_holders[kr], _holders[kw], _holders[kR], _holders[kW],
                  _holders[kX], _holders[kU], _pendingWriters};
}

}  // namespace telvo
