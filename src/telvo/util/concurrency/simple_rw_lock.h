// SimpleRWLock: a named reader/writer lock, with scoped guards for each mode.
//
// Any number of threads may hold it shared, or one thread exclusive; a
// reader enters whenever no writer holds it, also while a writer waits. It is
// not recursive in either mode and has no timeout; its try forms take it only
// when they can without waiting. The lock owns a copy of its name.
//
// The lock is one atomic word: the number of readers, a writer bit and a
// sleepers bit. Taking and giving it back without contention is one atomic
// exchange each. A thread that finds it taken in a mode that excludes its own
// watches the word for up to kSimpleRWLockSpinCount rounds, which outlasts
// the short holds of the lock hierarchy, then marks the word and sleeps on it
// until a release that finds the mark wakes every sleeper.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

// Attempts a waiter makes before it blocks.
constexpr int kSimpleRWLockSpinCount = 1000;

class SimpleRWLock {
public:
    explicit SimpleRWLock(StringData name) : _name(name.toString()) {}

    SimpleRWLock(const SimpleRWLock&) = delete;
    SimpleRWLock& operator=(const SimpleRWLock&) = delete;

    void lock() {
        if (!try_lock())
            lockSlow();
    }
    // Takes the lock exclusively when no thread holds or waits for it; false
    // (nothing taken) otherwise.
    bool try_lock() {
        std::uint32_t expected = 0;
        return _state.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        if (_state.exchange(0, std::memory_order_release) & kSleepers)
            wakeSleepers();
    }
    void lock_shared() {
        if (!try_lock_shared())
            lockSharedSlow();
    }
    // Takes the lock shared unless a writer holds it; false (nothing taken)
    // when one does. Other readers coming and going do not make it fail.
    bool try_lock_shared() {
        std::uint32_t state = _state.load(std::memory_order_relaxed);
        while ((state & kWriter) == 0) {
            if (_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    void unlock_shared() {
        const std::uint32_t before = _state.fetch_sub(1, std::memory_order_release);
        if ((before & kSleepers) != 0 && (before & kReaderMask) == 1)
            wakeSleepers();
    }

    const std::string& name() const {
        return _name;
    }

    class SharedGuard {
    public:
        explicit SharedGuard(SimpleRWLock& lock) : _lock(&lock) {
            _lock->lock_shared();
        }
        ~SharedGuard() {
            _lock->unlock_shared();
        }
        SharedGuard(const SharedGuard&) = delete;
        SharedGuard& operator=(const SharedGuard&) = delete;

    private:
        SimpleRWLock* const _lock;
    };

    class ExclusiveGuard {
    public:
        explicit ExclusiveGuard(SimpleRWLock& lock) : _lock(&lock) {
            _lock->lock();
        }
        ~ExclusiveGuard() {
            _lock->unlock();
        }
        ExclusiveGuard(const ExclusiveGuard&) = delete;
        ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

    private:
        SimpleRWLock* const _lock;
    };

private:
    static constexpr std::uint32_t kWriter = std::uint32_t{1} << 31;
    static constexpr std::uint32_t kSleepers = std::uint32_t{1} << 30;
    static constexpr std::uint32_t kReaderMask = kSleepers - 1;

    void lockSlow();
    void lockSharedSlow();
    // Clears the sleepers bit and wakes every thread sleeping on the word;
    // those that still cannot enter mark it again.
    void wakeSleepers();

    std::atomic<std::uint32_t> _state{0};
    const std::string _name;
};

}  // namespace telvo
