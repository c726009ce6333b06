#include "telvo/util/concurrency/simple_rw_lock.h"

#include "telvo/util/concurrency/spin_lock.h"

namespace telvo {

namespace {

// Waits until free(state) holds for the word and enter(state) succeeds with
// it: first watching the word, then sleeping on it with the sleepers bit set.
// A sleeper sets the bit before it sleeps on the value that carries it, so a
// release either comes after the bit (and wakes it) or changes the value it
// would sleep on (and it does not sleep).
template <class Free, class Enter>
void waitAndEnter(std::atomic<std::uint32_t>& word, std::uint32_t sleepers, Free free, Enter enter) {
    for (int round = 0;; ++round) {
        std::uint32_t state = word.load(std::memory_order_relaxed);
        if (free(state)) {
            if (enter(state))
                return;
            continue;
        }
        if (round < kSimpleRWLockSpinCount) {
            cpuRelax();
            continue;
        }
        if ((state & sleepers) == 0 &&
            !word.compare_exchange_weak(state, state | sleepers, std::memory_order_relaxed))
            continue;
        word.wait(state | sleepers, std::memory_order_relaxed);
    }
}

}  // namespace

void SimpleRWLock::lockSlow() {
    waitAndEnter(
        _state, kSleepers, [](std::uint32_t state) { return (state & ~kSleepers) == 0; },
        [this](std::uint32_t state) {
            return _state.compare_exchange_weak(state, state | kWriter, std::memory_order_acquire,
                                                std::memory_order_relaxed);
        });
}

void SimpleRWLock::lockSharedSlow() {
    waitAndEnter(
        _state, kSleepers, [](std::uint32_t state) { return (state & kWriter) == 0; },
        [this](std::uint32_t state) {
            return _state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed);
        });
}

void SimpleRWLock::wakeSleepers() {
    _state.fetch_and(~kSleepers, std::memory_order_relaxed);
    _state.notify_all();
}

}  // namespace telvo
