/*
 * Checks write concerns from option parsing to the getLastError reply, first with the default
 * ReplicationFace, which replicates nothing, and then with a StandInReplication hooked in its
 * place. That class decides by its public fields when a poll succeeds, fails or throws, and counts
 * the polls, sleeps and awaiting writers it sees. The tests set those fields, run a wait and
 * compare the counts with the result. The statistics are shared by the whole process, so the tests
 * compare them with values read beforehand.
 */
#include "telvo/db/commands/write_concern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/util/fail_point.h"

namespace telvo {
namespace {

using unittest::CommandTest;

TEST(WriteConcernOptionsTest, ParsesEachOptionByItsType) {
    // syncMode holds the enum's numbers: 0 is NONE, 1 FSYNC and 2 JOURNAL.
    const struct {
        const char* options;
        int syncMode;
        int wNumNodes;
        const char* wMode;
        int wTimeout;
        const char* error;  // empty: parsed
    } cases[] = {
        {"{}", 0, 0, "", 0, ""},
        {"{w: 1}", 0, 1, "", 0, ""},
        {"{w: 2.9}", 0, 2, "", 0, ""},
        {"{w: -2.9}", 0, -2, "", 0, ""},
        {"{w: NumberLong(4294967298)}", 0, 2, "", 0, ""},
        {"{w: 'majority', wtimeout: 50.7}", 0, 0, "majority", 50, ""},
        {"{w: null, wtimeout: 'x'}", 0, 0, "", 0, ""},
        {"{j: 1}", 2, 0, "", 0, ""},
        {"{j: 0, fsync: true}", 1, 0, "", 0, ""},
        {"{j: true, fsync: true}", 0, 0, "", 0, "fsync and j options cannot be used together"},
        {"{w: true}", 0, 0, "", 0, "w has to be a number or a string"},
        {"{w: {}}", 0, 0, "", 0, "w has to be a number or a string"},
    };
    // Numbers are cut, not rounded: 2.9 gives 2, -2.9 gives -2 and a wtimeout of 50.7 gives 50.
    // 4294967298 is 2^32 + 2, so its low 32 bits give 2. Refused rows are compared field by field
    // as well and must still hold the defaults.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.options);
        WriteConcernOptions options;
        const Status status = options.parse(fromjson(row.options));
        EXPECT_EQ(row.error, status.reason());
        EXPECT_EQ(row.syncMode, options.syncMode);
        EXPECT_EQ(row.wNumNodes, options.wNumNodes);
        EXPECT_EQ(row.wMode, options.wMode);
        EXPECT_EQ(row.wTimeout, options.wTimeout);
    }
}

// A replica set whose members read the oplog up to a point a test moves.
class StandInReplication final : public ReplicationFace {
public:
    ReplicationMode mode() override {
        return ReplicationMode::kReplicaSet;
    }
    BSONObj getLastErrorDefaults() override {
        return defaults;
    }
    bool replicatedToNum(const OpTime&, int numNodes) override {
        ++polls;
        // The comparison adds 1 when a writer is registered during this poll, so the total equals
        // polls only if the registration covered all of them.
        pollsWhileAwaiting += awaitingWriters > 0;
        if (throwOnPoll)
            uassertFailed(10107, "not master");
        // With the defaults, a request for 2 members fails on polls 1 and 2 and succeeds on poll
        // 3; one for more than members fails however often it is asked.
        return polls >= pollsUntilReplicated && numNodes <= members;
    }
    // Treats majority as 2 members and shares the poll counting above; any other mode throws
    // before a poll is counted.
    bool opReplicatedEnough(const OpTime& op, const std::string& mode) override {
        if (mode != "majority")
            uassertFailed(79, "unrecognized getLastError mode: " + mode);
        return replicatedToNum(op, 2);
    }
    // The same single member whatever the op, so that a failed wait too has something to report.
    std::vector<BSONObj> membersWrittenTo(const OpTime&) override {
        return {fromjson("{_id: 0, host: 'a:1'}")};
    }
    // Each poll reads the progress anew; the sleep between polls is the
    // face's own, bounded as asked.
    std::uint64_t replicationProgress() override {
        // Successive reads give 1, 2, 3, which lets a recorded sleep show which read it was based
        // on.
        return ++progress;
    }
    bool waitForReplicationProgress(std::uint64_t seen, std::chrono::milliseconds longest) override {
        sleeps.emplace_back(seen, longest.count());
        return ReplicationFace::waitForReplicationProgress(seen, longest);
    }
    void beginAwaitingReplication() override {
        ++awaitingWriters;
        // Unlike awaitingWriters this never goes down, which tells one registration from several
        // that were each ended.
        ++awaitingStarts;
    }
    void endAwaitingReplication() override {
        --awaitingWriters;
    }

