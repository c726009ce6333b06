#include "telvo/db/repl/replset/rs_driver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvo/db/repl/replset/manager.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

CoordinatorConfig threeMembers(int version, std::vector<unsigned> ids = {0, 1, 2}) {
    CoordinatorConfig cfg;
    cfg.setName = "rs0";
    cfg.version = version;
    for (const unsigned id : ids) {
        CoordinatorMemberConfig m;
        m.id = id;
        m.host = "h" + std::to_string(id) + ":1";
        cfg.members.push_back(m);
    }
    return cfg;
}

// Members a:1 (this one) and b:1, with a state manager whose thread serves;
// kept for the process, since the manager's thread never ends.
ReplSet* servedReplSet() {
    ReplSet* const rs = unittest::makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}").release();
    auto* const manager = new Manager(rs);
    rs->mgr = manager;
    manager->serve();
    return rs;
}

bool hasLog(const CoordinatorActions& actions, const std::string& text) {
    for (const CoordinatorAction& a : actions) {
        if (a.kind == CoordinatorAction::Kind::kLog && a.text == text)
            return true;
    }
    return false;
}

// The requests other threads post: each is decided when the driver takes
// it, from the state as it is then.
TEST(ReplDriverRequestsTest, PostedRequestsAreDecidedWhenTaken) {
    enum class Request { kGoLive, kRollback, kFatal };
    const struct Case {
        const char* name;
        Request request;
        MemberState from;
        int maintenance;
        bool blocked;
        MemberState to;
    } cases[] = {
        {"live from RECOVERING", Request::kGoLive, MemberState::kRecovering, 0, false, MemberState::kSecondary},
        {"live from STARTUP2", Request::kGoLive, MemberState::kStartup2, 0, false, MemberState::kSecondary},
        {"live in maintenance", Request::kGoLive, MemberState::kRecovering, 1, false, MemberState::kRecovering},
        {"live while blocked", Request::kGoLive, MemberState::kRecovering, 0, true, MemberState::kRecovering},
        {"live as PRIMARY", Request::kGoLive, MemberState::kPrimary, 0, false, MemberState::kPrimary},
        {"live when FATAL", Request::kGoLive, MemberState::kFatal, 0, false, MemberState::kFatal},
        {"rollback of a SECONDARY", Request::kRollback, MemberState::kSecondary, 0, false, MemberState::kRollback},
        {"rollback when RECOVERING", Request::kRollback, MemberState::kRecovering, 0, false,
         MemberState::kRecovering},
        {"fatal of a PRIMARY", Request::kFatal, MemberState::kPrimary, 0, false, MemberState::kFatal},
    };
    for (const Case& c : cases) {
        ReplCoordinator coordinator(0, threeMembers(3));
        coordinator.setState(c.from);
        if (c.from == MemberState::kPrimary)
            coordinator.setPrimary(0);
        ReplCoordinator::Memory memory = coordinator.memory();
        memory.maintenanceMode = c.maintenance;
        memory.blockSync = c.blocked;
        coordinator.restore(memory);
        CoordinatorActions actions;
        switch (c.request) {
            case Request::kGoLive:
                actions = coordinator.goLiveAsSecondary();
                break;
            case Request::kRollback:
                actions = coordinator.enterRollback();
                break;
            case Request::kFatal:
                actions = coordinator.fatal();
                EXPECT_TRUE(hasLog(actions, "replSet error fatal, stopping replication")) << c.name;
                break;
        }
        EXPECT_EQ(c.to, coordinator.state()) << c.name;
        EXPECT_EQ(c.to == c.from, actions.empty()) << c.name;
        if (c.to != MemberState::kPrimary)
            EXPECT_EQ(std::nullopt, coordinator.primary()) << c.name;
    }
}

// A configuration learned from a peer is only chosen by its step; the
// installation that follows is a step of its own.
TEST(ReplDriverConfigTest, ANewerConfigurationIsChosenNotInstalled) {
    ReplCoordinator coordinator(0, threeMembers(3));
    const CoordinatorActions actions = coordinator.msgReceivedNewConfig(threeMembers(4, {0, 1}));
    ASSERT_EQ(1u, actions.size());
    EXPECT_EQ(CoordinatorAction::Kind::kInstallConfig, actions[0].kind);
    EXPECT_EQ(3, coordinator.config().version);
    EXPECT_NE(nullptr, coordinator.peer(2));
}

// A full installation forgets the primary, a primary relinquishing, and
// records again the one it had when that member stays; every record starts
// afresh. An additive one keeps the records and the primary.
TEST(ReplDriverConfigTest, AFullInstallationForgetsThenRecordsThePrimaryThatStays) {
    const struct Case {
        const char* name;
        bool full;
        MemberState from;
        unsigned primary;
        std::vector<unsigned> ids;
        MemberState to;
        std::optional<unsigned> primaryAfter;
        bool relinquished;
        double peerHealth;
    } cases[] = {
        {"full, self primary", true, MemberState::kPrimary, 0, {0, 1, 2}, MemberState::kPrimary, 0, true, -1.0},
        {"full, other primary stays", true, MemberState::kSecondary, 1, {0, 1, 2}, MemberState::kSecondary, 1,
         false, -1.0},
        {"full, other primary leaves", true, MemberState::kSecondary, 2, {0, 1}, MemberState::kSecondary,
         std::nullopt, false, -1.0},
        {"additive, self primary", false, MemberState::kPrimary, 0, {0, 1, 2, 3}, MemberState::kPrimary, 0, false,
         1.0},
    };
    for (const Case& c : cases) {
        ReplCoordinator coordinator(0, threeMembers(3));
        coordinator.mutablePeer(1)->health = 1.0;
        coordinator.setState(c.from);
        coordinator.setPrimary(c.primary);
        const CoordinatorActions actions = coordinator.installConfig(threeMembers(4, c.ids), c.full);
        EXPECT_EQ(c.to, coordinator.state()) << c.name;
        EXPECT_EQ(c.primaryAfter, coordinator.primary()) << c.name;
        EXPECT_EQ(c.relinquished, findAction(actions, CoordinatorAction::Kind::kRelinquish) != nullptr) << c.name;
        EXPECT_EQ(c.peerHealth, coordinator.peer(1)->health) << c.name;
    }
}

