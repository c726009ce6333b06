/*
 * Exercises the last-error commands against the record of the test's own thread. A direct client
 * fills that record with a duplicate-key failure, and the tests then read or clear it through the
 * commands. One test swaps in a replication face that never confirms a write and counts how often
 * it is asked, which shows whether getLastError waited.
 */
#include <gtest/gtest.h>

#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/write_concern.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/hook_slot_test_support.h"

namespace telvo {
namespace {

using unittest::CommandTest;

class LastErrorTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The commands read a record kept for each thread, so this thread needs one before the
        // first command runs.
        lastError.initThread();
    }

    // Inserts through a client of the test's own and leaves its outcome in
    // the thread's record, as a connection's legacy insert does.
    void insertTwice() {
        DBDirectClient client(DirectPrivilege::kSession);
        client.insert("test.gle", fromjson("{_id: 1}"));
        // The same _id again: the insert fails with code 11000 and leaves that error as the latest
        // outcome.
        client.insert("test.gle", fromjson("{_id: 1}"));
    }
};

// A replicated server whose members never catch up.
class LaggingReplication final : public ReplicationFace {
public:
    ReplicationMode mode() override {
        return ReplicationMode::kMasterSlave;
    }
    bool replicatedToNum(const OpTime&, int) override {
        // Counts the questions, so that a test can tell "did not wait" from "waited and timed
        // out".
        ++polls;
        return false;
    }
    int polls = 0;
};

TEST_F(LastErrorTest, AFailedInsertIsReportedWithoutWaiting) {
    unittest::ScopedHook<ReplicationFace, LaggingReplication> replication;
    // Gives the client a write that a wait could ask about.
    cc().setLastOp(OpTime(5, 1));
    insertTwice();
    DBDirectClient client(DirectPrivilege::kSession);
    BSONObj reply;
    // w: 2 could not be met here, and the short wtimeout keeps a mistaken wait from hanging the
    // test.
    client.runCommand("test", fromjson("{getLastError: 1, w: 2, wtimeout: 1}"), reply);
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    EXPECT_EQ(11000, reply.getField("code").numberInt()) << reply.toString();
    EXPECT_NE(std::string::npos, reply.getField("err").str().find("duplicate key")) << reply.toString();
    EXPECT_EQ(0, reply.getField("n").numberInt());
    // The recorded error ends the command before the wait, so replication is not asked even once.
    EXPECT_EQ(0, replication->polls);
    // Puts the optime back to its default instead of leaving 5:1 on the current client.
    cc().setLastOp(OpTime());
}

TEST_F(LastErrorTest, BadWriteConcernOptionsFailWithTheRequest) {
    const BSONObj reply = run("{getLastError: 1, w: true}");
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
    // The replica set has given no defaults, so the rejected document is the request itself.
    EXPECT_EQ("{ getLastError: 1, w: true }", reply.getField("badGLE").embeddedObject().toString());
    EXPECT_EQ(2, reply.getField("code").numberInt());
    // A string is no optime, so the request fails while its fields are parsed, before the record
    // is reported.
    const BSONObj badTime = run("{getLastError: 1, wOpTime: 'x'}");
    EXPECT_EQ(0.0, badTime.getField("ok").numberDouble());
    EXPECT_TRUE(badTime.hasFieldNamed("badGLE"));
}

TEST_F(LastErrorTest, AnAllZeroElectionIdIsIgnoredWithoutReplication) {
    EXPECT_EQ(1.0, run("{getLastError: 1, wElectionId: {$oid: '000000000000000000000000'}}").getField("ok")
                       .numberDouble());
    // One differing digit makes the id a real claim about an election, which a server outside a
    // replica set refuses.
    const BSONObj other = run("{getLastError: 1, wElectionId: {$oid: '000000000000000000000001'}}");
    EXPECT_EQ("wElectionId passed but no replication active", other.getField("errmsg").str());
    EXPECT_EQ(2, other.getField("code").numberInt());
}

TEST_F(LastErrorTest, ResetErrorClearsWhatGetPrevErrorReports) {
    // The record then holds an error, so the blank fields after resetError cannot be there by
    // chance.
    insertTwice();
    const BSONObj before = run("{getPrevError: 1}");
    EXPECT_EQ(11000, before.getField("code").numberInt()) << before.toString();
    run("{resetError: 1}");
    const BSONObj after = run("{getpreverror: 1}");
    EXPECT_EQ(Null, after.getField("err").type());
    EXPECT_EQ(0, after.getField("n").numberInt());
    EXPECT_EQ(-1, after.getField("nPrev").numberInt());
}

}  // namespace
}  // namespace telvo
