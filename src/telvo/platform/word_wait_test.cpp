#include "telvo/platform/word_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

namespace telvo::platform {
namespace {

constexpr auto kWordWaitDeadline = std::chrono::seconds(30);

// Runs body on a thread of its own and answers whether it returned within
// the deadline; a thread that did not is left behind (detached), so that a
// missed wake fails the test instead of hanging it.
template <typename Body>
bool returnsWithinDeadline(Body body) {
    std::packaged_task<void()> task(body);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    const bool returned = done.wait_for(kWordWaitDeadline) == std::future_status::ready;
    if (returned)
        runner.join();
    else
        runner.detach();
    return returned;
}

TEST(WordWait, AWordThatNoLongerHoldsTheValueDoesNotWait) {
    static std::atomic<std::uint32_t> word{7};
    EXPECT_TRUE(returnsWithinDeadline([] { waitWhileWordHolds(word, 6); }));
}

TEST(WordWait, WakingAWordNoThreadWaitsOnDoesNothing) {
    std::atomic<std::uint32_t> word{0};
    wakeOneWaiterOnWord(word);
    EXPECT_EQ(word.load(), 0u);
}

// Two threads hand a turn back and forth through two words, each sleeping
// until the other has changed its word and woken it: every hand-over but
// those that find the word changed already is a sleep ended by a wake.
TEST(WordWait, AThreadSleepingOnAWordIsWokenByTheThreadThatChangedIt) {
    constexpr std::uint32_t kTurns = 2000;
    static std::atomic<std::uint32_t> pings{0};
    static std::atomic<std::uint32_t> pongs{0};
    pings = 0;
    pongs = 0;
    std::thread answering([] {
        for (std::uint32_t turn = 1; turn <= kTurns; ++turn) {
            while (pings.load(std::memory_order_acquire) < turn)
                waitWhileWordHolds(pings, turn - 1);
            pongs.store(turn, std::memory_order_release);
            wakeOneWaiterOnWord(pongs);
        }
    });
    const bool finished = returnsWithinDeadline([] {
        for (std::uint32_t turn = 1; turn <= kTurns; ++turn) {
            pings.store(turn, std::memory_order_release);
            wakeOneWaiterOnWord(pings);
            while (pongs.load(std::memory_order_acquire) < turn)
                waitWhileWordHolds(pongs, turn - 1);
        }
    });
    if (!finished) {
        answering.detach();
        FAIL() << "stopped at turn " << pongs.load();
    }
    answering.join();
    EXPECT_EQ(pongs.load(), kTurns);
}

}  // namespace
}  // namespace telvo::platform
