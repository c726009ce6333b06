#include "telvo/util/concurrency/rwlock_recursive.h"

#include <unordered_map>

#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

// The calling thread's nesting counts, by lock. A balanced thread leaves 0
// behind, so a lock later built at the same address starts clean. Entries
// are never erased, so the count of the lock used last stays where it is and
// a thread that keeps taking the same lock finds it without hashing.
struct ThreadStates {
    std::unordered_map<const RWLockRecursive*, int> counts;
    const RWLockRecursive* lastLock = nullptr;
    int* lastCount = nullptr;
};

thread_local ThreadStates threadStates;

}  // namespace

int& RWLockRecursive::state() const {
    ThreadStates& states = threadStates;
    if (states.lastLock != this) {
        states.lastCount = &states.counts[this];
        states.lastLock = this;
    }
    return *states.lastCount;
}

int RWLockRecursive::threadState() const {
    const ThreadStates& states = threadStates;
    if (states.lastLock == this)
        return *states.lastCount;
    const auto it = states.counts.find(this);
    return it == states.counts.end() ? 0 : it->second;
}

void RWLockRecursive::lockShared() {
    int& s = state();
    if (s == 0)
        _lock.lock_shared();
    // Inside an exclusive hold a shared request takes nothing and is not
    // counted, so its release gives nothing back either.
    if (s >= 0)
        ++s;
}

void RWLockRecursive::unlockShared() {
    int& s = state();
    if (s < 0)
        return;
    verify(s > 0);
    if (--s == 0)
        _lock.unlock_shared();
}

void RWLockRecursive::lockExclusive() {
    int& s = state();
    verify(s <= 0);
    if (s == 0)
        acquireExclusive();
    --s;
}

void RWLockRecursive::unlockExclusive() {
    int& s = state();
    verify(s < 0);
    if (++s == 0)
        _lock.unlock();
}

void RWLockRecursive::acquireExclusive() {
    _lock.lock();
}

void RWLockRecursiveNongreedy::acquireExclusive() {
    int waited = 0;
    while (waited < _tryBudgetMillis) {
        if (_lock.try_lock())
            return;
        // The counted time is the sum of the requested sleeps, not measured
        // time: it only paces the polling.
        const int step = waited > _tryBudgetMillis / 20 ? 10 : 1;
        sleepmillis(step);
        waited += step;
    }
    log() << "couldn't lazily get rwlock";
    _lock.lock();
}

}  // namespace telvo
