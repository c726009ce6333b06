#include "telvo/db/repl/write_concern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/fsync_lock_observer.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/json_array.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/same_document.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/concurrency/change_notifier.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

using unittest::ScopedMasterSlaveSettings;
using unittest::ScopedReplSet;

// The 23 zeros and one digit make the 24 hex digits of an ObjectId, so n has to be from 0 to 9.
// identity(7) is the id ending in 07.
BSONObj identity(int n) {
    return fromjson("{_id: ObjectId('00000000000000000000000" + std::to_string(n) + "')}");
}

// configOf(1) gives {_id: 1, host: 'h1:27017'}. The numeric _id here is the configuration's own; a
// member is tracked by the ObjectId from identity.
BSONObj configOf(int n) {
    return fromjson("{_id: " + std::to_string(n) + ", host: 'h" + std::to_string(n) + ":27017'}");
}

::testing::AssertionResult sameDocuments(const std::vector<BSONObj>& expected, const std::vector<BSONObj>& actual) {
    // The sizes are compared first, so that the loop below can index both vectors by the same i.
    // Order counts: the same documents in another order do not match.
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure() << expected.size() << " documents expected, " << actual.size() << " seen";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The first pair that differs ends the comparison, and its own failure message is passed
        // on.
        if (::testing::AssertionResult same = unittest::sameDocument(expected[i], actual[i]); !same)
            return same;
    }
    return ::testing::AssertionSuccess();
}

// A tracker whose positions stay in memory: no writer thread.
class SlaveTrackingTest : public testing::Test {
protected:
    // An empty config stands for "use configOf(member)", so this helper cannot record a member
    // whose config really is empty. The result is recordPosition's: false means that the ghost
    // tracker refused the member, not that the position was old.
    bool record(int member, OpTime position, const BSONObj& config = BSONObj()) {
        return tracking.recordPosition(identity(member), config.isEmpty() ? configOf(member) : config,
                                       "local.oplog.rs", position);
    }

    // With no writer thread nothing clears the changed mark behind a test's back; it stays set
    // until the test runs writePositions.
    SlaveTracking tracking{false};
};

// w includes this server, so a count of w needs w - 1 tracked members at or past the operation.
TEST_F(SlaveTrackingTest, AMemberCountsOnceItHasReadTheOperationAndThisMemberCountsItself) {
    const OpTime op(100, 2);
    // These values ask for 0, -1 and -2 other members, so they hold while the tracker is still
    // empty.
    for (const int w : {1, 0, -1})
        EXPECT_TRUE(tracking.replicatedToNum(op, w)) << w;
    EXPECT_FALSE(tracking.replicatedToNum(op, 2));

    // The same second with a smaller increment is before (100, 2): the member is tracked from here
    // on but does not count for op.
    EXPECT_TRUE(record(1, OpTime(100, 1)));
    EXPECT_FALSE(tracking.replicatedToNum(op, 2));
    EXPECT_TRUE(record(1, op));
    EXPECT_TRUE(tracking.replicatedToNum(op, 2));
    EXPECT_FALSE(tracking.replicatedToNum(op, 3));
    // Seconds compare before increments, so (101, 0) is past (100, 2) and member 2 counts although
    // it did not report op itself.
    EXPECT_TRUE(record(2, OpTime(101, 0)));
    EXPECT_TRUE(tracking.replicatedToNum(op, 3));
    EXPECT_FALSE(tracking.replicatedToNum(op, 4));
    EXPECT_EQ(2u, tracking.trackedSlaveCount());
}