    int polls = 0;
    int pollsWhileAwaiting = 0;
    int awaitingWriters = 0;
    int awaitingStarts = 0;
    std::uint64_t progress = 0;
    // (progress seen, longest milliseconds) of each sleep.
    std::vector<std::pair<std::uint64_t, long long>> sleeps;
    int pollsUntilReplicated = 3;
    int members = 3;
    bool throwOnPoll = false;
    BSONObj defaults;
};

// The wait checks its operation for interruption: the tests of it run on a
// thread with a client.
class WriteConcernCommandTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        lastError.initThread();
    }
};

BSONObj resultDocument(const WriteConcernResult& result) {
    BSONObjBuilder b;
    result.appendTo(b);
    return b.obj();
}

TEST_F(WriteConcernCommandTest, WithoutReplicationOneMemberIsMetAtOnceAndMoreAreRefused) {
    const struct {
        const char* options;
        const char* error;
    } cases[] = {
        {"{}", ""},
        {"{w: 1}", ""},
        {"{w: 'majority'}", ""},
        {"{w: 2}", "cannot use 'w' > 1 when a host is not replicated"},
        {"{w: 'dc'}", "cannot use non-majority 'w' mode dc when a host is not a member of a replica set"},
        {"{j: true}", "cannot use 'j' option when a host does not have journaling enabled"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.options);
        WriteConcernOptions options;
        // Parsing has to succeed for every row, so that a reason found below comes from
        // validation.
        ASSERT_TRUE(options.parse(fromjson(row.options)).isOK());
        EXPECT_EQ(row.error, validateWriteConcern(options).reason());
    }
    WriteConcernOptions one;
    one.wNumNodes = 1;
    WriteConcernResult result;
    // The op is not null, so the early return comes from w: 1 needing no other member.
    ASSERT_TRUE(waitForWriteConcern(one, OpTime(5, 1), &result).isOK());
    const BSONObj reply = resultDocument(result);
    EXPECT_EQ("syncMillis", std::string(reply.firstElement().fieldName())) << reply.toString();
    EXPECT_EQ(Null, reply.getField("writtenTo").type());
    EXPECT_EQ(Null, reply.getField("err").type());
    // These are syncMillis, writtenTo and err; wTime and fsyncFiles, left at -1, are omitted.
    EXPECT_EQ(3, reply.nFields());
}

