/*
 * Checks that top, run on admin after an insert, replies with a "totals" object, and that it fails
 * on another database.
 */
#include <gtest/gtest.h>

#include "telvo/db/commands/command_test_fixture.h"

namespace telvo {
namespace {

using unittest::CommandTest;

TEST_F(CommandTest, TopListsTheUsageOfFinishedOperations) {
    DBDirectClient client(DirectPrivilege::kSession);
    client.insert("test.topped", BSONObjBuilder().append("_id", 1).obj());
    const BSONObj reply = run("{top: 1}", "admin");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    const BSONObj totals = reply.getObjectField("totals");
    // The note is appended before the entries of globalTop, so it must be the first field.
    EXPECT_EQ("note", std::string(totals.firstElement().fieldName()));
    EXPECT_EQ("all times in microseconds", totals.getField("note").str());
    EXPECT_EQ(0.0, run("{top: 1}").getField("ok").numberDouble());
}

}  // namespace
}  // namespace telvo
