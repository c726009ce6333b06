/*
 * Runs the minValid functions and the replica set methods that use them against real "local"
 * collections. A direct client plants oplog entries and looks at the stored documents, while the
 * functions under test take their own locks. The later tests build a two-member set and follow its
 * state as well, through goStale and resync. Expected user errors are compared by their codes.
 */
#include "telvo/db/repl/oplog/minvalid.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

class MinValidTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        // The global initializers run before the base fixture is set up; if they fail, the
        // assertion ends the set-up here.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
    }

    BSONObj minValidDocument() {
        return direct.findOne(kMinValidNS, Query());
    }

    // The user error code of f, or 0 when it throws none.
    template <typename F>
    static int userErrorOf(F&& f) {
        // Only UserException is turned into a code. An exception of another type leaves this
        // helper and fails the test.
        try {
            f();
        } catch (const UserException& e) {
            return e.getCode();
        }
        return 0;
    }

    DBDirectClient direct{DirectPrivilege::kInternal};
};

TEST_F(MinValidTest, WithoutADocumentMinValidIsZeroAndNoInitialSyncRuns) {
    EXPECT_TRUE(getMinValid().isNull());
    EXPECT_FALSE(getInitialSyncFlag());
}

TEST_F(MinValidTest, TheFlagAndTheTimeShareOneDocument) {
    setInitialSyncFlag();
    // The filter drops "_id" from the document before the comparison, so the expected text can be
    // fixed.
    EXPECT_EQ("{ doingInitialSync: true }", minValidDocument().filterTopLevelFields(fromjson("{_id: 1}"), false).toString());
    EXPECT_TRUE(getInitialSyncFlag());

    // A "ts" of type Date is stored as the Timestamp of the same 8 bytes.
    BSONObjBuilder entry;
    // The number is not meant as a date in milliseconds: its high half is read back as 7 seconds
    // and its low half as increment 3.
    entry.appendDate("ts", Date_t((7ULL << 32) | 3));
    setMinValid(entry.obj());
    EXPECT_EQ(OpTime(7, 3), getMinValid());
    EXPECT_EQ(Timestamp, minValidDocument().getField("ts").type());

    clearInitialSyncFlag();
    EXPECT_FALSE(getInitialSyncFlag());
    EXPECT_EQ(OpTime(7, 3), getMinValid()) << "clearing the flag keeps the time";
    EXPECT_EQ(1, direct.count(kMinValidNS)) << "one document";

    setMinValid(fromjson("{ts: Timestamp(5, 1)}"));
    EXPECT_EQ(OpTime(5, 1), getMinValid()) << "an older entry moves minValid back";
}

TEST_F(MinValidTest, TheOplogBoundsComeFromItsFirstAndLastEntries) {
    EXPECT_EQ(17347, userErrorOf([] { getEarliestOpTimeWritten(); }));
    ReplSet rs;
    rs.loadLastOpTimeWritten();
    EXPECT_TRUE(rs.lastOpTimeWritten().isNull()) << "an empty oplog changes nothing";

    direct.insert("local.oplog.rs", fromjson("{ts: Timestamp(10, 1), h: 5, op: 'n'}"));
    // The fractional hash shows the conversion to a whole number: 12.9 is loaded as 12.
    direct.insert("local.oplog.rs", fromjson("{ts: Timestamp(30, 4), h: 12.9, op: 'n'}"));
    EXPECT_EQ(OpTime(10, 1), getEarliestOpTimeWritten());
    rs.loadLastOpTimeWritten();
    EXPECT_EQ(OpTime(30, 4), rs.lastOpTimeWritten());
    EXPECT_EQ(12, rs.lastHash());

    // This newest entry has no "ts" and a hash that is a string, so both load as zero and replace
    // (30, 4) and 12. The quiet call accepts that; the later call without quiet loads the same
    // values and then raises 13290.
    direct.insert("local.oplog.rs", fromjson("{h: 'x', op: 'n'}"));
    rs.loadLastOpTimeWritten(true);
    EXPECT_TRUE(rs.lastOpTimeWritten().isNull());
    EXPECT_EQ(0, rs.lastHash());
    EXPECT_EQ(13290, userErrorOf([&] { rs.loadLastOpTimeWritten(); }));
}

TEST_F(MinValidTest, ATooStaleMemberRecoversUpToItsSourcesOldestEntry) {
    auto rs = unittest::makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}");
    rs->driver().requestState(MemberState::kSecondary);
    // Puts the member's last entry at 100, well before the oldest entry at 500 that the source
    // still has, so there is a gap it cannot fill from that source.
    rs->setLastOpWrittenValue(OpTime(100, 1), 1);
    rs->goStale(rs->findById(1), fromjson("{ts: Timestamp(500, 2), op: 'n'}"));
    EXPECT_EQ(MemberState::kRecovering, rs->state());
    EXPECT_EQ("error RS102 too stale to catch up", rs->hbmsg());
    EXPECT_EQ(OpTime(500, 2), getMinValid());
    // At least one line is asked for rather than exactly one, because the log is fetched by name
    // and not created by this test.
    EXPECT_GE(unittest::linesContaining(RamLog::get("rs"),
                                        "replSet error RS102 too stale to catch up, at least from b:1"),
              1);
    EXPECT_GE(unittest::linesContaining(RamLog::get("rs"), "replSet oldest at b:1 : "), 1);
}

TEST_F(MinValidTest, AResyncDropsTheOplogAndAsksForAnInitialSync) {
    auto rs = unittest::makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}");
    rs->driver().requestState(MemberState::kSecondary);
    // Plants a vetoed sync source, so that the empty map checked below shows that resync cleared
    // it.
    rs->_veto["b:1"] = 1000;
    direct.insert("local.oplog.rs", fromjson("{ts: Timestamp(10, 1), h: 5, op: 'n'}"));
    std::string errmsg;
    {
        // resync is called under the global write lock. The block releases it before the checks
        // below, which read through functions and a client that take locks of their own.
        Lock::GlobalWrite lk;
        ASSERT_TRUE(rs->resync(errmsg)) << errmsg;
    }
    EXPECT_EQ(MemberState::kRecovering, rs->state());
    EXPECT_TRUE(rs->initialSyncRequested());
    EXPECT_TRUE(rs->_veto.empty()) << "vetoed sync sources are forgotten";
    EXPECT_TRUE(direct.findOne("local.oplog.rs", Query()).isEmpty());
    EXPECT_EQ(17347, userErrorOf([] { getEarliestOpTimeWritten(); })) << "the oplog is gone";

    // Taken again for the second call, which finds the oplog already dropped by the first one and
    // must still succeed.
    Lock::GlobalWrite lk;
    EXPECT_TRUE(rs->resync(errmsg)) << "a member without an oplog resyncs too";
}

}  // namespace
}  // namespace telvo
