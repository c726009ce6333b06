/*
 * Exercises the role graph and schema-version logic through the mock store, which supplies the
 * document primitives. Roles are inserted as JSON and loaded with initialize, or handed to logOp
 * as replicated entries; descriptions, graph state and captured log lines are then compared. The
 * order matters: inserting the roles first makes initialize read them, while entries passed to
 * logOp test the incremental path.
 */
#include "telvo/db/auth/authz_manager_external_state_local.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace authz_manager_external_state_local_test {

using AuthzLocalTest = unittest::AuthorizationInitializedTest;

const BSONObj kNoWriteConcern;

// Builds one role of database test with a single action on test.c. For ("a", "b", "find") it gives
// role a with roles [{role: 'b', db: 'test'}] and actions ['find']; a null granted gives an empty
// roles array.
std::string roleDoc(const char* role, const char* granted, const char* action) {
    std::string roles = granted ? std::string("[{role: '") + granted + "', db: 'test'}]" : "[]";
    return std::string("{_id: 'test.") + role + "', role: '" + role + "', db: 'test', roles: " + roles +
        ", privileges: [{resource: {db: 'test', collection: 'c'}, actions: ['" + action + "']}]}";
}

void insertRole(AuthzManagerExternalStateMock& store, const std::string& json) {
    // A failed assertion leaves only this helper, not the calling test, though the test is still
    // marked as failed.
    ASSERT_TRUE(store.insert(authz::rolesNs, fromjson(json), kNoWriteConcern).isOK());
}

// "inheritedRoles" as sorted role names, the privilege count and the
// warnings.
std::string describeUser(AuthzManagerExternalStateMock& store) {
    BSONObj description;
    const Status status = store.getUserDescription(UserName("u", "test"), &description);
    // A failure comes back as text too, so a comparison shows the status instead of an empty
    // description.
    if (!status.isOK())
        return status.toString();
    std::vector<std::string> roles;
    BSONObjIterator it(description.getField("inheritedRoles").embeddedObject());
    while (it.hasMore())
        roles.push_back(it.next().embeddedObject().getField("role").str());
    // The roles come from an unordered set, so they are sorted to make the expected string stable.
    std::sort(roles.begin(), roles.end());
    std::string out;
    for (const std::string& role : roles)
        out += role + " ";
    out += description.getField("inheritedPrivileges").toString(false, false);
    if (description.hasFieldNamed("warnings"))
        out += " " + description.getField("warnings").toString(false, false);
    return out;
}

class AuthzLocalUsers : public AuthzLocalTest {
protected:
    void SetUp() override {
        _store.storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        // The role "gone" is granted but never stored by the tests, which shows that an unknown
        // role is listed without making the description fail.
        ASSERT_TRUE(_store.insert(authz::usersNs,
                                  fromjson("{user: 'u', db: 'test', credentials: {'TELVODB-CR': 'x'},"
                                           " roles: [{role: 'a', db: 'test'}, {role: 'gone', db: 'test'}]}"),
                                  kNoWriteConcern)
                        .isOK());
    }
    AuthzManagerExternalStateMock _store;
};

TEST_F(AuthzLocalUsers, InheritedRolesAndPrivileges) {
    insertRole(_store, roleDoc("a", "b", "find"));
    insertRole(_store, roleDoc("b", nullptr, "insert"));
    ASSERT_TRUE(_store.initialize().isOK());
    EXPECT_EQ(_store.getRoleGraphState(), AuthzManagerExternalStateLocal::roleGraphStateConsistent);
    // Role a brings "find" and, through b, "insert". Both are on test.c, so they merge into one
    // privilege.
    EXPECT_EQ(describeUser(_store),
              "a b gone [ { resource: { db: \"test\", collection: \"c\" }, actions: [ \"find\", \"insert\" ] } ]");
}

TEST_F(AuthzLocalUsers, ACycleLeavesOnlyDirectPrivileges) {
    unittest::LogCapture logs;
    insertRole(_store, roleDoc("a", "b", "find"));
    insertRole(_store, roleDoc("b", "a", "insert"));
    // Lacks the roles and privileges fields, so it is skipped with a NoSuchKey warning, while the
    // other two are loaded and form the cycle a to b to a.
    insertRole(_store, "{_id: 'test.bad', role: 'bad', db: 'test'}");
    ASSERT_TRUE(_store.initialize().isOK());
    EXPECT_EQ(_store.getRoleGraphState(), AuthzManagerExternalStateLocal::roleGraphStateHasCycle);
    EXPECT_EQ(logs.count("Inconsistent role graph during authorization manager initialization.  Only direct "
                         "privileges available. "),
              1);
    EXPECT_EQ(logs.count("Skipping invalid admin.system.roles document while calculating privileges for "
                         "user-defined roles:  NoSuchKey"),
              1);
    // Role b is missing from the list and its "insert" from the actions, because inheritance is
    // not followed while the graph has a cycle; the warning says so.
    EXPECT_EQ(describeUser(_store),
              "a gone [ { resource: { db: \"test\", collection: \"c\" }, actions: [ \"find\" ] } ] "
              "[ \"Role graph inconsistent, only direct privileges available.\" ]");

    // A replicated update that breaks the cycle makes the graph consistent.
    const BSONObj query = fromjson("{_id: 'test.b'}");
    _store.logOp("u", "admin.system.roles", fromjson("{$set: {roles: []}}"), &query, nullptr);
    EXPECT_EQ(_store.getRoleGraphState(), AuthzManagerExternalStateLocal::roleGraphStateConsistent);
}

