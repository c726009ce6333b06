#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "telvo/db/commands/test_commands_child_fixture.h"
#include "telvo/util/fail_point.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {
namespace {

// The test-only commands exist only in a process started with the switch.
class TestOnlyCommandsTest : public unittest::TestCommandsChildTest {
protected:
    void expectReply(const char* request, const std::string& db, const char* field, const std::string& value) {
        const BSONObj reply = run(request, db);
        expect(reply.getField(field).toString(false) == value,
               std::string(request) + " gave " + reply.toString());
    }
};

TEST_F(TestOnlyCommandsTest, ConfigureFailPointChecksItsModeAndLeavesTheFailPointAloneOnARefusal) {
    EXPECT_EXIT(
        {
            startWithTestCommands();
            const char* const admin = "admin";
            expectReply("{configureFailPoint: 'checkForInterruptFail', mode: {times: -1}}", admin, "errmsg",
                        "\"times should be positive\"");
            expectReply("{configureFailPoint: 'checkForInterruptFail', mode: {period: 1}}", admin, "errmsg",
                        "\"random is not yet supported\"");
            expectReply("{configureFailPoint: 'checkForInterruptFail', mode: {x: 1}}", admin, "errmsg",
                        "\"invalid mode object\"");
            expectReply("{configureFailPoint: 'checkForInterruptFail', mode: 5}", admin, "errmsg",
                        "\"invalid mode format\"");
            expectReply("{configureFailPoint: 'checkForInterruptFail', mode: 'sometimes'}", admin, "errmsg",
                        "\"unknown mode: sometimes\"");
            expectReply("{configureFailPoint: 'noSuchFailPoint', mode: 'off'}", admin, "errmsg",
                        "\"noSuchFailPoint not found\"");
            expectReply("{configureFailPoint: 'checkForInterruptFail'}", admin, "mode", "0");
            expectReply("{configureFailPoint: 'checkForInterruptFail', mode: {times: 0}}", admin, "ok", "1.0");
            expectReply("{configureFailPoint: 'checkForInterruptFail'}", admin, "mode", "3");
            expectReply("{configureFailPoint: 'checkForInterruptFail', mode: 'off'}", admin, "ok", "1.0");
            expectReply("{configureFailPoint: 'checkForInterruptFail', mode: 'alwaysOn'}", "test", "errmsg",
                        "\"configureFailPoint may only be run against the admin database.\"");
            expectReply("{_hashBSONElement: 1}", "test", "seed", "0");
            expectReply("{_hashBSONElement: 1, seed: 'x'}", "test", "errmsg", "\"seed must be a number\"");
            expectReply("{_hashBSONElement: 1, seed: 'x'}", "test", "key", "1");
            std::cerr.flush();
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TestOnlyCommandsTest, WithAuthorizationOnTheyNeedTheirClusterActionEvenInTestMode) {
    EXPECT_EXIT(
        {
            startWithTestCommands();
            authorization.manager().setAuthEnabled(true);
            expectReply("{configureFailPoint: 'checkForInterruptFail', mode: 'alwaysOn'}", "admin", "code", "13");
            expectReply("{_hashBSONElement: 1}", "test", "code", "13");
            const BSONObj state = getGlobalFailPointRegistry()->getFailPoint("checkForInterruptFail")->toBSON();
            expect(state.getField("mode").numberInt() == 0, "the fail point stays off");
            expectReply("{connectionStatus: 1}", "test", "authInfo", "{ authenticatedUsers: [] }");
            std::cerr.flush();
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
