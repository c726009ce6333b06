/*
 * Exercises the role graph through its public calls: building and editing roles, deriving
 * inherited privileges, and expanding the built-in roles. Grants change the direct data at once,
 * but user-defined roles get their indirect subordinates and full privilege lists from
 * recomputePrivilegeData, so tests of derived data call it after their edits. Most expectations
 * sit in tables of cases checked by a loop. Built-in roles are never created by a test; they are
 * expected to be there when a graph is asked about them.
 */
#include "telvo/db/auth/role_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "telvo/db/auth/auth_initializers_test_support.h"

namespace telvo {
namespace role_graph_test {

using RoleGraphTest = unittest::AuthorizationInitializedTest;

// Each role lives in its own database, so a mix-up of role and database names shows in the full
// names that the error texts contain.
const RoleName roleA("roleA", "dbA");
const RoleName roleB("roleB", "dbB");
const RoleName roleC("roleC", "dbC");
const RoleName roleD("roleD", "dbD");

// Drains the iterator and keeps its order, for tests in which the order of the result is part of
// the expectation.
std::vector<RoleName> names(RoleNameIterator it) {
    std::vector<RoleName> out;
    while (it.more())
        out.push_back(it.next());
    return out;
}

// For results whose order is not being tested. Duplicates are lost here too, so a role reported
// twice would go unnoticed.
std::set<RoleName> nameSet(RoleNameIterator it) {
    const std::vector<RoleName> v = names(std::move(it));
    return std::set<RoleName>(v.begin(), v.end());
}

Privilege privilege(const char* db, std::initializer_list<ActionType> actions) {
    ActionSet set;
    for (const ActionType& action : actions)
        set.addAction(action);
    return Privilege(ResourcePattern::forDatabaseName(db), set);
}

TEST_F(RoleGraphTest, TransitiveClosure) {
    RoleGraph graph;
    for (const RoleName& role : {roleA, roleB, roleC, roleD})
        ASSERT_TRUE(graph.createRole(role).isOK());
    // A holds B and C; B holds D; C holds D.
    ASSERT_TRUE(graph.grantRoleToRole(roleA, roleB).isOK());
    ASSERT_TRUE(graph.grantRoleToRole(roleA, roleC).isOK());
    ASSERT_TRUE(graph.grantRoleToRole(roleB, roleD).isOK());
    ASSERT_TRUE(graph.grantRoleToRole(roleC, roleD).isOK());
    // The repeated grant must succeed without adding a second link; the check of roleD's direct
    // members below expects roleC once.
    ASSERT_TRUE(graph.grantRoleToRole(roleC, roleD).isOK());
    ASSERT_TRUE(graph.grantPrivilegeToRole(roleA, privilege("a", {ActionType::find})).isOK());
    ASSERT_TRUE(graph.grantPrivilegeToRole(roleB, privilege("b", {ActionType::insert})).isOK());
    // roleA already has an entry on database "a", so this inherited action has to merge with it,
    // while roleB and roleC receive it as a new entry.
    ASSERT_TRUE(graph.grantPrivilegeToRole(roleD, privilege("a", {ActionType::update})).isOK());
    ASSERT_TRUE(graph.grantPrivilegeToRole(roleD, privilege("d", {ActionType::remove})).isOK());
    // Grants alone do not fill the derived data, so nothing is indirect before the first
    // recomputation.
    EXPECT_TRUE(graph.getIndirectSubordinates(roleA).more() == false);
    ASSERT_TRUE(graph.recomputePrivilegeData().isOK());

    struct Case {
        RoleName role;
        std::set<RoleName> indirect;
        std::vector<std::string> all;  // resource: actions
    };
    // Each role's own privileges come first, followed by inherited ones. For roleA, its find on
    // "a" joins roleD's update to give "find,update", and although roleD is reached through both
    // roleB and roleC, its privileges appear once.
    const Case cases[] = {
        {roleA, {roleB, roleC, roleD}, {"<database a>: find,update", "<database b>: insert", "<database d>: remove"}},
        {roleB, {roleD}, {"<database b>: insert", "<database a>: update", "<database d>: remove"}},
        {roleC, {roleD}, {"<database a>: update", "<database d>: remove"}},
        {roleD, {}, {"<database a>: update", "<database d>: remove"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nameSet(graph.getIndirectSubordinates(c.role)), c.indirect) << c.role;
        std::vector<std::string> all;
        for (const Privilege& p : graph.getAllPrivileges(c.role))
            all.push_back(p.getResourcePattern().toString() + ": " + p.getActions().toString());
        // A vector comparison, so the order of the entries counts as well as their contents.
        EXPECT_EQ(all, c.all) << c.role;
    }
    EXPECT_EQ(names(graph.getDirectSubordinates(roleC)), std::vector<RoleName>{roleD});
    EXPECT_EQ(names(graph.getDirectMembers(roleD)), (std::vector<RoleName>{roleB, roleC}));

    // A deleted role lingers in the derived data until the next recomputation.
    ASSERT_TRUE(graph.deleteRole(roleD).isOK());
    // roleB keeps its three entries too, one of its own and two inherited from roleD. The
    // recomputation then leaves just its own insert on "b".
    EXPECT_TRUE(nameSet(graph.getIndirectSubordinates(roleA)).count(roleD));
    EXPECT_EQ(graph.getAllPrivileges(roleB).size(), 3u);
    ASSERT_TRUE(graph.recomputePrivilegeData().isOK());
    EXPECT_EQ(nameSet(graph.getIndirectSubordinates(roleA)), (std::set<RoleName>{roleB, roleC}));
    EXPECT_EQ(graph.getAllPrivileges(roleB).size(), 1u);
}

// The grants that close a cycle are themselves accepted; it is recomputePrivilegeData that reports
// the cycle. Both a role granted to itself and a longer loop are covered.
TEST_F(RoleGraphTest, CyclesAreRefused) {
    struct Case {
        std::vector<std::pair<RoleName, RoleName>> grants;
        std::set<std::string> cycles;  // the walk may start at any role
    };
    // In the second case roleA leads into the loop but is not part of it, so the message must name
    // roleB and roleC alone. Either of them may come first.
    const Case cases[] = {
        {{{roleA, roleA}}, {"Cycle in dependency graph: roleA@dbA -> roleA@dbA"}},
        {{{roleA, roleB}, {roleB, roleC}, {roleC, roleB}},
         {"Cycle in dependency graph: roleB@dbB -> roleC@dbC -> roleB@dbB",
          "Cycle in dependency graph: roleC@dbC -> roleB@dbB -> roleC@dbC"}},
    };
    for (const Case& c : cases) {
        RoleGraph graph;
        for (const RoleName& role : {roleA, roleB, roleC})
            ASSERT_TRUE(graph.createRole(role).isOK());
        for (const auto& grant : c.grants)
            ASSERT_TRUE(graph.grantRoleToRole(grant.first, grant.second).isOK());
        const Status status = graph.recomputePrivilegeData();
        EXPECT_EQ(status.code(), ErrorCode::GraphContainsCycle);
        EXPECT_TRUE(c.cycles.count(status.reason())) << status.reason();
    }
    // A graph without user-defined roles has nothing to walk and must succeed.
    RoleGraph empty;
    EXPECT_TRUE(empty.recomputePrivilegeData().isOK());
}

// Pins the exact error texts, and checks that a refused edit leaves the graph as it was.
TEST_F(RoleGraphTest, RefusedEdits) {
    RoleGraph graph;
    const RoleName read("read", "test");
    ASSERT_TRUE(graph.createRole(roleA).isOK());
    ASSERT_TRUE(graph.createRole(roleB).isOK());
    const Privilege findOnA = privilege("a", {ActionType::find, ActionType::insert});
    ASSERT_TRUE(graph.grantPrivilegeToRole(roleA, findOnA).isOK());
    const RoleName nobody("nobody", "x");
    // Holds the result, not the call: the edits run in order while the table is being built, all
    // on the same graph, before the loop compares anything.
    struct Case {
        Status status;
        const char* text;
    };
    // "read" on "test" is never created here, yet creating it is a duplicate and editing it is
    // refused as built-in. The last entry succeeds: an empty list of removals is accepted for an
    // unknown role, whereas an empty list of grants is not.
    const Case cases[] = {
        {graph.createRole(read), "DuplicateKey Role: read@test already exists"},
        {graph.createRole(roleA), "DuplicateKey Role: roleA@dbA already exists"},
        {graph.deleteRole(nobody), "RoleNotFound Role: nobody@x does not exist"},
        {graph.deleteRole(read), "InvalidRoleModification Cannot delete built-in role: read@test"},
        {graph.grantRoleToRole(read, roleA), "InvalidRoleModification Cannot grant roles to built-in role: read@test"},
        {graph.grantRoleToRole(roleA, nobody), "RoleNotFound Role: nobody@x does not exist"},
        {graph.removeRoleFromRole(roleA, roleB), "RolesNotRelated roleA@dbA is not a member of roleB@dbB"},
        {graph.removeAllRolesFromRole(read), "InvalidRoleModification Cannot remove roles from built-in role: read@test"},
        {graph.grantPrivilegeToRole(read, findOnA),
         "InvalidRoleModification Cannot grant privileges to built-in role: read@test"},
        {graph.grantPrivilegesToRole(nobody, {}), "RoleNotFound Role: nobody@x does not exist"},
        {graph.removePrivilegeFromRole(roleA, privilege("b", {ActionType::find})),
         "PrivilegeNotFound Role: roleA@dbA does not contain any privileges on <database b>"},
        {graph.removePrivilegeFromRole(roleA, privilege("a", {ActionType::find, ActionType::update})),
         "PrivilegeNotFound Role: roleA@dbA does not contain a privilege on <database a> with actions: find,update"},
        {graph.removeAllPrivilegesFromRole(read),
         "InvalidRoleModification Cannot remove privileges from built-in role: read@test"},
        {graph.removePrivilegesFromRole(nobody, {}), "OK"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status.toString(), c.text);
    // The attempt to remove find and update failed because update was missing. It must not have
    // taken find away on its own, so both original actions remain.
    ASSERT_EQ(graph.getDirectPrivileges(roleA).size(), 1u);
    EXPECT_EQ(graph.getDirectPrivileges(roleA)[0].getActions().toString(), "find,insert");
    // Queries about an unknown role give empty results instead of an error.
    EXPECT_TRUE(graph.getDirectPrivileges(nobody).empty());
    EXPECT_FALSE(graph.getDirectSubordinates(nobody).more());
    EXPECT_FALSE(graph.roleExists(RoleName("read", "$external")));

    // Removing part of an entry's actions shrinks it; when the last action goes, the entry itself
    // must go and not stay behind empty.
    ASSERT_TRUE(graph.removePrivilegeFromRole(roleA, privilege("a", {ActionType::find})).isOK());
    ASSERT_TRUE(graph.removePrivilegeFromRole(roleA, privilege("a", {ActionType::insert})).isOK());
    EXPECT_TRUE(graph.getDirectPrivileges(roleA).empty());
}

// replaceRole overwrites a role's whole definition, and creates both the role and any role it is
// granted that doesn't exist yet.
TEST_F(RoleGraphTest, ReplaceRoleCreatesTheRolesItNames) {
    RoleGraph graph;
    ASSERT_TRUE(graph.replaceRole(roleA, {roleB}, {privilege("a", {ActionType::find})}).isOK());
    EXPECT_TRUE(graph.roleExists(roleB));
    EXPECT_EQ(names(graph.getDirectSubordinates(roleA)), std::vector<RoleName>{roleB});
    ASSERT_TRUE(graph.replaceRole(roleB, {}, {privilege("b", {ActionType::insert})}).isOK());
    // The new definition names roleC and no privileges, so the link to roleB must vanish from both
    // ends and the earlier find privilege must be gone.
    ASSERT_TRUE(graph.replaceRole(roleA, {roleC}, {}).isOK());
    EXPECT_EQ(names(graph.getDirectSubordinates(roleA)), std::vector<RoleName>{roleC});
    EXPECT_TRUE(graph.getDirectPrivileges(roleA).empty());
    EXPECT_FALSE(graph.getDirectMembers(roleB).more());
    EXPECT_EQ(graph.replaceRole(RoleName("read", "test"), {}, {}).code(), ErrorCode::InvalidRoleModification);
}

// "tes" and "test2" are neighbours of "test" in sort order, one a prefix of it and one an
// extension, so a lookup by prefix or with a wrong bound would pick up "other".
TEST_F(RoleGraphTest, RolesForADatabase) {
    RoleGraph graph;
    ASSERT_TRUE(graph.createRole(RoleName("mine", "test")).isOK());
    ASSERT_TRUE(graph.createRole(RoleName("other", "test2")).isOK());
    ASSERT_TRUE(graph.createRole(RoleName("other", "tes")).isOK());
    std::vector<std::string> roles;
    for (const RoleName& role : names(graph.getRolesForDatabase("test")))
        roles.push_back(role.getRole().toString());
    // The built-in and user-defined roles come back as one list sorted by name, with "mine"
    // between "dbOwner" and "read".
    EXPECT_EQ(roles, (std::vector<std::string>{"dbAdmin", "dbOwner", "mine", "read", "readWrite", "userAdmin"}));
    EXPECT_EQ(names(graph.getRolesForDatabase("admin")).size(), 17u);
    EXPECT_TRUE(names(graph.getRolesForDatabase("$external")).empty());
}

// Covers where each kind of name exists: every valid database, "admin" alone, or nowhere.
TEST_F(RoleGraphTest, BuiltinRoleNames) {
    struct Case {
        const char* role;
        const char* db;
        bool builtin;
    };
    const Case cases[] = {
        {"read", "test", true},     {"read", "admin", true},      {"read", "local", true},
        {"read", "$external", false}, {"read", "a b", false},     {"read", "a.b", false},
        {"root", "admin", true},    {"root", "test", false},      {"Read", "test", false},
        {"__system", "admin", true}, {"dbOwner", "x", true},      {"clusterAdmin", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoleGraph::isBuiltinRole(RoleName(c.role, c.db)), c.builtin) << c.role << "@" << c.db;
    PrivilegeVector privileges;
    // A refused role must leave the vector empty, which also lets the next call reuse it and be
    // counted on its own.
    EXPECT_FALSE(RoleGraph::addPrivilegesForBuiltinRole(RoleName("root", "test"), &privileges));
    EXPECT_TRUE(privileges.empty());
    // Expansion doesn't check the database name, in contrast to isBuiltinRole, which refuses the
    // same role in the table above.
    EXPECT_TRUE(RoleGraph::addPrivilegesForBuiltinRole(RoleName("read", "$external"), &privileges));
    EXPECT_EQ(privileges.size(), 4u);
}

// Renders each privilege as "resource actions" in vector order, so tests see the order and any
// unmerged entries. The helper returns a value, so it uses EXPECT_TRUE; the ASSERT macros need a
// void function.
std::vector<std::string> builtinPrivileges(const char* role, const char* db) {
    PrivilegeVector privileges;
    EXPECT_TRUE(RoleGraph::addPrivilegesForBuiltinRole(RoleName(role, db), &privileges));
    std::vector<std::string> out;
    for (const Privilege& p : privileges)
        out.push_back(p.getResourcePattern().toString() + " " + p.getActions().toString());
    return out;
}

// Written out by hand in the sorted order that toString gives, not built from the production sets,
// so a change to an action table makes the test fail.
const char* const kRead = "collStats,dbHash,dbStats,find,killCursors,planCacheRead";
const char* const kReadWrite =
    "collStats,convertToCapped,createCollection,createIndex,dbHash,dbStats,dropCollection,dropIndex,"
    "emptycapped,find,insert,killCursors,planCacheRead,remove,renameCollectionSameDB,update";

std::string with(const char* prefix, const char* actions) {
    return std::string(prefix) + actions;
}

TEST_F(RoleGraphTest, BuiltinRolePrivileges) {
    EXPECT_EQ(builtinPrivileges("read", "test"),
              (std::vector<std::string>{with("<database test> ", kRead), with("<test.system.indexes> ", kRead),
                                        with("<test.system.js> ", kRead),
                                        with("<test.system.namespaces> ", kRead)}));
    EXPECT_EQ(builtinPrivileges("readWrite", "test"),
              (std::vector<std::string>{with("<database test> ", kReadWrite), with("<test.system.indexes> ", kRead),
                                        with("<test.system.js> ", kReadWrite),
                                        with("<test.system.namespaces> ", kRead)}));
    // The adjacent literals join into one string, so a single entry is expected.
    EXPECT_EQ(builtinPrivileges("userAdmin", "test"),
              std::vector<std::string>{"<database test> changeCustomData,changePassword,createRole,createUser,"
                                       "dropRole,dropUser,grantRole,revokeRole,viewRole,viewUser"});
    EXPECT_EQ(builtinPrivileges("__system", "admin"), std::vector<std::string>{"<all resources> anyAction"});

    // Larger roles are checked by their number of entries and the size of one entry, instead of
    // the full text.
    struct Count {
        const char* role;
        size_t privileges;
        const char* resource;  // an entry whose action count is checked
        size_t actions;
    };
    // The sizes show the merging: "dbOwner" has 16 + 20 actions with 9 in common, hence 27, and
    // "root" adds authSchemaUpgrade to the 36 cluster actions of "clusterAdmin". A change to any
    // set involved means working these out again.
    const Count counts[] = {
        {"dbOwner", 6, "<database admin>", 27},
        {"clusterAdmin", 11, "<system resource>", 36},
        {"clusterAdmin", 11, "<all normal resources>", 10},
        {"root", 20, "<system resource>", 37},
        {"root", 20, "<all normal resources>", 42},
        {"backup", 12, "<system resource>", 3},
        {"restore", 9, "<collection system.users in any database>", 8},
    };
    for (const Count& c : counts) {
        PrivilegeVector privileges;
        ASSERT_TRUE(RoleGraph::addPrivilegesForBuiltinRole(RoleName(c.role, "admin"), &privileges));
        EXPECT_EQ(privileges.size(), c.privileges) << c.role;
        // Finds the first match. That matters for "dbOwner", which has two entries on the
        // database: the merged one comes first, and the appended user administration entry of 10
        // actions second.
        const auto entry = std::find_if(privileges.begin(), privileges.end(), [&](const Privilege& p) {
            return p.getResourcePattern().toString() == c.resource;
        });
        // Stops before the iterator is dereferenced if the resource is absent.
        ASSERT_NE(entry, privileges.end()) << c.role;
        std::vector<std::string> actions;
        entry->getActions().getActionsAsStrings(&actions);
        EXPECT_EQ(actions.size(), c.actions) << c.role << " " << c.resource;
    }

    RoleGraph graph;
    // The graph's direct list merges the two database entries of "dbOwner", giving 5, while the
    // full list keeps the 6 as expanded. No recomputation is needed for a built-in role.
    EXPECT_EQ(graph.getDirectPrivileges(RoleName("dbOwner", "test")).size(), 5u);
    EXPECT_EQ(graph.getAllPrivileges(RoleName("dbOwner", "test")).size(), 6u);
}

}  // namespace role_graph_test
}  // namespace telvo
