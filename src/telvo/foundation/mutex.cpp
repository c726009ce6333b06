#include "telvo/foundation/mutex.h"

namespace telvo {

std::atomic<bool> staticsBeingDestroyed{false};

std::atomic<mutex::Underlying*> mutex::_keptAtExit{nullptr};

void mutex::keepAtExit(Underlying* lock) {
    lock->nextKept = _keptAtExit.load(std::memory_order_relaxed);
    while (!_keptAtExit.compare_exchange_weak(lock->nextKept, lock, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
}

namespace {

// Destroyed with the other static objects at exit; its destructor marks the
// start of static destruction for the mutexes destroyed after it.
struct StaticObserver {
    ~StaticObserver() {
        staticsBeingDestroyed.store(true, std::memory_order_relaxed);
    }
};

StaticObserver staticObserver;

}  // namespace

}  // namespace telvo
