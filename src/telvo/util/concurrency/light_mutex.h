// LightMutex: a plain, non-recursive mutex held in one atomic word, for
// locks taken on every operation and rarely waited for. Taking it free and
// giving it back with no one waiting are one atomic instruction each and
// call nothing; a thread that finds it held sleeps on the word (the
// standard library's atomic wait) until an unlock that saw waiters wakes
// one of them.
//
// lock, try_lock and unlock may be called from any thread; the thread that
// locked must be the one that unlocks. The word is touched by the unlock
// after the lock is free, so the mutex must outlive every unlock of it:
// give it to objects that live at least as long as their users (a
// process-wide lock, a member of a long-lived object).
#pragma once

#include <atomic>

namespace telvo {

class LightMutex {
public:
    LightMutex() = default;
    LightMutex(const LightMutex&) = delete;
    LightMutex& operator=(const LightMutex&) = delete;

    void lock() {
        int expected = kFree;
        if (!_state.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) [[unlikely]]
            lockContended();
    }

    bool try_lock() {
        int expected = kFree;
        return _state.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    void unlock() {
        if (_state.exchange(kFree, std::memory_order_release) == kLockedWithWaiters) [[unlikely]]
            _state.notify_one();
    }

private:
    // Free; locked with no thread asleep on it; locked while threads may
    // be asleep on it, so that the unlock must wake one.
    static constexpr int kFree = 0;
    static constexpr int kLocked = 1;
    static constexpr int kLockedWithWaiters = 2;

    void lockContended();

    std::atomic<int> _state{kFree};
};

}  // namespace telvo