TEST_F(SlaveTrackingTest, OnlyANewerPositionChangesAnything) {
    EXPECT_FALSE(tracking.positionsChanged());
    ASSERT_TRUE(record(1, OpTime(100, 5)));
    EXPECT_TRUE(tracking.positionsChanged());

    const unittest::ClientScope client("tracking");
    lastError.initThread();
    // Nothing to write reads nothing of the client.
    SlaveTracking quiet(false);
    DBDirectClient direct(DirectPrivilege::kInternal);
    quiet.writePositions(direct);
    EXPECT_FALSE(quiet.positionsChanged());

    // An equal or older report, or one for another config of the same
    // member, leaves the position and the first config.
    EXPECT_TRUE(record(1, OpTime(100, 5), fromjson("{_id: 1, host: 'moved:1'}")));
    // An older second loses even with a larger increment: (99, 9) is before (100, 5).
    EXPECT_TRUE(record(1, OpTime(99, 9)));
    EXPECT_EQ(1u, tracking.trackedSlaveCount());
    // The host is still 'h1:27017', not 'moved:1': an equal position is not an advance, and the
    // config that came with it is dropped.
    EXPECT_TRUE(sameDocuments({configOf(1)}, tracking.membersWrittenTo(OpTime(100, 5))));
    // One increment past the recorded position is enough to leave the member out.
    EXPECT_TRUE(tracking.membersWrittenTo(OpTime(100, 6)).empty());
}

TEST_F(SlaveTrackingTest, AKeyWithoutAnObjectIdIsRefusedAndLeavesTheOthersTracked) {
    // The first key too, which the map compares with nothing.
    for (const int tracked : {0, 1}) {
        // The _id is a number here. The exception has to come before the map is touched, which the
        // count below checks.
        const auto thrown = unittest::thrownException(
            [&] { tracking.recordPosition(fromjson("{_id: 5}"), configOf(5), "local.oplog.rs", OpTime(2, 1)); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(13111, thrown->code);
        // The loop value doubles as the expected count: 0 in the first round, and 1 in the second,
        // after the record at the end of the first.
        EXPECT_EQ(static_cast<unsigned>(tracked), tracking.trackedSlaveCount());
        // In the second round this is an equal report, which returns true and adds nothing.
        ASSERT_TRUE(record(1, OpTime(1, 1)));
    }
}

// An entry without a usable optime still makes its member known, so the number of tracked members
// can be larger than the number that satisfies any operation.
TEST_F(SlaveTrackingTest, UpdatePositionReportsRecordEachEntryAndAReportWithoutATimeSatisfiesNothing) {
    const BSONObj reports = unittest::jsonArray(
        "[{_id: ObjectId('000000000000000000000001'), optime: Timestamp(50, 3), config: {_id: 1, host: 'a:1'}},"
        " {_id: ObjectId('000000000000000000000002'), config: {_id: 2, host: 'b:1'}}]");
    EXPECT_TRUE(tracking.recordUpdatePositions(reports));
    EXPECT_EQ(2u, tracking.trackedSlaveCount());
    EXPECT_TRUE(tracking.replicatedToNum(OpTime(50, 3), 2));
    // Three members would need both readers at (50, 3), but the second is tracked without a time.
    EXPECT_FALSE(tracking.replicatedToNum(OpTime(50, 3), 3));

    SlaveTracking untimed(false);
    EXPECT_TRUE(untimed.recordUpdatePositions(
        unittest::jsonArray("[{_id: ObjectId('000000000000000000000003'), optime: 'soon', config: {_id: 3}}]")));
    EXPECT_EQ(1u, untimed.trackedSlaveCount());
    // Becoming tracked is not by itself a change to write: the mark is set when a position
    // advances, and a string in place of the optime advances nothing.
    EXPECT_FALSE(untimed.positionsChanged());
    EXPECT_FALSE(untimed.replicatedToNum(OpTime(1, 0), 2));
}

TEST_F(SlaveTrackingTest, OnAReplicaSetTheGhostTrackerMayRefuseAMemberAndOthersForwardPositionsUpstream) {
    ScopedReplSet replSet;
    replSet->ghostKnowsMembers = false;
    const BSONObj reports = unittest::jsonArray(
        "[{_id: ObjectId('000000000000000000000001'), optime: Timestamp(50, 3), config: {_id: 1}},"
        " {_id: ObjectId('000000000000000000000002'), optime: Timestamp(50, 3), config: {_id: 2}}]");
    EXPECT_FALSE(tracking.recordUpdatePositions(reports));
    // The refused position stays recorded; the second entry is not.
    EXPECT_EQ(1u, tracking.trackedSlaveCount());
    ASSERT_EQ(1u, replSet->ghostRecorded.size());
    EXPECT_EQ(OpTime(50, 3), replSet->ghostRecorded[0].second);
    // A primary has nobody upstream, so it asks its ghost tracker and forwards nothing.
    EXPECT_TRUE(replSet->forwarded.empty());

    replSet->memberState = MemberState::kSecondary;
    // A new tracker holds no positions, so both entries are advances for it. The ghost tracker
    // would still refuse them, yet the reports succeed, because a secondary forwards positions
    // instead of asking it.
    SlaveTracking secondary(false);
    EXPECT_TRUE(secondary.recordUpdatePositions(reports));
    EXPECT_EQ(2u, secondary.trackedSlaveCount());
    ASSERT_EQ(2u, replSet->forwarded.size());
    EXPECT_EQ(identity(2).getField("_id").oid(), replSet->forwarded[1].first);
}

TEST_F(SlaveTrackingTest, ANodeThatTakesNoWritesMayNotCountOrWait) {
    ScopedReplSet replSet;
    replSet->memberState = MemberState::kSecondary;
    // With w = 1 the count alone would be met without any reader, so the exception shows that the
    // role is checked before the count.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { tracking.replicatedToNum(OpTime(1, 1), 1); },
             [&] { tracking.waitForReplication(OpTime(1, 1), 1, 0); },
         }) {
        const auto thrown = unittest::thrownException(call);
        ASSERT_TRUE(thrown);
        EXPECT_EQ(10107, thrown->code);
    }
    // The code is the same for both calls; the message names the one that was refused.
    EXPECT_EQ("replicatedToNum called but not master anymore",
              unittest::thrownException([&] { tracking.replicatedToNum(OpTime(1, 1), 2); })->message);
    EXPECT_EQ("waitForReplication called but not master anymore",
              unittest::thrownException([&] { tracking.waitForReplication(OpTime(1, 1), 2, 0); })->message);
}

