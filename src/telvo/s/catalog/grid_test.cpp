// The grid's decisions that need no config server: shard names, reserved
// databases, database names, the balancing window at an injected time, and
// the "neverBalance" fail point.
#include "telvo/s/catalog/grid.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/db/namespace_string.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {
namespace {

using unittest::thrownException;

// Runs tables of inputs through the Grid's static functions and calls the global grid only along
// paths that end before a config server answers. The window cases build their time with today()
// and pass it in, so the hour of the run does not matter. The last test switches a fail point in
// the global registry and turns it off again, since that state is shared by the whole process.
TEST(GridShardNameTest, TheNextNameFollowsTheGreatestAndStopsAtShard9998) {
    struct Case {
        const char* greatest;
        std::optional<std::string> next;
    };
    const Case cases[] = {
        {"", "shard0000"},          {"shard0041", "shard0042"}, {"shard0009", "shard0010"},
        {"shard9997", "shard9998"}, {"shard9998", std::nullopt}, {"shard12345", std::nullopt},
        {"shardA", "shard0001"},    {"shard", "shard0001"},      {"shard0041x", "shard0042"},
        {"shard2147483647", std::nullopt}, {"shard2147483648", "shard0001"}, {"shard-5", "shard-004"},
        {"shard-2147483648", "shard-2147483647"},
    };
    for (const Case& c : cases) {
        std::string name = "untouched";
        const bool proposed = Grid::shardNameAfter(c.greatest, &name);
        EXPECT_EQ(proposed, c.next.has_value()) << c.greatest;
        EXPECT_EQ(name, c.next.value_or("untouched")) << c.greatest;
    }
}

TEST(GridTest, ReservedDatabasesAreExactlyLocalAdminAndConfig) {
    // The comparison is exact: another letter case, a longer name and the empty name are all
    // ordinary.
    for (const char* reserved : {"local", "admin", "config"})
        EXPECT_TRUE(Grid::isReservedDatabase(reserved)) << reserved;
    for (const char* other : {"Local", "admin2", "", "test"})
        EXPECT_FALSE(Grid::isReservedDatabase(other)) << other;
}

TEST(GridTest, ConfigNamespacesGiveTheConfigServerObjectAndBadNamesAreRefused) {
    // Works without a config server because getDBConfig returns for this database before it takes
    // its mutex or loads anything; the create flag makes no difference.
    for (const char* ns : {"config", "config.foo", "config.shards"}) {
        EXPECT_EQ(grid.getDBConfig(ns, false), configServerPointer()) << ns;
        EXPECT_EQ(grid.getDBConfig(ns, true), configServerPointer()) << ns;
    }
    // Only the part before the first dot is judged and reported: "a/b.c" is refused as "a/b".
    for (const char* bad : {"", "a b", "a\"b", "a/b.c"}) {
        const auto refused = thrownException([&] { grid.getDBConfig(bad); });
        // Has to stop the test on failure, as the next lines dereference the result.
        ASSERT_TRUE(refused) << bad;
        EXPECT_EQ(refused->code, 15918) << bad;
        EXPECT_EQ(refused->message, "invalid database name: " + nsToDatabaseSubstring(bad).toString()) << bad;
    }
    EXPECT_EQ(thrownException([] { grid.removeDB("a.b"); })->code, 10186);
    // Removing a name that was never registered is not an error.
    EXPECT_NO_THROW(grid.removeDB("neverSeen"));
}

// Today at hh:mm:ss, local time.
localDateTime today(int hours, int minutes, int seconds = 0) {
    return currentLocalDate() + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
        std::chrono::seconds(seconds);
}

TEST(BalancingWindowTest, WindowsAtAnInjectedTime) {
    struct Case {
        const char* settings;
        // The time of day at which the window is judged, on today's date.
        int hours, minutes, seconds;
        bool inside;
    };
    // The rows go through each exit of the window check: missing, wrong type, an empty end,
    // unparsable text, start before stop, start after stop, and both equal. The rows one second
    // apart, such as 6:00:00 inside and 6:00:01 outside, pin the inclusive ends.
    const Case cases[] = {
        // The start-up self test's nine at 13:48.
        {"{activeWindow: {start: '9:00', stop: '11:00'}}", 13, 48, 0, false},
        {"{activeWindow: {start: '17:00', stop: '21:30'}}", 13, 48, 0, false},
        {"{activeWindow: {start: '11:00', stop: '17:00'}}", 13, 48, 0, true},
        {"{activeWindow: {start: '21:30', stop: '17:00'}}", 13, 48, 0, true},
        {"{}", 13, 48, 0, true},
        {"{activeWindow: {start: 1}}", 13, 48, 0, true},
        {"{activeWindow: {stop: 1}}", 13, 48, 0, true},
        {"{wrongMarker: 1, start: 1, stop: 1}", 13, 48, 0, true},
        {"{activeWindow: {start: '21:30', stop: '28:35'}}", 13, 48, 0, true},
        // Over midnight: open from 22:00 to 06:00, both ends included.
        {"{activeWindow: {start: '22:00', stop: '6:00'}}", 21, 59, 59, false},
        {"{activeWindow: {start: '22:00', stop: '6:00'}}", 22, 0, 0, true},
        {"{activeWindow: {start: '22:00', stop: '6:00'}}", 23, 59, 59, true},
        {"{activeWindow: {start: '22:00', stop: '6:00'}}", 0, 0, 0, true},
        {"{activeWindow: {start: '22:00', stop: '6:00'}}", 6, 0, 0, true},
        {"{activeWindow: {start: '22:00', stop: '6:00'}}", 6, 0, 1, false},
        {"{activeWindow: {start: '22:00', stop: '6:00'}}", 12, 0, 0, false},
        // The ends to the second.
        {"{activeWindow: {start: '9:00', stop: '13:48'}}", 13, 48, 0, true},
        {"{activeWindow: {start: '9:00', stop: '13:48'}}", 13, 48, 1, false},
        {"{activeWindow: {start: '13:48', stop: '15:00'}}", 13, 48, 0, true},
        // A window that starts where it stops is never open.
        {"{activeWindow: {start: '13:48', stop: '13:48'}}", 13, 48, 0, false},
        {"{activeWindow: {start: '13:48', stop: '13:48'}}", 3, 0, 0, false},
        // Malformed windows are open.
        {"{activeWindow: ['9:00', '11:00']}", 13, 48, 0, true},
        {"{activeWindow: 'always'}", 13, 48, 0, true},
        {"{activeWindow: {start: '9', stop: '11:00'}}", 13, 48, 0, true},
        {"{activeWindow: {start: '', stop: '11:00'}}", 13, 48, 0, true},
    };
    for (const Case& c : cases) {
        // The message carries the settings and the time, since the line number alone would not
        // tell which row failed.
        EXPECT_EQ(Grid::_inBalancingWindow(fromjson(c.settings), today(c.hours, c.minutes, c.seconds)), c.inside)
            << c.settings << " at " << c.hours << ":" << c.minutes << ":" << c.seconds;
    }
}

TEST(BalancingWindowTest, TheWindowsEndsLieOnTheDateOfNow) {
    // Another day than today: the window is placed on that day.
    const localDateTime yesterdayLate = currentLocalDate() - std::chrono::days(1) + std::chrono::hours(23);
    // Were the ends placed on today, 23:00 yesterday would come before the start and the answer
    // would be false.
    EXPECT_TRUE(Grid::_inBalancingWindow(fromjson("{activeWindow: {start: '22:00', stop: '23:30'}}"), yesterdayLate));
    EXPECT_FALSE(Grid::_inBalancingWindow(fromjson("{activeWindow: {start: '9:00', stop: '17:00'}}"), yesterdayLate));
}

TEST(BalancingWindowTest, NeverBalanceAnswersNoWithoutReadingTheConfigServers) {
    // Done before the registry is asked for the fail point by its name.
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    FailPoint* const neverBalance = getGlobalFailPointRegistry()->getFailPoint("neverBalance");
    ASSERT_NE(neverBalance, nullptr);
    // Without a config server the decision cannot be read.
    EXPECT_EQ(thrownException([] { grid.shouldBalance("test.foo"); })->code, 8041);
    // From here the same call that just threw has to answer false, which shows that the fail point
    // is tested before any connection is made.
    neverBalance->setMode(FailPoint::alwaysOn);
    EXPECT_FALSE(grid.shouldBalance("test.foo"));
    // The overload with an injected time tests the fail point itself, so it is checked separately.
    EXPECT_FALSE(grid.shouldBalance("", today(12, 0)));
    neverBalance->setMode(FailPoint::off);
    // With the point off the connection error is back, so the false answers above came from the
    // fail point. An empty namespace still needs the balancer's settings and fails the same way.
    EXPECT_EQ(thrownException([] { grid.shouldBalance(""); })->code, 8041);
}

}  // namespace
}  // namespace telvo
