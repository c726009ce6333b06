#include "telvo/util/concurrency/light_mutex.h"

namespace telvo {

// A thread that takes the lock here leaves the word marked as waited for,
// not knowing whether others still sleep on it: its unlock then wakes one
// more thread than needed at worst, never one too few.
void LightMutex::lockContended() {
    while (_state.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree)
        _state.wait(kLockedWithWaiters, std::memory_order_relaxed);
}

}  // namespace telvo