TEST_F(WriteConcernCommandTest, AReplicationWaitPollsUntilMetAndCountsItself) {
    unittest::ScopedHook<ReplicationFace, StandInReplication> replication;
    const long long waitsBefore = gleWtimeStats.getReport().getField("num").numberLong();
    WriteConcernOptions options;
    options.wNumNodes = 2;
    WriteConcernResult result;
    // Polls 1 and 2 come back false and are each followed by a sleep; poll 3 ends the loop before
    // another.
    ASSERT_TRUE(waitForWriteConcern(options, OpTime(5, 1), &result).isOK());
    EXPECT_EQ(3, replication->polls);
    // Between polls it sleeps until the progress read before the poll
    // changes, a millisecond at most.
    const std::vector<std::pair<std::uint64_t, long long>> sleeps = {{1, 1}, {2, 1}};
    EXPECT_EQ(sleeps, replication->sleeps);
    const BSONObj reply = resultDocument(result);
    EXPECT_TRUE(reply.hasFieldNamed("wtime")) << reply.toString();
    EXPECT_FALSE(reply.hasFieldNamed("wtimeout"));
    EXPECT_EQ("[ { _id: 0, host: \"a:1\" } ]", reply.getField("writtenTo").toString(false));
    EXPECT_EQ(waitsBefore + 1, gleWtimeStats.getReport().getField("num").numberLong());
    // The writer is counted among those awaiting replication through every
    // poll, once, and no longer after.
    EXPECT_EQ(3, replication->pollsWhileAwaiting);
    EXPECT_EQ(1, replication->awaitingStarts);
    EXPECT_EQ(0, replication->awaitingWriters);

    // A null operation time waits for nothing, whatever w says, and one
    // member is met at once: neither counts.
    WriteConcernResult nothingWritten;
    ASSERT_TRUE(waitForWriteConcern(options, OpTime(), &nothingWritten).isOK());
    EXPECT_EQ(3, replication->polls);
    EXPECT_EQ(-1, nothingWritten.wTime);
    WriteConcernOptions one;
    one.wNumNodes = 1;
    WriteConcernResult oneMember;
    ASSERT_TRUE(waitForWriteConcern(one, OpTime(5, 1), &oneMember).isOK());
    // One start in total: neither of the two later calls registered a writer.
    EXPECT_EQ(1, replication->awaitingStarts);
}

TEST_F(WriteConcernCommandTest, ATimedOutOrFailedWaitSaysWhatHappened) {
    unittest::ScopedHook<ReplicationFace, StandInReplication> replication;
    // With 2 members a w of 3 cannot be met, so only the 5 ms limit ends the wait.
    replication->members = 2;
    const long long timeoutsBefore = gleWtimeouts.get();
    WriteConcernOptions options;
    options.wNumNodes = 3;
    options.wTimeout = 5;
    WriteConcernResult result;
    const Status timedOut = waitForWriteConcern(options, OpTime(5, 1), &result);
    EXPECT_EQ(ErrorCode::WriteConcernFailed, timedOut.code());
    EXPECT_EQ("waiting for replication timed out", timedOut.reason());
    const BSONObj reply = resultDocument(result);
    // The limit is checked against the same timer that is recorded afterwards, so the figure
    // cannot be below 5.
    EXPECT_LE(5, reply.getField("waited").numberInt()) << reply.toString();
    EXPECT_TRUE(reply.getField("wtimeout").boolean());
    EXPECT_EQ("timeout", reply.getField("err").str());
    EXPECT_EQ(Array, reply.getField("writtenTo").type());
    EXPECT_EQ(timeoutsBefore + 1, gleWtimeouts.get());

    // Now the first poll throws; the wait turns that into a status and still fills wTime and
    // writtenTo.
    replication->throwOnPoll = true;
    WriteConcernResult failed;
    EXPECT_EQ(10107, static_cast<int>(waitForWriteConcern(options, OpTime(5, 1), &failed).code()));
    EXPECT_LE(0, failed.wTime);
    EXPECT_EQ(1u, failed.writtenTo.size());

    replication->throwOnPoll = false;
    WriteConcernOptions unknownMode;
    unknownMode.wMode = "dc";
    EXPECT_EQ(79, static_cast<int>(waitForWriteConcern(unknownMode, OpTime(5, 1), &failed).code()));
}

