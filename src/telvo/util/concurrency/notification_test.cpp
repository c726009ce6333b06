#include "telvo/util/concurrency/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

// Long enough for a released waiter to get through on a loaded machine.
constexpr auto kReleaseWait = 10s;
// How long a waiter that must stay blocked is watched.
constexpr auto kNotificationBlockedWait = 100ms;

// Runs wait on its own thread; released() tells, within a bounded time,
// whether it has returned. The destructor calls unblock first so that a
// failing test cannot leave a thread waiting forever.
class Waiter {
public:
    Waiter(std::function<void()> wait, std::function<void()> unblock)
        : _unblock(std::move(unblock)), _done(_returned.get_future()) {
        _thread = std::thread([this, wait = std::move(wait)] {
            wait();
            _returned.set_value();
        });
    }

    ~Waiter() {
        if (_done.wait_for(0s) != std::future_status::ready)
            _unblock();
        _thread.join();
    }

    bool released(std::chrono::milliseconds within) {
        return _done.wait_for(within) == std::future_status::ready;
    }

private:
    std::function<void()> _unblock;
    std::promise<void> _returned;
    std::future<void> _done;
    std::thread _thread;
};

TEST(Notification, NotifyBeforeWaitIsKept) {
    Notification n;
    n.notifyOne();
    Waiter waiter([&] { n.waitForNotification(); }, [&] { n.notifyOne(); });
    EXPECT_TRUE(waiter.released(kReleaseWait));
}

TEST(Notification, NotifyReleasesABlockedWaiter) {
    Notification n;
    Waiter waiter([&] { n.waitForNotification(); }, [&] { n.notifyOne(); });
    EXPECT_FALSE(waiter.released(kNotificationBlockedWait));
    n.notifyOne();
    EXPECT_TRUE(waiter.released(kReleaseWait));
}

TEST(Notification, HandsOverRepeatedlyBetweenThreads) {
    Notification ping;
    Notification pong;
    constexpr int kRounds = 1000;
    Waiter partner(
        [&] {
            for (int i = 0; i < kRounds; ++i) {
                ping.waitForNotification();
                pong.notifyOne();
            }
        },
        [] {});
    for (int i = 0; i < kRounds; ++i) {
        ping.notifyOne();
        pong.waitForNotification();
    }
    EXPECT_TRUE(partner.released(kReleaseWait));
}

TEST(Notification, SecondNotifyWhilePendingFailsAndKeepsState) {
    Notification n;
    n.notifyOne();
    EXPECT_THROW(n.notifyOne(), AssertionException);
    // Still exactly one pending: one wait consumes it, then a notify is legal.
    n.waitForNotification();
    n.notifyOne();
    n.waitForNotification();
}

TEST(NotifyAll, TokensIncrease) {
    NotifyAll na;
    const NotifyAll::Token first = na.nextToken();
    EXPECT_EQ(1u, first);
    EXPECT_EQ(2u, na.nextToken());
}

TEST(NotifyAll, WaitForTokenAlreadyDoneReturnsAtOnce) {
    NotifyAll na;
    na.notifyAll(5);
    for (const NotifyAll::Token token : {3u, 5u, 0u}) {
        Waiter waiter([&] { na.waitForToken(token); },
                      [&] { na.notifyAll(std::numeric_limits<NotifyAll::Token>::max()); });
        EXPECT_TRUE(waiter.released(kReleaseWait)) << token;
    }
}

TEST(NotifyAll, WaitForTokenIsReleasedOnlyByThatTokenOrLater) {
    NotifyAll na;
    const NotifyAll::Token token = na.nextToken() + 1;
    Waiter waiter([&] { na.waitForToken(token); },
                  [&] { na.notifyAll(std::numeric_limits<NotifyAll::Token>::max()); });
    na.notifyAll(token - 1);
    EXPECT_FALSE(waiter.released(kNotificationBlockedWait));
    na.notifyAll(token);
    EXPECT_TRUE(waiter.released(kReleaseWait));
}

TEST(NotifyAll, WaitForNextIgnoresCommitsThatBeganBeforeIt) {
    NotifyAll na;
    const NotifyAll::Token inProgress = na.nextToken();
    Waiter waiter([&] { na.waitForNext(); },
                  [&] { na.notifyAll(std::numeric_limits<NotifyAll::Token>::max()); });
    const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
    while (na.waiterCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(1u, na.waiterCount());

    na.notifyAll(inProgress);
    EXPECT_FALSE(waiter.released(kNotificationBlockedWait));
    EXPECT_EQ(0u, na.waiterCount());  // notifyAll resets the count

    na.notifyAll(na.nextToken());
    EXPECT_TRUE(waiter.released(kReleaseWait));
}

TEST(NotifyAll, OneCommitReleasesEveryWaiterItCovers) {
    NotifyAll na;
    constexpr int kWaiters = 6;
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        const NotifyAll::Token token = na.nextToken();
        waiters.push_back(std::make_unique<Waiter>(
            [&na, token] { na.waitForToken(token); },
            [&na] { na.notifyAll(std::numeric_limits<NotifyAll::Token>::max()); }));
    }
    const NotifyAll::Token commit = na.nextToken();
    na.notifyAll(commit);
    for (auto& waiter : waiters)
        EXPECT_TRUE(waiter->released(kReleaseWait));
}

// The committing thread sleeps until a waiter comes that no commit begun so
// far releases: one that comes during a commit wakes it for the next one.
TEST(NotifyAll, AWaiterNoCommitCoversWakesTheCommittingThread) {
    NotifyAll na;
    // Far longer than a test waits: a sleep that ends did so at a waiter.
    constexpr std::chrono::milliseconds kLongSleep = std::chrono::minutes(2);
    const auto unblock = [&na] { na.notifyAll(std::numeric_limits<NotifyAll::Token>::max()); };
    EXPECT_FALSE(na.waitForUnreleasedWaiter(1ms));

    Waiter first([&] { na.waitForNext(); }, unblock);
    auto woken = std::async(std::launch::async, [&] { return na.waitForUnreleasedWaiter(kLongSleep); });
    ASSERT_EQ(std::future_status::ready, woken.wait_for(kReleaseWait));
    EXPECT_TRUE(woken.get());

    const NotifyAll::Token commit = na.nextToken();
    EXPECT_FALSE(na.waitForUnreleasedWaiter(1ms));  // the commit under way covers it
    Waiter duringTheCommit([&] { na.waitForNext(); }, unblock);
    EXPECT_TRUE(na.waitForUnreleasedWaiter(kLongSleep));
    na.notifyAll(commit);
    EXPECT_TRUE(first.released(kReleaseWait));
    EXPECT_TRUE(na.waitForUnreleasedWaiter(kLongSleep));

    na.notifyAll(na.nextToken());
    EXPECT_TRUE(duringTheCommit.released(kReleaseWait));
    EXPECT_FALSE(na.waitForUnreleasedWaiter(1ms));
}

}  // namespace
}  // namespace telvo
