/*
 * Checks who owns a thread as its handle is joined, detached, moved or dropped.
 */
#include "telvo/platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

namespace telvo::platform {
namespace {

TEST(PlatformThread, JoinWaitsForTheBodyOnAnotherThread) {
    std::thread::id ranOn;
    Thread thread = startThread([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    // A default id stands for no thread, so this fails if the body never ran. Reading ranOn needs
    // no lock because join orders the body's write before it.
    EXPECT_NE(ranOn, std::thread::id());
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(PlatformThread, DetachedThreadRunsOnItsOwn) {
    std::promise<int> result;
    std::future<int> ran = result.get_future();
    Thread thread([&result] { result.set_value(7); });
    thread.detach();
    EXPECT_FALSE(thread.joinable());
    // A detached thread cannot be joined, so the future is what waits for it.
    EXPECT_EQ(ran.get(), 7);
}

TEST(PlatformThread, AMovedHandleOwnsTheThread) {
    std::atomic<bool> ran{false};
    Thread first = startThread([&ran] { ran = true; });
    Thread second = std::move(first);
    EXPECT_FALSE(first.joinable());
    EXPECT_TRUE(second.joinable());
    second.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(Thread().joinable());
}

// The promise is never fulfilled, so the thread is still blocked when its handle, declared last,
// is destroyed first.
TEST(PlatformThreadDeathTest, DroppingAnOwningHandleEndsTheProcess) {
    EXPECT_DEATH(
        {
            std::promise<void> release;
            std::shared_future<void> released = release.get_future().share();
            Thread thread([released] { released.wait(); });
        },
        "");
}

}  // namespace
}  // namespace telvo::platform