TEST_F(AuthzLocalTest, RoleGraphFollowsTheOplog) {
    unittest::LogCapture logs;
    AuthzManagerExternalStateMock store;
    insertRole(store, roleDoc("a", nullptr, "find"));
    ASSERT_TRUE(store.initialize().isOK());
    // Role b arrives only through the log, after the graph was built, and must still be linked to
    // the existing role a.
    store.logOp("i", "admin.system.roles", fromjson(roleDoc("b", "a", "insert")), nullptr, nullptr);
    BSONObj description;
    ASSERT_TRUE(store.getRoleDescription(RoleName("b", "test"), true, &description).isOK());
    EXPECT_EQ(description.getField("inheritedRoles").toString(false, false), "[ { role: \"a\", db: \"test\" } ]");
    // One privilege and not two: "insert" of b and "find" inherited from a share the resource
    // test.c.
    EXPECT_EQ(description.getField("inheritedPrivileges").embeddedObject().nFields(), 1);

    // An unknown operation is only warned about; the graph is not reset by it.
    store.logOp("q", "admin.system.roles", BSONObj(), nullptr, nullptr);
    EXPECT_EQ(logs.count("Skipping bad update to roles collection in oplog. BadValue Unrecognized \"op\" field "
                         "value \"q\" Oplog entry: q"),
              1);
    bool flag = true;
    // A rename onto the roles collection brings in documents the graph has never seen, so the
    // graph is reset. The flag is passed to check that it reaches the logged entry as b: true.
    store.logOp("c", "admin.$cmd", fromjson("{renameCollection: 'admin.x', to: 'admin.system.roles'}"), nullptr, &flag);
    EXPECT_EQ(logs.count("Unsupported modification to roles collection in oplog; restart this process to "
                         "reenable user-defined roles; Renaming into admin.system.roles produces inconsistent "
                         "state; must resynchronize role graph.; Oplog entry: { op: \"c\", ns: \"admin.$cmd\", o: "
                         "{ renameCollection: \"admin.x\", to: \"admin.system.roles\" }, b: true }"),
              1);
    // The reset graph is recomputed in the same call, which is why the state is consistent and not
    // initial, even though role b is gone.
    EXPECT_EQ(store.getRoleGraphState(), AuthzManagerExternalStateLocal::roleGraphStateConsistent);
    EXPECT_EQ(store.getRoleDescription(RoleName("b", "test"), false, &description).toString(),
              "RoleNotFound No role named b@test");

    std::vector<BSONObj> roles;
    // Succeeds with nothing to list: the stored roles were dropped, and the built-in ones are
    // filtered out.
    ASSERT_TRUE(store.getRoleDescriptionsForDB("test", false, false, &roles).isOK());
    EXPECT_TRUE(roles.empty());
    ASSERT_TRUE(store.getRoleDescriptionsForDB("test", false, true, &roles).isOK());
    // The vector was still empty after the first call, so all five entries come from this one,
    // although results are appended.
    ASSERT_EQ(roles.size(), 5u);
    EXPECT_TRUE(roles[0].getField("isBuiltin").boolean());
}

TEST_F(AuthzLocalTest, StoredVersions) {
    struct Case {
        const char* versionDoc;  // null: none
        bool anyUser;
        const char* result;
    };
    // Without a version document the presence of a user decides between 3 and 1. With one, the
    // field decides: 2.9 is cut to 2, a string is a type mismatch, and a missing field is an error
    // and not a reason to look at the users.
    const Case cases[] = {
        {nullptr, false, "OK 3"},
        {nullptr, true, "OK 1"},
        {"{_id: 'authSchema', currentVersion: 2.9}", false, "OK 2"},
        {"{_id: 'authSchema', currentVersion: 'x'}", false,
         "TypeMismatch Bad (non-numeric) type 2 for currentVersion field in version document"},
        {"{_id: 'authSchema'}", false, "NoSuchKey No currentVersion field in version document."},
    };
    for (const Case& c : cases) {
        // A new store for each case keeps the documents of one from deciding the result of the
        // next.
        AuthzManagerExternalStateMock store;
        if (c.versionDoc) {
            ASSERT_TRUE(store.insert(authz::versionNs, fromjson(c.versionDoc), kNoWriteConcern).isOK());
        }
        if (c.anyUser) {
            ASSERT_TRUE(store.insert(authz::usersNs, fromjson("{user: 'u'}"), kNoWriteConcern).isOK());
        }
        int version = 0;
        const Status status = store.getStoredAuthorizationVersion(&version);
        EXPECT_EQ(status.isOK() ? "OK " + std::to_string(version) : status.toString(), c.result);
    }
}

}  // namespace authz_manager_external_state_local_test
}  // namespace telvo