// A wait without a time-out still ends when its operation must stop: here at
// its time limit, at the check after the first sleep.
TEST_F(WriteConcernCommandTest, AWaitWithoutATimeoutEndsAtItsOperationsTimeLimit) {
    unittest::ScopedHook<ReplicationFace, StandInReplication> replication;
    replication->members = 1;
    WriteConcernOptions options;
    options.wNumNodes = 2;
    CurOp& op = *cc().curop();
    op.reset();
    op.ensureStarted();
    // One hour, 3600000000 microseconds, so the limit cannot run out by itself during the test;
    // the fail point makes the check report it as passed.
    op.setMaxTimeMicros(3600ULL * 1000 * 1000);
    maxTimeAlwaysTimeOut.setMode(FailPoint::alwaysOn);
    WriteConcernResult result;
    const Status status = waitForWriteConcern(options, OpTime(5, 1), &result);
    // The fail point is global, so it is switched off before the expectations and does not reach
    // into later tests.
    maxTimeAlwaysTimeOut.setMode(FailPoint::off);
    op.setMaxTimeMicros(0);
    op.reset();
    EXPECT_EQ(50, static_cast<int>(status.code())) << status.reason();
    EXPECT_FALSE(result.wTimedOut);
    // The order in the loop is poll, sleep, interruption check, so the check ends the wait after
    // one of each.
    EXPECT_EQ(1, replication->polls);
    EXPECT_EQ(1u, replication->sleeps.size());
    EXPECT_LE(0, result.wTime);
}

TEST_F(WriteConcernCommandTest, GetLastErrorWaitsForTheConcernOfTheLastWrite) {
    const BSONObj refused = run("{getLastError: 1, w: 2}");
    EXPECT_EQ(0.0, refused.getField("ok").numberDouble()) << refused.toString();
    EXPECT_EQ("cannot use 'w' > 1 when a host is not replicated", refused.getField("errmsg").str());
    EXPECT_EQ(2, refused.getField("code").numberInt());
    // badGLE returns the document the options came from, here the command itself.
    EXPECT_EQ("{ getLastError: 1, w: 2 }", refused.getField("badGLE").embeddedObject().toString());

    const BSONObj met = run("{getLastError: 1, w: 1}");
    EXPECT_EQ(1.0, met.getField("ok").numberDouble()) << met.toString();
    EXPECT_TRUE(met.hasFieldNamed("syncMillis"));
    EXPECT_EQ(Null, met.getField("writtenTo").type());
    EXPECT_EQ(Null, met.getField("err").type());
    // Without a journal fsync flushes the data files and says how many.
    DBDirectClient(DirectPrivilege::kSession).insert("test.flushed", fromjson("{_id: 1}"));
    const BSONObj flushed = run("{getLastError: 1, fsync: true}");
    EXPECT_EQ(1.0, flushed.getField("ok").numberDouble()) << flushed.toString();
    // The insert above has made at least one data file to flush.
    EXPECT_LE(1, flushed.getField("fsyncFiles").numberInt()) << flushed.toString();
    EXPECT_FALSE(met.hasFieldNamed("fsyncFiles"));

    unittest::ScopedHook<ReplicationFace, StandInReplication> replication;
    replication->members = 1;
    // Plays the part of a replicated write by this client; with a null op the w: 2 would be met
    // without a wait.
    cc().setLastOp(OpTime(5, 1));
    const BSONObj timedOut = run("{getLastError: 1, w: 2, wtimeout: 5}");
    cc().setLastOp(OpTime());
    // A time-out leaves ok at 1 and is told by errmsg, code and wtimeout instead; the refused
    // request above had ok: 0.
    EXPECT_EQ(1.0, timedOut.getField("ok").numberDouble()) << timedOut.toString();
    EXPECT_EQ("timed out waiting for slaves", timedOut.getField("errmsg").str());
    EXPECT_EQ(64, timedOut.getField("code").numberInt());
    EXPECT_TRUE(timedOut.getField("wtimeout").boolean());

    // The set's defaults stand in for a request without options of its own.
    replication->defaults = fromjson("{w: true}");
    // A w of true cannot be parsed, so finding it in badGLE proves that the defaults were used.
    const BSONObj defaulted = run("{getLastError: 1}");
    EXPECT_EQ("{ w: true }", defaulted.getField("badGLE").embeddedObject().toString()) << defaulted.toString();
    EXPECT_EQ(1.0, run("{getLastError: 1, w: 1}").getField("ok").numberDouble());
}

}  // namespace
}  // namespace telvo
