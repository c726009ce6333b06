// SpinLock: a lock for critical sections of a few instructions. A thread
// that finds it held retries up to kSpinLockSpinCount times, which usually
// outlasts such a section, before it blocks in the kernel.
//
// Not recursive. lock and unlock may be called from any thread; the one that
// locked must be the one that unlocks.
#pragma once

#include <mutex>

namespace telvo {

// Attempts a waiter makes before it blocks.
constexpr int kSpinLockSpinCount = 4000;

// Tells the processor that this is a spin-wait loop, which saves power and
// lets a sibling hardware thread (perhaps the holder) run.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() {
        if (_lock.try_lock())
            return;
        lockSlow();
    }

    void unlock() {
        _lock.unlock();
    }

private:
    void lockSlow();

    std::mutex _lock;
};

}  // namespace telvo
