/*
 * Sends count, profile, getoptime and whatsmyuri through the command fixture and checks the
 * replies, for some of them as complete text including field order. The profile case changes a
 * process-wide setting and puts it back itself.
 */
#include <gtest/gtest.h>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

using unittest::CommandTest;

TEST_F(CommandTest, CountHelpAnswersWithoutCounting) {
    const BSONObj reply = run("{count: 'c', help: 1}");
    EXPECT_EQ("help for: count count objects in collection", reply.getField("help").str());
    // count is declared with a read lock, which the help reply reports as -1.
    EXPECT_EQ(-1, reply.getField("lockType").numberInt());
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble());
}

TEST_F(CommandTest, CountAnswersForMissingAndPresentCollections) {
    EXPECT_EQ("{ missing: true, n: 0.0, ok: 1.0 }", run("{count: 'c'}").toString());
    DBDirectClient client(DirectPrivilege::kSession);
    for (int i = 0; i < 3; ++i)
        client.insert("test.c", BSONObjBuilder().append("_id", i).obj());
    EXPECT_EQ("{ n: 3.0, ok: 1.0 }", run("{count: 'c'}").toString());
    // The loop stored _id 0, 1 and 2, so only 2 is greater than 1.
    EXPECT_EQ("{ n: 1.0, ok: 1.0 }", run("{count: 'c', query: {_id: {$gt: 1}}}").toString());
    EXPECT_EQ("skip value is negative in count query", run("{count: 'c', skip: -1}").getField("errmsg").str());
    EXPECT_EQ("skip value is not a valid number", run("{count: 'c', skip: 'x'}").getField("errmsg").str());
}

TEST_F(CommandTest, ProfileReportsAndSetsTheThreshold) {
    const int before = serverGlobalParams.slowOpThresholdMs;
    const BSONObj read = run("{profile: -1}");
    EXPECT_EQ(0, read.getField("was").numberInt());
    EXPECT_EQ(before, read.getField("slowms").numberInt());
    EXPECT_EQ(1.0, read.getField("ok").numberDouble());
    const BSONObj bad = run("{profile: 5, slowms: 20}");
    EXPECT_EQ(0.0, bad.getField("ok").numberDouble());
    // Level 5 never reaches setProfilingLevel, so no error text is set, yet the threshold is
    // stored.
    EXPECT_EQ("", bad.getField("errmsg").str());
    EXPECT_EQ(20, serverGlobalParams.slowOpThresholdMs);
    serverGlobalParams.slowOpThresholdMs = before;
}

TEST_F(CommandTest, GetOpTimeAdvancesAndWhatsMyUriAnswers) {
    const BSONObj first = run("{getoptime: 1}");
    const BSONObj second = run("{getoptime: 1}");
    // Strictly less: two calls in a row must not receive the same OpTime.
    EXPECT_LT(first.getField("optime").date().millis, second.getField("optime").date().millis);
    EXPECT_EQ(1.0, run("{whatsmyuri: 1}").getField("ok").numberDouble());
}

}  // namespace
}  // namespace telvo
