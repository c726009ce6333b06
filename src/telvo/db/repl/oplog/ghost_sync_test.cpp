/*
 * Checks how GhostSync records chained members and what it does with the positions reported for
 * them. A typical test hands a fresh identity and a member id to trackMember, then judges the
 * outcome by the result of updateMemberPosition, the number of records or the captured log lines.
 * Positions that are accepted are followed one step further, into the replica set's tag rule.
 * percolate is not called here.
 */
#include "telvo/db/repl/oplog/ghost_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/repl/oplog/data_sync_test_support.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

OID newGhostId() {
    OID id;
    id.init();
    return id;
}

// Members a (this one) and b, one per data centre, and a mode that needs
// both; the tracker works for this set's object.
class GhostSyncTest : public testing::Test {
protected:
    // Declared before the tracker, which keeps a plain pointer to it: members are destroyed in
    // reverse order, so the set outlives the tracker.
    std::unique_ptr<ReplSet> rs = unittest::makeReplSet(
        fromjson("{_id: 'rs0', version: 3, members: [{_id: 0, host: 'a:1', tags: {dc: 'x'}},"
                 " {_id: 1, host: 'b:2', tags: {dc: 'y'}}], settings: {getLastErrorModes: {m: {dc: 2}}}}"));
    GhostSync ghost{rs.get()};
};

TEST_F(GhostSyncTest, AMemberIsTrackedOnceItsIdIsInTheConfiguration) {
    const OID id = newGhostId();
    unittest::LogCapture logs;
    unittest::LogLevel verbose(1);

    ghost.trackMember(unittest::ridDocument(id), 7);
    EXPECT_EQ(1, logs.count("replset couldn't find a slave with id 7, not tracking " + id.toString()));
    // The record is kept although no member has id 7. It has no member yet, so positions for it
    // are refused until a later handshake names a known id.
    EXPECT_EQ(1u, ghost.trackedCount());
    EXPECT_FALSE(ghost.updateMemberPosition(id, OpTime(10, 0)));

    // A later handshake after the member joined the configuration.
    ghost.trackMember(unittest::ridDocument(id), 1);
    EXPECT_TRUE(ghost.updateMemberPosition(id, OpTime(10, 0)));

    // Another member id for the same reader keeps the first member.
    ghost.trackMember(unittest::ridDocument(id), 0);
    EXPECT_EQ(1, logs.count("tracking b:2 as " + id.toString()));
    EXPECT_EQ(1u, ghost.trackedCount());
}

TEST_F(GhostSyncTest, PositionsOnThePrimaryAdvanceTheMembersTagGroups) {
    const OID a = newGhostId();
    const OID b = newGhostId();
    ghost.trackMember(unittest::ridDocument(a), 0);
    ghost.trackMember(unittest::ridDocument(b), 1);
    ASSERT_TRUE(ghost.updateMemberPosition(b, OpTime(10, 0)));
    // Mode m needs two different dc values and only 'y' has reported, so the rule stays at the
    // zero time. The fallback (99, 9) makes a missing rule fail here instead of passing for zero.
    EXPECT_EQ(OpTime(), rs->modeRuleLast("m").value_or(OpTime(99, 9)));
    ASSERT_TRUE(ghost.updateMemberPosition(a, OpTime(12, 0)));
    // Both data centres have now reached 10 but only 'x' has reached 12, so the rule stands at the
    // lesser time.
    EXPECT_EQ(OpTime(10, 0), rs->modeRuleLast("m").value_or(OpTime(99, 9)));
}

TEST_F(GhostSyncTest, ForgettingEveryMemberMakesLaterPositionsUnknown) {
    const OID id = newGhostId();
    ghost.trackMember(unittest::ridDocument(id), 1);
    ghost.forgetAll();
    EXPECT_EQ(0u, ghost.trackedCount());
    EXPECT_FALSE(ghost.updateMemberPosition(id, OpTime(10, 0)));
}

TEST_F(GhostSyncTest, AnIdentityThatIsNotAnObjectIdIsRefused) {
    EXPECT_EQ(13111, unittest::thrownException([&] { ghost.trackMember(fromjson("{_id: 'x'}"), 1); })->code);
    // The refusal comes before a record is added, so a bad handshake leaves nothing behind.
    EXPECT_EQ(0u, ghost.trackedCount());
}

// Refused updates are reported on every 16th occurrence of each kind: the
// process-wide counter steps once more after each line, so after the first
// line the next follows 15 refusals later.
TEST_F(GhostSyncTest, RefusedPositionUpdatesAreLoggedEverySixteenthTime) {
    const OID unknown = newGhostId();
    const OID uninitialised = newGhostId();
    ghost.trackMember(unittest::ridDocument(uninitialised), 9);
    const std::vector<std::pair<OID, std::string>> kinds = {
        {unknown, "' because we have no entry for it"},
        {uninitialised, "' because it has not been initialized"},
    };
    for (const auto& [id, reason] : kinds) {
        const std::string line =
            "couldn't update position of the secondary with replSet _id '" + id.toString() + reason;
        unittest::LogCapture logs;
        // Earlier refusals in the process may have left the counter anywhere, so up to 16 calls
        // are allowed for the first line to appear.
        for (int i = 0; i < 16 && logs.count(line) == 0; ++i)
            EXPECT_FALSE(ghost.updateMemberPosition(id, OpTime(1, 0)));
        ASSERT_EQ(1, logs.count(line)) << reason;
        // If the line came at count 16, the extra step makes it 17. These 14 refusals end at 31
        // without a line, and the one after them reaches 32 and logs.
        for (int i = 0; i < 14; ++i)
            ghost.updateMemberPosition(id, OpTime(1, 0));
        EXPECT_EQ(1, logs.count(line)) << reason;
        ghost.updateMemberPosition(id, OpTime(1, 0));
        EXPECT_EQ(2, logs.count(line)) << reason;
    }
}

TEST(GhostSyncLifeTest, DestructionIsLogged) {
    auto rs = unittest::makeReplSet("{_id: 0, host: 'a:1'}");
    unittest::LogCapture logs;
    { GhostSync ghost(rs.get()); }
    // The inner scope has ended, so the destructor has run while the capture was still open.
    EXPECT_EQ(1, logs.count("~GhostSync() called"));
}

}  // namespace
}  // namespace telvo
