/*
 * Runs a probe command through the command test fixture and compares the replies that check()
 * leads to, along with the properties fixed by the base class. The status, message and
 * config-server flag that check() reads are process-wide, so the fixture saves and restores them,
 * while ScopedReplSet sets up the mode and the object for a scope. One test writes the status from
 * a second thread during the checks, and the last covers the copying of GuardedString by itself.
 */
#include "telvo/db/repl/replset/rs_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/repl/guarded_string.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// A replica-set command that only runs the readiness check.
class CmdReplSetCheckProbe final : public ReplSetCommand {
public:
    // The name must match the one in the run() calls below, which find the command by it.
    CmdReplSetCheckProbe() : ReplSetCommand("replSetCheckProbe") {}
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}
    bool run(const std::string&, BSONObj&, int, std::string& errmsg, BSONObjBuilder& result, bool) override {
        if (!check(errmsg, result))
            return false;
        result.append("checked", true);
        return true;
    }
} cmdReplSetCheckProbe;

class ReplSetCommandTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        _savedConfigsvr = serverGlobalParams.configsvr;
        _savedStatus = startupStatus.load();
        _savedMessage = startupStatusMsg.get();
    }
    void TearDown() override {
        serverGlobalParams.configsvr = _savedConfigsvr;
        startupStatus = _savedStatus;
        startupStatusMsg.set(_savedMessage);
        CommandTest::TearDown();
    }

    // The reply's text, which shows its field order.
    std::string probe() {
        return run("{replSetCheckProbe: 1}", "admin").toString();
    }

private:
    bool _savedConfigsvr = false;
    int _savedStatus = NOTSTARTED;
    std::string _savedMessage;
};

TEST_F(ReplSetCommandTest, TheBaseFixesTheSharedProperties) {
    EXPECT_EQ(0, cmdReplSetCheckProbe.lockType());
    EXPECT_TRUE(cmdReplSetCheckProbe.adminOnly());
    EXPECT_TRUE(cmdReplSetCheckProbe.slaveOk());
    EXPECT_FALSE(cmdReplSetCheckProbe.logTheOp());
    std::ostringstream help;
    cmdReplSetCheckProbe.help(help);
    EXPECT_EQ("internal", help.str());
    EXPECT_FALSE(run("{replSetCheckProbe: 1}", "test").getField("ok").trueValue()) << "admin only";
}

TEST_F(ReplSetCommandTest, TheCheckRefusesUntilTheReplicaSetObjectExists) {
    struct Case {
        const char* name;
        bool replSetMode;
        bool withObject;
        bool configsvr;
        int status;
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {"not a replica set", false, false, false, NOTSTARTED, "",
         "{ ok: 0.0, errmsg: \"not running with --replSet\" }"},
        {"a config server", false, false, true, NOTSTARTED, "",
         "{ info: \"configsvr\", ok: 0.0, errmsg: \"not running with --replSet\" }"},
        {"no configuration yet", true, false, false, EMPTYCONFIG, "",
         "{ startupStatus: 3, info: \"run rs.initiate(...) if not yet done for the set\", ok: 0.0, "
         "errmsg: \"replset unknown error 2\" }"},
        {"loading", true, false, false, LOADINGCONFIG, "loading local.system.replset config (LOADINGCONFIG)",
         "{ startupStatus: 1, ok: 0.0, errmsg: \"loading local.system.replset config (LOADINGCONFIG)\" }"},
        {"the object exists", true, true, false, EMPTYCONFIG, "", "{ checked: true, ok: 1.0 }"},
    };
    for (const Case& c : cases) {
        serverGlobalParams.configsvr = c.configsvr;
        startupStatus = c.status;
        startupStatusMsg.set(c.message);
        // Declared inside the loop so that one case's replica-set state ends before the next case
        // starts; left empty, the server stays out of replica-set mode.
        std::optional<unittest::ScopedReplSet> replSet;
        if (c.replSetMode)
            replSet.emplace(c.withObject);
        // The comparison is on text, so order counts: fields appended by check() come before ok
        // and errmsg, which join the reply after run() returns.
        EXPECT_EQ(c.expected, probe()) << c.name;
    }
}

TEST_F(ReplSetCommandTest, TheCheckReadsTheStartUpStatusWhileStartUpWritesIt) {
    // Mode on without an object takes check() past its first test and into the branch that reads
    // the status and message.
    const unittest::ScopedReplSet replSet(false);
    startupStatus = LOADINGCONFIG;
    startupStatusMsg.set("loading");
    std::atomic<bool> done{false};
    std::thread startUp([&] {
        for (int i = 0; !done.load(); ++i) {
            startupStatus = i % 2 ? EMPTYUNREACHABLE : LOADINGCONFIG;
            startupStatusMsg.set(i % 2 ? "unreachable" : "loading");
        }
    });
    int unexpected = 0;
    for (int i = 0; i < 200; ++i) {
        const BSONObj reply = run("{replSetCheckProbe: 1}", "admin");
        const int status = reply.getField("startupStatus").numberInt();
        const std::string errmsg = reply.getField("errmsg").str();
        // The two values are read at different moments, so a reply may pair the status of one
        // round with the message of another. Each is therefore tested alone, against the two
        // values it may hold.
        unexpected += (status != LOADINGCONFIG && status != EMPTYUNREACHABLE) ||
                      (errmsg != "loading" && errmsg != "unreachable");
    }
    // The writer loops until it sees the flag, so join() would never return if this came after it.
    done = true;
    startUp.join();
    EXPECT_EQ(0, unexpected);
}

TEST(GuardedStringTest, CopiesTakeTheTextAndNotTheLock) {
    GuardedString original;
    EXPECT_TRUE(original.empty());
    original.set("first");
    // The copy has to keep "first" after the original changes, which shows that it holds text of
    // its own.
    GuardedString copy(original);
    original.set("second");
    EXPECT_EQ("first", copy.get());
    copy = original;
    EXPECT_EQ("second", copy.get());
    EXPECT_FALSE(copy.empty());
}

}  // namespace
}  // namespace telvo
