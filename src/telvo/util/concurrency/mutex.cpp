#include "telvo/util/concurrency/mutex.h"

namespace telvo {

std::atomic<bool> staticsBeingDestroyed{false};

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