TEST_F(SlaveTrackingTest, TheWriteAcceptanceTestFollowsTheNodesRole) {
    EXPECT_TRUE(acceptsWrites());
    {
        const ScopedMasterSlaveSettings slave(ReplSettings::SimpleSlave, false);
        EXPECT_FALSE(acceptsWrites());
        {
            const unittest::ClientScope client("internal");
            // The same slave settings refused a moment ago. The flag belongs to the calling
            // thread's client, which is why a client scope is opened first.
            cc().setGod(true);
            EXPECT_TRUE(acceptsWrites());
            cc().setGod(false);
        }
    }
    {
        const ScopedMasterSlaveSettings masterSlave(ReplSettings::SimpleSlave, true);
        EXPECT_TRUE(acceptsWrites());
        // Being a master as well does not help a slave whose replication has halted: both
        // conditions have to hold.
        setReplAllDead("data too stale halted replication");
        EXPECT_FALSE(acceptsWrites());
    }
    ScopedReplSet replSet;
    EXPECT_TRUE(acceptsWrites());
    replSet->memberState = MemberState::kSecondary;
    EXPECT_FALSE(acceptsWrites());
    ScopedReplSet starting(false);
    EXPECT_FALSE(acceptsWrites());
}

TEST_F(SlaveTrackingTest, MajorityAndModesAskTheReplicaSetsConfiguration) {
    ScopedReplSet replSet;
    // A majority of 3 is this server and two readers, so one recorded member is too few and the
    // second completes it.
    replSet->majority = 3;
    replSet->modes = {{"dc", OpTime(40, 0)}};
    const OpTime op(40, 0);
    ASSERT_TRUE(record(1, op));
    EXPECT_FALSE(tracking.opReplicatedEnough(op, std::string("majority")));
    ASSERT_TRUE(record(2, op));
    EXPECT_TRUE(tracking.opReplicatedEnough(op, std::string("majority")));

    EXPECT_TRUE(tracking.opReplicatedEnough(op, std::string("dc")));
    EXPECT_FALSE(tracking.opReplicatedEnough(OpTime(40, 1), std::string("dc")));
    const auto unknown = unittest::thrownException([&] { tracking.opReplicatedEnough(op, std::string("rack")); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(79, unknown->code);
    EXPECT_EQ("unrecognized getLastError mode: rack", unknown->message);
}

TEST_F(SlaveTrackingTest, TheElementFormTakesNumbersAndModeNames) {
    const OpTime op(7, 0);
    ASSERT_TRUE(record(1, op));
    // One reader and this server make two members. 2.9 is truncated to 2 and holds, 3 does not,
    // and NumberLong(2) holds. The boolean is neither number nor string and ends in 16250.
    const BSONObj ws = fromjson("{a: 2.9, b: 3, c: NumberLong(2), d: 'majority', e: true}");
    EXPECT_TRUE(tracking.opReplicatedEnough(op, ws.getField("a")));
    EXPECT_FALSE(tracking.opReplicatedEnough(op, ws.getField("b")));
    EXPECT_TRUE(tracking.opReplicatedEnough(op, ws.getField("c")));
    // A mode needs a replica set.
    EXPECT_FALSE(tracking.opReplicatedEnough(op, ws.getField("d")));
    const auto thrown = unittest::thrownException([&] { tracking.opReplicatedEnough(op, ws.getField("e")); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16250, thrown->code);
    EXPECT_EQ("w has to be a string or a number", thrown->message);
}

TEST_F(SlaveTrackingTest, MembersWrittenToStartWithThisMemberOnAReplicaSet) {
    ScopedReplSet replSet;
    EXPECT_TRUE(sameDocuments({replSet->self}, tracking.membersWrittenTo(OpTime(3, 0))));
    ASSERT_TRUE(record(2, OpTime(3, 0)));
    // Member 1 stops at (2, 0), before the (3, 0) asked for, so its config has to be absent below.
    ASSERT_TRUE(record(1, OpTime(2, 0)));
    EXPECT_TRUE(sameDocuments({replSet->self, configOf(2)}, tracking.membersWrittenTo(OpTime(3, 0))));
}

// A limit of 0 seconds turns the wait into a single check: true when the count already holds,
// false otherwise, without sleeping.
TEST_F(SlaveTrackingTest, AWaitReturnsAtOnceWhenMetAndFalseAtItsDeadline) {
    const OpTime op(9, 0);
    EXPECT_TRUE(tracking.waitForReplication(op, 1, 0));
    EXPECT_FALSE(tracking.waitForReplication(op, 2, 0));
    ASSERT_TRUE(record(1, op));
    EXPECT_TRUE(tracking.waitForReplication(op, 2, 0));
    EXPECT_FALSE(tracking.waitForReplication(op, 3, 0));
}

TEST_F(SlaveTrackingTest, AWaiterWakesWhenAPositionAdvancesAndFailsWhenThisNodeStepsDown) {
    ScopedReplSet replSet;
    const OpTime op(9, 0);
    // -1 means that the waiter has not finished, 0 that it ran into its deadline and 1 that the
    // count was reached.
    std::atomic<int> outcome{-1};
    std::thread waiter([&] { outcome = tracking.waitForReplication(op, 2, 30) ? 1 : 0; });
    // This advance may wake the waiter, but (8, 0) is before (9, 0), so it has to check again and
    // go back to sleep.
    ASSERT_TRUE(record(1, OpTime(8, 0)));
    ASSERT_TRUE(record(1, op));
    waiter.join();
    EXPECT_EQ(1, outcome.load());

    std::atomic<int> code{0};
    // No position in this test reaches (10, 0), so the wait cannot end by success; a code of -1
    // would mean that it returned without an exception.
    std::thread stepsDown([&] {
        const auto thrown = unittest::thrownException([&] { tracking.waitForReplication(OpTime(10, 0), 2, 30); });
        code = thrown ? thrown->code : -1;
    });
    // It does not matter whether the thread already sleeps: if it starts late, the check at entry
    // refuses with the same code.
    replSet->memberState = MemberState::kSecondary;
    // Advances wake every waiter until the one that stepped down has left.
    std::uint32_t increment = 0;
    // The increment grows in each round because an equal report wakes nobody. Repeating also
    // covers a waiter that was not yet asleep at the first advance.
    EXPECT_TRUE(unittest::waitUntil([&] {
        record(2, OpTime(9, ++increment));
        return code.load() != 0;
    }));
    stepsDown.join();
    EXPECT_EQ(10107, code.load());
}

// A writer that polls for replication sleeps until a position advances: a
// sleep far longer than the test may take ends at the advance, and a report
// that advances nothing leaves the count where it was.
TEST_F(SlaveTrackingTest, APollingWritersSleepEndsWhenAPositionAdvances) {
    constexpr std::chrono::milliseconds kLongSleep = std::chrono::minutes(2);
    const std::uint64_t seen = tracking.progress();
    EXPECT_FALSE(tracking.waitForProgress(seen, std::chrono::milliseconds(1)));
    // The thread may start after the record below and still not miss it: the count then differs
    // from seen, and the wait returns at once.
    auto woken = std::async(std::launch::async, [&] { return tracking.waitForProgress(seen, kLongSleep); });
    ASSERT_TRUE(record(1, OpTime(9, 0)));
    ASSERT_EQ(std::future_status::ready, woken.wait_for(unittest::kBoundedWait));
    EXPECT_TRUE(woken.get());

    const std::uint64_t advanced = tracking.progress();
    EXPECT_NE(seen, advanced);
    // An equal and an older report both succeed, but a writer woken by them would find nothing
    // new, so the count must not move.
    ASSERT_TRUE(record(1, OpTime(9, 0)));
    ASSERT_TRUE(record(1, OpTime(8, 0)));
    EXPECT_EQ(advanced, tracking.progress());
    // seen is out of date by now, so this returns immediately in spite of the long limit.
    EXPECT_TRUE(tracking.waitForProgress(seen, kLongSleep));
}

// A reader awaiting new entries at the oplog's end is woken by an insert only
// while a writer awaits replication: with no writer, an insert leaves its
// pause running and a writer's start of waiting ends it; while a writer
// awaits, the next insert ends a reader's pause at once.
TEST_F(SlaveTrackingTest, AnOplogReadersPauseEndsAtAnInsertOnlyWhileAWriterWaitsForReplication) {
    constexpr std::chrono::milliseconds kLongPause = std::chrono::minutes(2);
    ChangeNotifier inserts;
    // With neither an insert nor a writer, the pause has to end by its own limit; the test would
    // hang here if it did not.
    tracking.awaitOplogData(inserts, inserts.version(), std::chrono::milliseconds(1));

    const ChangeNotifier::Version seen = inserts.version();
    auto reader = std::async(std::launch::async, [&] { tracking.awaitOplogData(inserts, seen, kLongPause); });
    inserts.notifyChange();
    // The insert is already newer than seen, yet the reader must still be pausing after 50 ms,
    // because no writer is counted.
    EXPECT_NE(std::future_status::ready, reader.wait_for(std::chrono::milliseconds(50)));
    // If the reader starts only now, it finds a counted writer and an insert after seen, so its
    // pause ends in that order too.
    tracking.beginAwaitingWriter();
    ASSERT_EQ(std::future_status::ready, reader.wait_for(unittest::kBoundedWait));

    // Read after the first insert, so that only the insert below can end the next pause. The
    // writer counted above is still counted.
    const ChangeNotifier::Version later = inserts.version();
    auto next = std::async(std::launch::async, [&] { tracking.awaitOplogData(inserts, later, kLongPause); });
    inserts.notifyChange();
    ASSERT_EQ(std::future_status::ready, next.wait_for(unittest::kBoundedWait));
    // Each beginAwaitingWriter needs its end; a writer left counted would let inserts go on ending
    // readers' pauses.
    tracking.endAwaitingWriter();
}

// The getMore road reads the reader's handshake on its connection.
class SlaveLocationTest : public SlaveTrackingTest {
protected:
    // Kept as a member so that cc() has a client on the test's thread throughout the test, and the
    // handshake recorded on it stays readable.
    const unittest::ClientScope client{"reader"};
};

TEST_F(SlaveLocationTest, AReaderIsTrackedByItsHandshakeWithItsConfigOrItsAddress) {
    CurOp& curop = *cc().curop();
    tracking.updateSlaveLocation(curop, "local.oplog.$main", OpTime(5, 1));
    EXPECT_EQ(0u, tracking.trackedSlaveCount()) << "no handshake yet";

    // A handshake without a config makes the tracker build one from the connection: the remote
    // address as host, and upgradeNeeded set.
    cc().recordHandshake(fromjson("{handshake: ObjectId('000000000000000000000001')}"));
    tracking.updateSlaveLocation(curop, "local.oplog.$main", OpTime());
    EXPECT_EQ(0u, tracking.trackedSlaveCount()) << "a null position";
    tracking.updateSlaveLocation(curop, "local.oplog.$main", OpTime(5, 1));
    std::vector<BSONObj> members = tracking.membersWrittenTo(OpTime(5, 1));
    ASSERT_EQ(1u, members.size());
    EXPECT_TRUE(members[0].getField("upgradeNeeded").trueValue()) << members[0].toString();
    EXPECT_EQ(curop.getRemote().toString(true), members[0].getField("host").str());

    SlaveTracking configured(false);
    // The newer handshake replaces the first on the same client. Its config is taken as it stands,
    // without an address or upgradeNeeded being added.
    cc().recordHandshake(fromjson("{handshake: ObjectId('000000000000000000000002'), config: {_id: 4, host: 'd:1'}}"));
    configured.updateSlaveLocation(curop, "local.oplog.rs", OpTime(5, 1));
    EXPECT_TRUE(sameDocuments({fromjson("{_id: 4, host: 'd:1'}")}, configured.membersWrittenTo(OpTime(5, 1))));

    // The expected text is the verify expression itself, so rewording that check in
    // updateSlaveLocation means changing this string as well.
    EXPECT_TRUE(unittest::failsVerify([&] { configured.updateSlaveLocation(curop, "test.c", OpTime(6, 1)); },
                                      "StringData(ns).startsWith(kTrackedOplogPrefix)"));
}

TEST_F(SlaveLocationTest, ASecondaryPassesAReadersPositionUpstream) {
    ScopedReplSet replSet;
    replSet->memberState = MemberState::kSecondary;
    cc().recordHandshake(fromjson("{handshake: ObjectId('000000000000000000000007')}"));
    tracking.updateSlaveLocation(*cc().curop(), "local.oplog.rs", OpTime(5, 1));
    ASSERT_EQ(1u, replSet->forwarded.size());
    // What goes upstream is the reader's ObjectId from its handshake, paired with its position, so
    // the upstream member can tell whose progress it is.
    EXPECT_EQ(identity(7).getField("_id").oid(), replSet->forwarded[0].first);
    EXPECT_EQ(OpTime(5, 1), replSet->forwarded[0].second);
}

// The copy in "local.slaves".
class SlavesCollectionTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        // The update modifiers are registered by the initializer graph.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        // A write pass needs a LastError on the calling thread, and here the test's own thread
        // runs the passes.
        lastError.initThread();
    }

    std::vector<BSONObj> slavesDocuments() {
        std::vector<BSONObj> documents;
        direct.findN(documents, SlaveTracking::kSlavesNamespace, Query(), 100);
        return documents;
    }

    DBDirectClient direct{DirectPrivilege::kInternal};
    SlaveTracking tracking{false};
};

TEST_F(SlavesCollectionTest, APassWritesOneDocumentPerMemberAndAgainOnlyAfterAChange) {
    ASSERT_TRUE(tracking.recordPosition(identity(1), configOf(1), "local.oplog.$main", OpTime(20, 1)));
    ASSERT_TRUE(tracking.recordPosition(identity(2), configOf(2), "local.oplog.$main", OpTime(21, 1)));
    tracking.writePositions(direct);
    EXPECT_FALSE(tracking.positionsChanged());
    std::vector<BSONObj> documents = slavesDocuments();
    ASSERT_EQ(2u, documents.size());
    EXPECT_TRUE(unittest::sameDocument(
        fromjson("{_id: ObjectId('000000000000000000000001'), config: {_id: 1, host: 'h1:27017'}, "
                 "ns: 'local.oplog.$main', syncedTo: Timestamp(20, 1)}"),
        documents[0]));

    // Only member 1 moves, but its document is updated in place through the upsert: two documents
    // remain, not three.
    ASSERT_TRUE(tracking.recordPosition(identity(1), configOf(1), "local.oplog.$main", OpTime(22, 0)));
    tracking.writePositions(direct);
    documents = slavesDocuments();
    ASSERT_EQ(2u, documents.size());
    EXPECT_EQ(Timestamp, documents[0].getField("syncedTo").type());
    // The timestamp's seconds are read back as milliseconds: 22 seconds give 22000. The increment
    // does not show in this value.
    EXPECT_EQ(22000u, documents[0].getField("syncedTo").timestampMillis());
}

// The oplog writer forgets the positions on every write to "local.slaves",
// the writer's own too; this client does it before each of its updates.
class ForgettingClient final : public DBDirectClient {
public:
    explicit ForgettingClient(SlaveTracking& tracking)
        : DBDirectClient(DirectPrivilege::kInternal), _tracking(tracking) {}
    using DBDirectClient::update;
    // Forgetting comes first, so it falls in the middle of the pass, before that position is
    // stored. Without the using declaration above, this override would hide the base class's other
    // update forms.
    void update(const std::string& ns, Query query, BSONObj obj, bool upsert, bool multi) override {
        _tracking.forgetSlavePositions();
        DBDirectClient::update(ns, std::move(query), std::move(obj), upsert, multi);
    }

private:
    // Not owned: the tracker has to outlive this client.
    SlaveTracking& _tracking;
};

TEST_F(SlavesCollectionTest, TheWritersOwnWritesDoNotForgetThePositions) {
    ASSERT_TRUE(tracking.recordPosition(identity(1), configOf(1), "local.oplog.$main", OpTime(20, 1)));
    ForgettingClient forgetting(tracking);
    // The pass marks itself as running, and forgetSlavePositions does nothing while that mark is
    // set; otherwise the tracker would empty itself with its first write.
    tracking.writePositions(forgetting);
    EXPECT_EQ(1u, tracking.trackedSlaveCount());
    EXPECT_EQ(1u, slavesDocuments().size());
    // No pass is running now, so the same call clears the tracker before the update is made.
    forgetting.update(SlaveTracking::kSlavesNamespace, Query(), fromjson("{$set: {edited: true}}"), false, true);
    EXPECT_EQ(0u, tracking.trackedSlaveCount()) << "another write forgets them";
}

TEST_F(SlavesCollectionTest, APassThatCannotWriteKeepsThePositionsForTheNextPass) {
    // A document of the member's _id that the upsert's query does not match:
    // its insert fails on the duplicate _id.
    direct.insert(SlaveTracking::kSlavesNamespace, fromjson("{_id: ObjectId('000000000000000000000001')}"));
    ASSERT_TRUE(tracking.recordPosition(identity(1), configOf(1), "local.oplog.$main", OpTime(20, 1)));
    unittest::LogCapture logs;
    tracking.writePositions(direct);
    EXPECT_EQ(1, logs.count("repl: could not write a position to local.slaves"));
    EXPECT_TRUE(tracking.positionsChanged());

    // Nothing is recorded between the two passes. The second one writes only because the failed
    // one left the position marked as changed.
    direct.remove(SlaveTracking::kSlavesNamespace, Query());
    tracking.writePositions(direct);
    EXPECT_FALSE(tracking.positionsChanged());
    const std::vector<BSONObj> documents = slavesDocuments();
    ASSERT_EQ(1u, documents.size());
    EXPECT_EQ(20000u, documents[0].getField("syncedTo").timestampMillis());
}

TEST_F(SlavesCollectionTest, TheWriterThreadOutlivesAFailedPass) {
    unittest::expectInChild([&] {
        enableTestCommands = 1;
        ASSERT_TRUE(ServerParameterSet::getGlobal()->getMap().at("replTestIntervalPercent")->setFromString("5").isOK());
        direct.insert(SlaveTracking::kSlavesNamespace, fromjson("{_id: ObjectId('000000000000000000000001')}"));
        // Capturing starts before the record that sets the writer thread going, so its first
        // failure cannot be missed.
        unittest::LogCapture logs;
        ASSERT_TRUE(globalSlaveTracking.recordPosition(identity(1), configOf(1), "local.oplog.$main", OpTime(20, 1)));
        // The obstacle is removed only after a pass has failed on it; the document seen afterwards
        // must then come from a later pass of the same thread.
        ASSERT_TRUE(unittest::waitUntil([&] { return logs.count("could not write a position") > 0; }));
        direct.remove(SlaveTracking::kSlavesNamespace, Query());
        EXPECT_TRUE(unittest::waitUntil([&] { return slavesDocuments().size() == 1; }));
    });
}

// A server the fsync command may lock against writes; counts the questions.
class LockableServer final : public FsyncLockObserver {
public:
    // Called on the writer thread while the test's thread reads the count and changes the lock,
    // which is why both fields are atomic.
    bool lockedForWriting() override {
        ++asked;
        return locked.load();
    }
    std::atomic<bool> locked{true};
    std::atomic<int> asked{0};
};

TEST_F(SlavesCollectionTest, TheWriterWaitsWhileTheServerIsLockedForWriting) {
    unittest::expectInChild([&] {
        enableTestCommands = 1;
        ASSERT_TRUE(ServerParameterSet::getGlobal()->getMap().at("replTestIntervalPercent")->setFromString("1").isOK());
        // The writer thread outlives the test's scopes: the child process
        // ends with the stand-in installed.
        auto lockable = std::make_unique<LockableServer>();
        LockableServer* const server = lockable.get();
        // Installed before the first position is recorded: the thread starts with that record and
        // could otherwise write before it sees the lock.
        setFsyncLockObserver(std::move(lockable));
        ASSERT_TRUE(globalSlaveTracking.recordPosition(identity(1), configOf(1), "local.oplog.$main", OpTime(20, 1)));
        // Several questions show that the thread keeps coming round and asking, so the empty
        // collection below is due to the lock and not to a thread that has yet to run.
        ASSERT_TRUE(unittest::waitUntil([&] { return server->asked.load() >= 3; }));
        EXPECT_TRUE(slavesDocuments().empty());
        EXPECT_TRUE(globalSlaveTracking.positionsChanged());
        // No new position is recorded after the unlock; the one held back is still marked as
        // changed and is written by a later round.
        server->locked = false;
        EXPECT_TRUE(unittest::waitUntil([&] { return slavesDocuments().size() == 1; }));
    });
}

TEST_F(SlaveTrackingTest, ForgettingClearsThePositions) {
    ASSERT_TRUE(record(1, OpTime(3, 0)));
    ASSERT_TRUE(record(2, OpTime(3, 0)));
    tracking.forgetSlavePositions();
    EXPECT_EQ(0u, tracking.trackedSlaveCount());
    // Both readers had reached (3, 0), so once forgotten they have to report again before they
    // count.
    EXPECT_FALSE(tracking.replicatedToNum(OpTime(3, 0), 2));
}

}  // namespace
}  // namespace telvo
