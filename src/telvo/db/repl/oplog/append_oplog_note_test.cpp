#include <gtest/gtest.h>

#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"

namespace telvo {
namespace {

using AppendOplogNoteTest = unittest::OplogTest;

TEST_F(AppendOplogNoteTest, ANoteBecomesANoOpEntryOfThePrimary) {
    startReplicaSet();
    unittest::ScopedReplSet replSet;
    const BSONObj reply = run("{appendOplogNote: 1, data: {msg: 'marker'}}", "admin");
    EXPECT_EQ(reply.toString(), "{ ok: 1.0 }");
    const std::vector<BSONObj> entries = rsEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(fieldNames(entries[0]), "ts,h,v,op,ns,o");
    EXPECT_EQ(entries[0].getField("op").str(), "n");
    EXPECT_EQ(entries[0].getField("ns").str(), "");
    EXPECT_EQ(entries[0].getField("o").embeddedObject().toString(), "{ msg: \"marker\" }");
}

TEST_F(AppendOplogNoteTest, ANodeThatLogsNothingRefusesIt) {
    startReplicaSet();
    unittest::ScopedReplSet replSet;
    replSettings.master.store(false);
    const BSONObj reply = run("{appendOplogNote: 1, data: {msg: 'marker'}}", "admin");
    EXPECT_EQ(reply.getField("ok").numberDouble(), 0);
    EXPECT_EQ(reply.getField("code").numberInt(), 76);
    EXPECT_EQ(reply.getField("errmsg").str(), "Must have replication set up to run \"appendOplogNote\"");
    EXPECT_TRUE(rsEntries().empty());
}

TEST_F(AppendOplogNoteTest, BeforeTheSetIsInitializedTheNoteIsTakenAndNotWritten) {
    startReplicaSet();
    setOplogWriterUninitialized();
    const BSONObj reply = run("{appendOplogNote: 1, data: {msg: 'marker'}}", "admin");
    EXPECT_EQ(reply.getField("ok").numberDouble(), 1) << reply;
    EXPECT_TRUE(rsEntries().empty());
}

TEST_F(AppendOplogNoteTest, TheDataMustBeADocument) {
    startMaster();
    struct Case {
        const char* request;
        int code;
        const char* errmsg;
    };
    const std::vector<Case> cases = {
        {"{appendOplogNote: 1, data: 'text'}", 14,
         "\"data\" had the wrong type. Expected Object, found String"},
        {"{appendOplogNote: 1}", 4, "Missing expected field \"data\""},
    };
    for (const Case& c : cases) {
        const BSONObj reply = run(c.request, "admin");
        EXPECT_EQ(reply.getField("ok").numberDouble(), 0) << c.request;
        EXPECT_EQ(reply.getField("code").numberInt(), c.code) << c.request;
        EXPECT_EQ(reply.getField("errmsg").str(), c.errmsg) << c.request;
    }
    EXPECT_EQ(masterSlaveEntries().size(), 1u);
}

TEST_F(AppendOplogNoteTest, OnlyTheAdminDatabaseTakesIt) {
    startMaster();
    const BSONObj reply = run("{appendOplogNote: 1, data: {msg: 'marker'}}", "test");
    EXPECT_EQ(reply.getField("ok").numberDouble(), 0);
    EXPECT_EQ(masterSlaveEntries().size(), 1u);
}

using AppendOplogNoteAuthorizationTest = unittest::AuthorizedCommandTest;

TEST_F(AppendOplogNoteAuthorizationTest, TheActionOnTheClusterIsRequired) {
    logInWithRoles("reader", "[{role: 'readWrite', db: 'test'}]");
    const BSONObj refused = run("{appendOplogNote: 1, data: {}}", "admin");
    EXPECT_EQ(refused.getField("code").numberInt(), 13) << refused;

    logInWithRoles("manager", "[{role: 'clusterManager', db: 'admin'}]");
    const BSONObj admitted = run("{appendOplogNote: 1, data: {}}", "admin");
    EXPECT_EQ(admitted.getField("code").numberInt(), 76) << admitted;
}

}  // namespace
}  // namespace telvo
