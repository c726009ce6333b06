#include "telvo/foundation/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "telvo/foundation/lock_test_support.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

TEST(Mutex, GuardExcludesOtherThreads) {
    mutex m("counter");
    expectExcludesOtherThreads<mutex, mutex::Guard>(m);
    EXPECT_STREQ("counter", m.name());
}

TEST(Mutex, ConditionWaitReleasesTheMutexWhileBlocked) {
    mutex m("handshake");
    std::condition_variable condition;
    bool ready = false;

    std::thread setter([&] {
        // Can take the mutex only because the waiter's wait released it.
        mutex::Guard guard(m);
        ready = true;
        condition.notify_one();
    });

    bool released;
    {
        mutex::Guard guard(m);
        released = condition.wait_for(guard.underlying(), 10s, [&] { return ready; });
        // The wait returns holding the mutex again.
        EXPECT_TRUE(guard.underlying().owns_lock());
    }
    setter.join();
    EXPECT_TRUE(released);
}

TEST(MutexDeathTest, DestroyedDuringStaticDestructionKeepsItsUnderlyingLock) {
    EXPECT_EXIT(
        {
            auto* m = new mutex("static");
            std::mutex* underlying;
            {
                mutex::Guard guard(*m);
                underlying = guard.underlying().mutex();
            }
            staticsBeingDestroyed = true;
            delete m;
            // The allocator hands a freed block of this size straight back;
            // filled with ones, a freed lock would read as held.
            void* reuse = std::malloc(sizeof(std::mutex));
            std::memset(reuse, 0xFF, sizeof(std::mutex));
            const bool usable = underlying->try_lock();
            if (usable)
                underlying->unlock();
            std::_Exit(usable ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
