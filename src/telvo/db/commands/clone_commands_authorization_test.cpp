#include <gtest/gtest.h>

#include <cstddef>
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

    // A command, the database it runs on, and whether it is allowed.
    struct Case {
        const char* command;
        const char* db;
        bool allowed;
    };
    template <std::size_t n>
    void expectAnswers(const Case (&cases)[n]) {
        for (const Case& c : cases)
            EXPECT_EQ(c.allowed, check(c.command, c.db).isOK()) << c.command << " on " << c.db;
    }
};

TEST_F(CloneAuthorizationTest, TheCopyRulesOfEachCommand) {
    logInWithRoles("writer", "[{role: 'readWrite', db: 'dst'}, {role: 'readWrite', db: 'admin'}, "
                             "{role: 'read', db: 'src'}]");
    const Case cases[] = {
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
    expectAnswers(cases);
}

// The oplogs travel with local, and only the internal user writes this
// server's own: writing local's ordinary collections is not enough to copy
// local into local.
TEST_F(CloneAuthorizationTest, TheOplogsTravelWithLocal) {
    ASSERT_TRUE(store()
                    ->insert(authz::rolesNs,
                             fromjson("{_id: 'local.copier', role: 'copier', db: 'local', roles: [], privileges: ["
                                      "{resource: {db: 'local', collection: ''}, actions: ['insert', 'createIndex']}, "
                                      "{resource: {db: 'local', collection: 'system.js'}, actions: ['insert']}, "
                                      "{resource: {db: 'local', collection: 'system.replset'}, actions: ['insert']}, "
                                      "{resource: {db: 'local', collection: 'oplog.rs'}, actions: ['insert']}, "
                                      "{resource: {db: 'local', collection: 'oplog.$main'}, actions: ['insert']}]}"),
                             BSONObj())
                    .isOK());
    ASSERT_TRUE(authorization.manager().initialize().isOK());
    logInWithRoles("localWriter", "[{role: 'copier', db: 'local'}, {role: 'readWrite', db: 'dst'}]");
    const Case cases[] = {
        {"{clone: 'h:1'}", "local", false},
        {"{copydb: 1, fromhost: 'h:1', fromdb: 'local', todb: 'local'}", "admin", false},
        {"{copydbgetnonce: 1, fromhost: 'h:1', fromdb: 'local', todb: 'local'}", "admin", false},
        {"{cloneCollection: 'local.oplog.rs', from: 'h:1'}", "local", false},
        {"{cloneCollection: 'local.c', from: 'h:1'}", "local", true},
        {"{copydb: 1, fromhost: 'h:1', fromdb: 'src', todb: 'local'}", "admin", true},
    };
    expectAnswers(cases);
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
