// Who may run the distributed lock's test commands: they exist only in a
// process started with enableTestCommands, and there only the cluster
// itself (a user holding the internal action on the cluster) may run them,
// since they lock and skew config servers named by the request. Their work
// against config servers is tested end to end in
// src/telvo/tools/distlock_end_to_end_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/time_support.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

// The commands are registered by the start-up initializers of a child
// process that has the switch on, so that they never exist in the other
// tests of the binary.
class DistLockTestCommandsAuthorizationTest : public unittest::AuthorizedCommandTest {
protected:
    // The base's run the initializers and turn authorization on in this
    // process; here both wait for the child (turnOnAuthorization).
    static void SetUpTestSuite() {}
    void SetUp() override {
        CommandTest::SetUp();
    }
    void turnOnAuthorization() {
        store()->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        authorization.manager().setAuthEnabled(true);
    }

    std::string errmsg(const std::string& json) {
        const BSONObj reply = run(fromjson(json), "admin");
        if (reply.getField("code").numberInt() == ErrorCode::Unauthorized)
            return "unauthorized";
        return reply.getField("errmsg").str();
    }
};

TEST_F(DistLockTestCommandsAuthorizationTest, OnlyTheClusterItselfMayRunThem) {
    unittest::expectInChild([this] {
        enableTestCommands = 1;
        unittest::runStartUpInitializers();
        turnOnAuthorization();
        // Each request, and what an internal user is told: each is refused
        // by its bounds before it starts anything.
        struct Case {
            const char* command;
            const char* authorizedErrmsg;
        };
        const Case cases[] = {
            {"{_testDistLockWithSyncCluster: 1, host: '127.0.0.1:1', secs: -1}", "secs must be between 0 and 3600"},
            {"{_skewClockCommand: 1, skew: 1e18}", "skew must be between -86400000 and 86400000"},
            {"{_testDistLockWithSkew: 1, host: '127.0.0.1:1', wait: -5}", "wait must be between 0 and 3600000"},
        };
        for (const Case& c : cases)
            ASSERT_NE(nullptr, Command::findCommand(fromjson(c.command).firstElement().fieldName())) << c.command;

        // Unauthenticated, then users of roles short of the internal one.
        const char* const unprivileged[] = {nullptr, "[]", "[{role: 'clusterManager', db: 'admin'}]",
                                            "[{role: 'root', db: 'admin'}]"};
        int user = 0;
        for (const char* roles : unprivileged) {
            if (roles)
                logInWithRoles(("user" + std::to_string(++user)).c_str(), roles);
            const std::string who = roles ? roles : "nobody";
            for (const Case& c : cases)
                EXPECT_EQ("unauthorized", errmsg(c.command)) << c.command << " with " << who;
            // A refused skew changes no clock.
            EXPECT_EQ("unauthorized", errmsg("{_skewClockCommand: 1, skew: 5000}")) << who;
            EXPECT_EQ(0, getJsTimeGlobalSkew()) << who;
            cc().getAuthorizationSession()->logoutDatabase("test");
        }

        logInWithRoles("member", "[{role: '__system', db: 'admin'}]");
        for (const Case& c : cases)
            EXPECT_EQ(c.authorizedErrmsg, errmsg(c.command)) << c.command;
        EXPECT_EQ("", errmsg("{_skewClockCommand: 1, skew: 5000}"));
        EXPECT_EQ(5000, getJsTimeGlobalSkew());
        setJsTimeGlobalSkew(0);
    });
}

}  // namespace
}  // namespace telvo
