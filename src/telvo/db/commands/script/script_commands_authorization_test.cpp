#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/commands/commands.h"

namespace telvo {
namespace {

// Authorization on, and the test thread logged in as a user who reads
// "test" and writes "out".
class ScriptCommandsAuthorizationTest : public unittest::AuthorizedCommandTest {
protected:
    void SetUp() override {
        AuthorizedCommandTest::SetUp();
        logInWithRoles("analyst", "[{role: 'read', db: 'test'}, {role: 'readWrite', db: 'out'}]");
    }
};

TEST_F(ScriptCommandsAuthorizationTest, GroupReadsAndMapReduceWritesWhereTheUserMay) {
    const char* const mapReduce = "{mapReduce: 'c', map: 'function() {}', reduce: 'function() {}', out: ";
    const struct {
        std::string command;
        const char* db;
        bool allowed;
    } cases[] = {
        {"{group: {ns: 'c', initial: {}, $reduce: 'function() {}'}}", "test", true},
        {"{group: {ns: 'c', initial: {}, $reduce: 'function() {}'}}", "out2", false},
        {std::string(mapReduce) + "{inline: 1}}", "test", true},
        {std::string(mapReduce) + "'totals'}", "test", false},
        {std::string(mapReduce) + "{merge: 'totals', db: 'out'}}", "test", true},
        {std::string(mapReduce) + "{replace: 'totals', db: 'out'}}", "test", true},
        {std::string(mapReduce) + "{inline: 1}}", "out2", false},
    };
    for (const auto& c : cases) {
        const BSONObj command = fromjson(c.command);
        Command* const found = Command::findCommand(command.firstElement().fieldName());
        ASSERT_TRUE(found) << c.command;
        const Status status = found->checkAuthForCommand(&cc(), c.db, command);
        EXPECT_EQ(c.allowed, status.isOK()) << c.command << " on " << c.db << ": " << status.toString();
    }
}

}  // namespace
}  // namespace telvo
