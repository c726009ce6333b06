/*
 * Feeds single oplog entries to RoleGraph::handleLogOp and checks two things for each: the exact
 * status text returned and whether one chosen role exists in the graph afterwards. The first test
 * starts from an empty graph, so it shows which entries add a role and which are ignored or
 * refused. The second starts with one role already present and shows which commands remove it.
 * Every table row gets its own graph, so no row depends on the effect of an earlier one.
 */
#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/role_graph.h"

namespace telvo {
namespace role_graph_update_test {

using RoleGraphUpdateTest = unittest::AuthorizationInitializedTest;

TEST_F(RoleGraphUpdateTest, OplogEntries) {
    // The status is compared as the whole text of toString, code name and reason together, so
    // rewording a message in the role graph breaks its row here.
    struct Case {
        const char* op;
        const char* ns;
        const char* o;
        const char* o2;  // null: none
        const char* status;
        bool roleExists;  // r@test afterwards
    };
    // The same document goes to three namespaces below, and only admin.system.roles makes the role
    // appear. The other two return OK and leave the graph empty.
    const char* const insertR = "{_id: 'test.r', role: 'r', db: 'test', roles: [], privileges: []}";
    // An unknown op is refused even for a namespace that holds no roles: "qq" on test.c fails
    // where "q" passes. Deleting a role that is absent is OK, but an _id that is no string, or has
    // no dot, is an error. The update row begins with no role and still ends with r@test, built
    // from the fields of o2 and of $set. Op "c" and the $cmd namespace must come together, and
    // either one without the other is BadValue.
    const Case cases[] = {
        {"db", "anything.c", "{}", nullptr, "OK", false},
        {"q", "test.c", "{}", nullptr, "OK", false},
        {"qq", "test.c", "{}", nullptr, "BadValue Unrecognized \"op\" field value \"qq\"", false},
        {"i", "test.system.roles", insertR, nullptr, "OK", false},
        {"i", "admin.system.users", insertR, nullptr, "OK", false},
        {"i", "admin.system.roles", insertR, nullptr, "OK", true},
        {"i", "admin.system.roles", "{_id: 'test.x', role: 'r', db: 'test', roles: [], privileges: []}", nullptr,
         "FailedToParse Role document _id fields must be encoded as the string dbname.rolename.  Found test.x for "
         "r@test",
         false},
        {"i", "admin.system.roles",
         "{_id: 'test.r', role: 'r', db: 'test', roles: [], privileges: [{resource: {db: 'test', collection: "
         "'.c'}, actions: ['find']}]}",
         nullptr, "FailedToParse .c is not a valid collection name", false},
        {"i", "admin.system.roles", "{_id: 'test.r', role: 'r', db: 'test', roles: [], privileges: [1]}", nullptr,
         "FailedToParse Elements in privilege arrays must be objects", false},
        {"d", "admin.system.roles", "{_id: 'test.nosuch'}", nullptr, "OK", false},
        {"d", "admin.system.roles", "{_id: 5}", nullptr, "TypeMismatch Role document _id fields must be strings.",
         false},
        {"d", "admin.system.roles", "{_id: 'nodot'}", nullptr,
         "BadValue Role document _id fields must have the form dbname.rolename", false},
        {"u", "admin.system.roles", "{$set: {roles: []}}", nullptr,
         "InternalError Missing query pattern in update oplog entry.", false},
        {"u", "admin.system.roles", "{$set: {roles: [], privileges: []}}", "{_id: 'test.r', role: 'r', db: 'test'}",
         "OK", true},
        {"c", "admin.system.roles", "{}", nullptr,
         "BadValue Namespace admin.system.roles is not a valid target for commands", false},
        {"i", "admin.$cmd", "{}", nullptr, "BadValue Non-command oplog entry on admin.$cmd namespace", false},
        {"c", "admin.$cmd", "{collMod: 'other'}", nullptr, "OK", false},
        {"c", "admin.$cmd", "{collMod: 'system.roles'}", nullptr,
         "OplogOperationUnsupported Unsupported oplog operation", false},
        {"c", "admin.$cmd", "{compact: 'x'}", nullptr, "OplogOperationUnsupported Unsupported oplog operation",
         false},
    };
    for (const Case& c : cases) {
        RoleGraph graph;
        // Null and an empty object differ here: a row without o2 passes a null pointer, which is
        // what makes the first update row fail with its missing query pattern.
        const BSONObj o2 = c.o2 ? fromjson(c.o2) : BSONObj();
        EXPECT_EQ(graph.handleLogOp(c.op, NamespaceString(c.ns), fromjson(c.o), c.o2 ? &o2 : nullptr).toString(),
                  c.status)
            << c.op << " " << c.ns << " " << c.o;
        // Checked after failures too, so a refused insert must leave no role behind.
        EXPECT_EQ(graph.roleExists(RoleName("r", "test")), c.roleExists) << c.op << " " << c.ns << " " << c.o;
    }
}

TEST_F(RoleGraphUpdateTest, CommandsThatEmptyTheGraph) {
    struct Case {
        const char* command;
        const char* status;
        bool emptied;
    };
    // Renaming into admin.system.roles is the row where failure and change go together: the status
    // is an error, yet the graph is emptied as well.
    const Case cases[] = {
        {"{drop: 'system.roles'}", "OK", true},
        {"{drop: 'other'}", "OK", false},
        {"{dropDatabase: 1}", "OK", true},
        {"{renameCollection: 'admin.system.roles', to: 'admin.x'}", "OK", true},
        {"{renameCollection: 'admin.x', to: 'admin.system.roles'}",
         "OplogOperationUnsupported Renaming into admin.system.roles produces inconsistent state; must "
         "resynchronize role graph.",
         true},
        {"{renameCollection: 'admin.x', to: 'admin.y'}", "OK", false},
        {"{create: 'system.roles'}", "OK", false},
    };
    for (const Case& c : cases) {
        RoleGraph graph;
        // The role name itself contains a dot, so _id 'test.r.s' has to be read as database test
        // and role r.s. The insertion is asserted because a role that was never added would look
        // like an emptied graph below.
        ASSERT_TRUE(graph.addRoleFromDocument(fromjson(
                             "{_id: 'test.r.s', role: 'r.s', db: 'test', roles: [{role: 'read', db: 'test'}], "
                             "privileges: []}"))
                        .isOK());
        EXPECT_EQ(graph.handleLogOp("c", NamespaceString("admin.$cmd"), fromjson(c.command), nullptr).toString(),
                  c.status);
        EXPECT_EQ(!graph.roleExists(RoleName("r.s", "test")), c.emptied) << c.command;
    }
}

}  // namespace role_graph_update_test
}  // namespace telvo
