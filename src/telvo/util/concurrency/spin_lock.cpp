#include "telvo/util/concurrency/spin_lock.h"

namespace telvo {

namespace {

// Tells the processor that this is a spin-wait loop, which saves power and
// lets a sibling hardware thread (perhaps the holder) run.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void SpinLock::lockSlow() {
    // The first attempt was made by lock().
    for (int attempt = 1; attempt < kSpinLockSpinCount; ++attempt) {
        cpuRelax();
        if (_lock.try_lock())
            return;
    }
    _lock.lock();
}

}  // namespace telvo