// The driver's coordinator outlives each step: what one step decided (the
// vote's lease here) binds the next, and the object holds only what the
// driver stored.
TEST(ReplDriverTest, TheCoordinatorLivesAcrossSteps) {
    auto rs = unittest::makeReplSet("{_id: 0, host: 'a:1'}, {_id: 5, host: 'b:1'}, {_id: 7, host: 'c:1'}");
    rs->elect.clock = [] { return time_t{1000}; };
    EXPECT_EQ(1, rs->elect.castVote(5));
    EXPECT_THROW(rs->elect.castVote(7), VoteException);
    EXPECT_EQ(5u, rs->elect.lastVoteValue().who);

    rs->driver().requestState(MemberState::kSecondary);
    EXPECT_EQ(MemberState::kSecondary, rs->currentState());
    EXPECT_EQ(MemberState::kSecondary, rs->view()->state);
    RSBase::lock lk(rs.get());
    EXPECT_EQ(MemberState::kSecondary, rs->driver().coordinator().state());
}

// The object holds what the driver stored: values written there by hand (a
// member record, the maintenance count) are neither decided upon nor kept
// by the next step, while the same knowledge given as a heartbeat's is.
TEST(ReplDriverTest, AStepTakesNothingFromTheObjectsFields) {
    auto rs = unittest::makeReplSet("{_id: 0, host: 'a:1'}, {_id: 1, host: 'b:1'}, {_id: 2, host: 'c:1'}");
    rs->driver().requestState(MemberState::kSecondary);
    HeartbeatInfo& byHand = rs->findById(1)->hbinfoForUpdate();
    byHand.health = 1.0;
    byHand.state = MemberState::kPrimary;
    rs->_maintenanceMode = 3;
    const auto check = [](ReplCoordinator& c) { return c.checkNewState(1000); };
    rs->driver().step(check);
    EXPECT_EQ(std::nullopt, rs->view()->primaryId) << "a record written by hand is no heartbeat";
    EXPECT_EQ(0, rs->_maintenanceMode.load()) << "the count is the coordinator's";
    EXPECT_EQ(0, rs->view()->maintenanceMode);

    HeartbeatInfo learned(1);
    learned.health = 1.0;
    learned.state = MemberState::kPrimary;
    rs->updateHeartbeatInfo(learned);
    rs->driver().step(check);
    EXPECT_EQ(std::optional<unsigned>(1), rs->view()->primaryId);
}

// A health-poll round's result waits its turn on the state manager's thread,
// which writes the member's record: the coordinator's marks and what the
// round measured.
TEST(ReplDriverTest, AHeartbeatResultIsAppliedOnTheStateManagersThread) {
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    ReplSet* const rs = servedReplSet();
    Manager* const manager = rs->mgr.load();
    HeartbeatOutcome outcome;
    outcome.id = 1;
    outcome.ok = true;
    outcome.state = MemberState::kSecondary;
    outcome.lastHeartbeat = 1000;
    outcome.hbmsg = "syncing";
    HeartbeatInfo measured(1);
    measured.pingMs = 42;
    measured.skew = -3;
    measured.syncingTo.set("a:1");
    {
        RSBase::lock lk(rs);
        rs->driver().postHeartbeat(outcome, measured, 1000 * 1000);
        EXPECT_EQ(-1.0, rs->findById(1)->hbinfo().health) << "not applied while the lock is held";
    }
    manager->callAndWait([] {});
    const HeartbeatInfo& record = rs->findById(1)->hbinfo();
    EXPECT_EQ(1.0, record.health);
    EXPECT_EQ(MemberState::kSecondary, record.state);
    EXPECT_EQ(1000, record.upSince);
    EXPECT_EQ("syncing", record.lastHeartbeatMessage.get());
    EXPECT_EQ(42u, record.pingMs);
    EXPECT_EQ(-3, record.skew);
    EXPECT_EQ("a:1", record.syncingTo.get());
}

// While the state manager's thread serves, a posted request waits its turn
// on that thread: posting takes no replica-set lock, so a thread that holds
// it (or the global lock) never waits for the step.
TEST(ReplDriverTest, APostedRequestIsTakenOnTheStateManagersThread) {
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    ReplSet* const rs = servedReplSet();
    Manager* const manager = rs->mgr.load();
    rs->driver().requestState(MemberState::kRecovering);
    manager->callAndWait([] {});
    ASSERT_EQ(MemberState::kRecovering, rs->view()->state);

    std::thread::id takenOn;
    {
        RSBase::lock lk(rs);
        rs->driver().post([&](ReplCoordinator& c) {
            takenOn = std::this_thread::get_id();
            return c.goLiveAsSecondary();
        });
        EXPECT_EQ(MemberState::kRecovering, rs->view()->state) << "not taken while the lock is held";
    }
    manager->callAndWait([] {});
    EXPECT_EQ(MemberState::kSecondary, rs->view()->state);
    EXPECT_NE(std::this_thread::get_id(), takenOn);
    EXPECT_NE(std::thread::id(), takenOn);
}

}  // namespace
}  // namespace telvo
