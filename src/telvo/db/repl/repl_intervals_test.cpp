/*
 * Checks the percentage parameter through the global registry, as both tests change process-wide
 * state that later tests share.
 */
#include "telvo/db/repl/repl_intervals.h"

#include <gtest/gtest.h>

#include "telvo/db/commands/commands.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

using std::chrono::milliseconds;

ServerParameter* percentParameter() {
    // The at() lookup throws if the parameter was never registered.
    return ServerParameterSet::getGlobal()->getMap().at("replTestIntervalPercent");
}

TEST(ReplIntervalsTest, ThePercentShortensIntervalsOnlyWithTestCommands) {
    ServerParameter* percent = percentParameter();
    EXPECT_TRUE(percent->allowedToChangeAtStartup());
    EXPECT_FALSE(percent->allowedToChangeAtRuntime());
    EXPECT_EQ(replInterval(milliseconds(2000)), milliseconds(2000));

    ASSERT_TRUE(percent->setFromString("5").isOK());
    // Saved because the test switches the flag both ways; the old value and 100 percent are
    // restored at the end.
    const int savedTestCommands = enableTestCommands;
    enableTestCommands = 0;
    // The percentage alone changes nothing: 2000 ms stays whole until test commands are on, then
    // becomes 2000 * 5 / 100 = 100 ms.
    EXPECT_EQ(replInterval(milliseconds(2000)), milliseconds(2000));
    enableTestCommands = 1;
    EXPECT_EQ(replInterval(milliseconds(2000)), milliseconds(100));
    enableTestCommands = savedTestCommands;
    ASSERT_TRUE(percent->setFromString("100").isOK());
}

TEST(ReplIntervalsTest, PercentsOutsideOneToAHundredAreRefused) {
    for (const char* text : {"0", "101", "-3"})
        EXPECT_FALSE(percentParameter()->setFromString(text).isOK()) << text;
    EXPECT_EQ(replInterval(milliseconds(10000)), milliseconds(10000));
}

}  // namespace
}  // namespace telvo
