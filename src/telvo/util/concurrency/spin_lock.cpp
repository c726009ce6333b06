#include "telvo/util/concurrency/spin_lock.h"

namespace telvo {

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
