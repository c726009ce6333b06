#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/copy_database_authorization.h"

namespace telvo {
namespace {

// The copy commands' rights with authorization on.
class CloneAuthorizationTest : public unittest::AuthorizedCommandTest {
protected:
    Status check(const char* command, const std::string& db) {
        Command* const c = Command::findCommand(fromjson(command).firstElement().fieldName());
        return c->checkAuthForCommand(&cc(), db, fromjson(command));
    }
};

TEST_F(CloneAuthorizationTest, TheCopyRulesOfEachCommand) {
    logInWithRoles("writer", "[{role: 'readWrite', db: 'dst'}, {role: 'readWrite', db: 'admin'}, "
                             "{role: 'read', db: 'src'}]");
    struct Case {
        const char* command;
        const char* db;
        bool allowed;
    } const cases[] = {
        // From another host into dst: insert and createIndex on dst and
        // insert on dst.system.js.
        {"{copydb: 1, fromhost: 'h:1', fromdb: 'src', todb: 'dst'}", "admin", true},
        {"{copydb: 1, fromhost: 'h:1', fromdb: 'src', todb: 'other'}", "admin", false},
        // Users, roles and the schema version travel with admin: writing
        // admin's ordinary collections is not enough.
        {"{copydb: 1, fromhost: 'h:1', fromdb: 'admin', todb: 'admin'}", "admin", false},
        {"{clone: 'h:1'}", "dst", true},
        {"{clone: 'h:1'}", "admin", false},
        {"{clone: 'h:1'}", "other", false},
        // copydbgetnonce connects where it is told: it asks for a copy's rights.
        {"{copydbgetnonce: 1, fromhost: 'h:1'}", "admin", false},
        {"{copydbgetnonce: 1, fromhost: 'h:1', fromdb: 'src', todb: 'dst'}", "admin", true},
        {"{copydbgetnonce: 1, fromhost: 'h:1', fromdb: 'src', todb: 'other'}", "admin", false},
        {"{cloneCollection: 'dst.c', from: 'h:1'}", "dst", true},
        {"{cloneCollection: 'other.c', from: 'h:1'}", "other", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, check(c.command, c.db).isOK()) << c.command << " on " << c.db;
}

TEST_F(CloneAuthorizationTest, ACopyFromThisServerNeedsFindOnTheSource) {
    logInWithRoles("copier", "[{role: 'readWrite', db: 'dst'}, {role: 'read', db: 'src'}]");
    EXPECT_TRUE(checkCopyDatabaseAuthorization(&cc(), true, "src", "dst").isOK());
    const Status refused = checkCopyDatabaseAuthorization(&cc(), true, "elsewhere", "dst");
    EXPECT_EQ(ErrorCode::Unauthorized, refused.code());
    EXPECT_EQ("Unauthorized", refused.reason());
    EXPECT_TRUE(checkCopyDatabaseAuthorization(&cc(), false, "elsewhere", "dst").isOK());
}

}  // namespace
}  // namespace telvo
