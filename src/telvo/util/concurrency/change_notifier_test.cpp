#include "telvo/util/concurrency/change_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

// Far longer than any test may wait: a wait that returns did so because of
// a change, not because this passed.
constexpr auto kLongestWait = std::chrono::minutes(2);

TEST(ChangeNotifier, AWaitEndsAtTheChangeAndOnlyItsBoundEndsItOtherwise) {
    ChangeNotifier changes;
    const ChangeNotifier::Version seen = changes.version();
    EXPECT_FALSE(changes.waitForChange(seen, 1ms));

    auto waited = std::async(std::launch::async, [&] { return changes.waitForChange(seen, kLongestWait); });
    changes.notifyChange();
    ASSERT_EQ(std::future_status::ready, waited.wait_for(unittest::kBoundedWait));
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(seen + 1, changes.version());

    // A change announced between the read and the wait is not slept through.
    EXPECT_TRUE(changes.waitForChange(seen, kLongestWait));
    EXPECT_FALSE(changes.waitForChange(changes.version(), 1ms));
}

TEST(ChangeNotifier, EveryWaiterWakesAtOneChange) {
    ChangeNotifier changes;
    const ChangeNotifier::Version seen = changes.version();
    std::future<bool> waiters[3];
    for (auto& waiter : waiters)
        waiter = std::async(std::launch::async, [&] { return changes.waitForChange(seen, kLongestWait); });
    changes.notifyChange();
    for (auto& waiter : waiters) {
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(unittest::kBoundedWait));
        EXPECT_TRUE(waiter.get());
    }
}

}  // namespace
}  // namespace telvo
