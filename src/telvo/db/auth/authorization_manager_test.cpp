/*
 * Drives an AuthorizationManager over an in-memory store and compares what it hands out with what
 * the store holds. The fixture puts version 3 into the store and gives it to the manager, but
 * keeps a plain pointer, so that tests can write documents, make lookups fail and count loads
 * behind the manager's back. The table tests pin down which invalidations and logged writes drop a
 * cached user, and the last test mixes writes, acquisitions and invalidations at random.
 * Throughout, a User acquired with success is released once, and may still be examined after an
 * invalidation as long as that reference is held.
 */
#include "telvo/db/auth/authorization_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace authorization_manager_test {

// The in-memory store, counting user lookups and failing every findOne on
// one namespace when asked to.
class CountingStore : public AuthzManagerExternalStateMock {
public:
    // The failure is returned before the in-memory store is asked, so the stored documents stay as
    // they were and can be found again once failingNamespace is cleared.
    Status findOne(const NamespaceString& ns, const BSONObj& query, BSONObj* result) override {
        if (ns.ns() == failingNamespace)
            return Status(ErrorCode::HostUnreachable, "store unreachable");
        return AuthzManagerExternalStateMock::findOne(ns, query, result);
    }
    // The count goes up before the lookup, so a lookup that finds no user counts too.
    Status getUserDescription(const UserName& userName, BSONObj* result) override {
        ++descriptions;
        return AuthzManagerExternalStateMock::getUserDescription(userName, result);
    }

    std::string failingNamespace;
    std::atomic<int> descriptions{0};
};

const BSONObj kNoWriteConcern;

// The role is placed in the user's own database: ("u", "test", "read") gives u@test the role
// read@test. The arguments are pasted into the JSON unescaped and must not contain quotes.
BSONObj v2User(const char* user, const char* db, const char* role) {
    return fromjson(std::string("{user: '") + user + "', db: '" + db + "', credentials: {'TELVODB-CR': 'digest'}," +
                    " roles: [{role: '" + role + "', db: '" + db + "'}]}");
}

class AuthorizationManagerCacheTest : public unittest::AuthorizationInitializedTest {
protected:
    AuthorizationManagerCacheTest() {
        auto store = std::make_unique<CountingStore>();
        // The pointer is taken before the move below, which hands ownership to the manager. It
        // stays usable for as long as _manager lives.
        _store = store.get();
        _store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        _manager = std::make_unique<AuthorizationManager>(std::move(store));
    }

    CountingStore* _store;
    std::unique_ptr<AuthorizationManager> _manager;
};

// Two acquisitions of the same name must yield one User with two references and a single load from
// the store.
TEST_F(AuthorizationManagerCacheTest, CachedUsersAreSharedAndReleased) {
    ASSERT_TRUE(_store->insert(authz::usersNs, v2User("u", "test", "read"), kNoWriteConcern).isOK());
    User* first = nullptr;
    User* second = nullptr;
    ASSERT_TRUE(_manager->acquireUser(UserName("u", "test"), &first).isOK());
    ASSERT_TRUE(_manager->acquireUser(UserName("u", "test"), &second).isOK());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->getRefCount(), 2u);
    EXPECT_EQ(_store->descriptions.load(), 1);
    EXPECT_EQ(first->getCredentials().password, "digest");
    EXPECT_TRUE(first->getActionsForResource(ResourcePattern::forDatabaseName("test")).contains(ActionType::find));
    EXPECT_EQ(_manager->getAuthorizationVersion(), 3);
    _manager->releaseUser(second);
    _manager->releaseUser(first);

    // Both references are gone by now, and the load count rising from 1 to 2 shows that an
    // unreferenced user is not served from the cache.
    User* again = nullptr;
    ASSERT_TRUE(_manager->acquireUser(UserName("u", "test"), &again).isOK());
    EXPECT_EQ(_store->descriptions.load(), 2);
    // The pointer in first was given back above and serves here only as an output argument. The
    // failed acquisition leaves nothing to release.
    EXPECT_EQ(_manager->acquireUser(UserName("nobody", "test"), &first).code(), ErrorCode::UserNotFound);
    _manager->releaseUser(again);
}

TEST_F(AuthorizationManagerCacheTest, InvalidationMakesTheNextAcquireReload) {
    ASSERT_TRUE(_store->insert(authz::usersNs, v2User("u", "test", "read"), kNoWriteConcern).isOK());
    ASSERT_TRUE(_store->insert(authz::usersNs, v2User("v", "other", "read"), kNoWriteConcern).isOK());
    struct Case {
        const char* name;
        void (*invalidate)(AuthorizationManager&);
        bool uInvalidated;
        bool vInvalidated;
    };
    const Case cases[] = {
        {"one user", [](AuthorizationManager& m) { m.invalidateUser(UserName("u", "test")); }, true, false},
        {"one database", [](AuthorizationManager& m) { m.invalidateUsersOfDatabase("other"); }, false, true},
        {"everything", [](AuthorizationManager& m) { m.invalidateUserCache(); }, true, true},
    };
    // Both users are acquired afresh in each round, so every kind of invalidation meets two valid
    // cached users in different databases.
    for (const Case& c : cases) {
        User* u = nullptr;
        User* v = nullptr;
        ASSERT_TRUE(_manager->acquireUser(UserName("u", "test"), &u).isOK());
        ASSERT_TRUE(_manager->acquireUser(UserName("v", "other"), &v).isOK());
        c.invalidate(*_manager);
        // The references taken above are still held, which is what allows isValid to be called on
        // an invalidated user.
        EXPECT_EQ(!u->isValid(), c.uInvalidated) << c.name;
        EXPECT_EQ(!v->isValid(), c.vInvalidated) << c.name;
        // If u is still valid, u2 is the same object with a second reference; otherwise it is a
        // new one. Either way u2 and u stand for one reference each, so both are released below.
        User* u2 = nullptr;
        ASSERT_TRUE(_manager->acquireUser(UserName("u", "test"), &u2).isOK());
        EXPECT_EQ(u2 != u, c.uInvalidated) << c.name;
        EXPECT_TRUE(u2->isValid());
        _manager->releaseUser(u2);
        _manager->releaseUser(u);
        _manager->releaseUser(v);
        // Empties the cache, so that no user carries over into the next case.
        _manager->invalidateUserCache();
    }
}

TEST_F(AuthorizationManagerCacheTest, LoggedWritesClearTheCacheWhenTheyMayChangeAuthorizationData) {
    struct Case {
        const char* op;
        const char* ns;
        const char* o;
        int schemaVersion;  // stored before the user is acquired
        bool clears;
    };
    // The stored version decides some rows: an update of "test.system.users" clears the cache at
    // version 1, where users live in every database, but not at version 3, where only "admin"
    // counts. A command is judged by its object, so dropping "system.users" clears and dropping
    // "c" does not. The unknown operation "x" clears whatever its namespace, while the note "n"
    // never does.
    const Case cases[] = {
        {"u", "admin.system.users", "{_id: 1}", 3, true},
        {"i", "admin.system.roles", "{_id: 1}", 3, true},
        {"d", "admin.system.version", "{_id: 1}", 3, true},
        {"u", "test.system.users", "{_id: 1}", 3, false},
        {"i", "test.c", "{_id: 1}", 3, false},
        {"c", "admin.$cmd", "{create: 'x'}", 3, false},
        {"c", "admin.$cmd", "{drop: 'system.users'}", 3, true},
        {"c", "admin.$cmd", "{drop: 'c'}", 3, false},
        {"c", "admin.$cmd", "{renameCollection: 'admin.system.users', to: 'admin.x'}", 3, true},
        {"c", "admin.$cmd", "{renameCollection: 'admin.a', to: 'admin.system.users'}", 3, true},
        {"c", "admin.$cmd", "{dropDatabase: 1}", 3, true},
        {"c", "test.$cmd", "{dropDatabase: 1}", 3, false},
        {"n", "admin.system.users", "{}", 3, false},
        {"x", "test.c", "{}", 3, true},
        // Version-1 users are read from each database's own system.users.
        {"u", "test.system.users", "{_id: 1}", 1, true},
        {"i", "other.system.users", "{_id: 1}", 1, true},
        {"i", "test.c", "{_id: 1}", 1, false},
        {"d", "x.system.users", "{_id: 1}", 1, true},
        {"u", "test.a.system.users", "{_id: 1}", 1, false},
        {"i", "test.system.usersx", "{_id: 1}", 1, false},
        {"n", "test.system.users", "{}", 1, false},
        {"c", "test.system.users", "{create: 'x'}", 1, false},
        // Only the exact names count, in "admin" and after the first dot.
        {"i", "adminx.system.roles", "{_id: 1}", 3, false},
        {"u", "admin.system.usersx", "{_id: 1}", 3, false},
        {"u", "admin", "{_id: 1}", 3, false},
        {"i", "admin.system.users", "{_id: 1}", 1, true},
        {"u", ".system.users", "{_id: 1}", 1, true},
        {"d", "test", "{_id: 1}", 1, false},
    };
    // Each case gets its own store and manager, so neither a cached user nor a cached schema
    // version can leak from one row into the next.
    for (const Case& c : cases) {
        auto store = std::make_unique<AuthzManagerExternalStateMock>();
        if (c.schemaVersion == 1) {
            store->storeSchemaVersion(AuthorizationManager::schemaVersionLegacy);
            // A version-1 user lives in its own database's system.users, has its digest in pwd and
            // names its roles as plain strings.
            ASSERT_TRUE(store->insert(NamespaceString("test.system.users"),
                                      fromjson("{user: 'u', pwd: 'digest', roles: ['read']}"), kNoWriteConcern)
                            .isOK());
        } else {
            store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
            ASSERT_TRUE(store->insert(authz::usersNs, v2User("u", "test", "read"), kNoWriteConcern).isOK());
        }
        AuthorizationManager manager(std::move(store));
        User* user = nullptr;
        // The user must be cached before the write is logged, or there would be nothing whose
        // validity could show the clearing.
        ASSERT_TRUE(manager.acquireUser(UserName("u", "test"), &user).isOK());
        ASSERT_EQ(manager.getAuthorizationVersion(), c.schemaVersion);
        // A write the cache is cleared for is one the manager reads; the
        // document writes outside the authorization data and the notes are
        // not read.
        const bool reads = manager.readsWrite(c.op, c.ns);
        if (c.clears)
            EXPECT_TRUE(reads) << c.op << " " << c.ns;
        // Only notes and version-1 document writes that clear nothing must be reported as unread.
        // For the commands and version-3 writes that clear nothing, readsWrite may answer either
        // way, because the storage can have a use for a write that leaves the cache alone.
        if (c.op[0] == 'n' || (!c.clears && c.schemaVersion == 1 && std::strchr("iud", c.op[0])))
            EXPECT_FALSE(reads) << c.op << " " << c.ns;
        manager.logOp(c.op, c.ns, fromjson(c.o), nullptr, nullptr);
        // The user is still referenced here, so its validity can be read even after the cache was
        // cleared.
        EXPECT_EQ(!user->isValid(), c.clears) << c.op << " " << c.ns << " " << c.o << " v" << c.schemaVersion;
        manager.releaseUser(user);
    }
}

TEST_F(AuthorizationManagerCacheTest, SchemaVersions) {
    unittest::LogCapture logs;
    _store->failingNamespace = "admin.system.version";
    // An unreadable version is reported as 0 and not kept: once the store answers again, the next
    // call below returns 3 with no invalidation in between.
    EXPECT_EQ(_manager->getAuthorizationVersion(), 0);
    EXPECT_EQ(logs.count("Could not determine schema version of authorization data. "), 1);
    _store->failingNamespace.clear();
    EXPECT_EQ(_manager->getAuthorizationVersion(), 3);

    _store->storeSchemaVersion(7);
    // The 3 just read may be cached, so the manager is told to forget it before it can notice the
    // 7.
    _manager->invalidateUserCache();
    User* user = nullptr;
    // No user u@test is stored, yet the error concerns the version and not a missing user: an
    // unsupported version ends the acquisition whatever users exist.
    EXPECT_EQ(_manager->acquireUser(UserName("u", "test"), &user).toString(),
              "BadValue Illegal value for authorization data schema version, 7");
}

TEST_F(AuthorizationManagerCacheTest, AFailedUserProbeIsNoVersion) {
    // Version-1 users exist, but the probe of admin.system.users fails: the
    // version is unknown rather than taken for 3 with no users.
    int removed = 0;
    // The empty query matches every document, so the version 3 stored by the fixture is gone and
    // the version has to be worked out from the user documents.
    ASSERT_TRUE(_store->remove(authz::versionNs, BSONObj(), kNoWriteConcern, &removed).isOK());
    ASSERT_TRUE(_store->insert(authz::usersNs, fromjson("{user: 'u', pwd: 'x'}"), kNoWriteConcern).isOK());
    _store->failingNamespace = "admin.system.users";
    // Starting at -1, a value that is no version, shows that a failed read leaves the output
    // argument untouched.
    int version = -1;
    EXPECT_EQ(_store->getStoredAuthorizationVersion(&version).toString(), "HostUnreachable store unreachable");
    EXPECT_EQ(version, -1);
    EXPECT_EQ(_manager->getAuthorizationVersion(), 0);
    // The two probes differ on failure: findAnyUserDocument passes the error on, while
    // hasAnyUserDocuments turns it into false.
    EXPECT_FALSE(_manager->findAnyUserDocument().isOK());
    EXPECT_FALSE(_manager->hasAnyUserDocuments());
    _store->failingNamespace.clear();
    // With the store readable again, a user document without a version document means version 1.
    // The earlier failure was not remembered.
    EXPECT_EQ(_manager->getAuthorizationVersion(), 1);
}

TEST_F(AuthorizationManagerCacheTest, LegacyUsers) {
    // Stored before the manager has read any version, so no invalidation is needed for the 1 to be
    // seen.
    _store->storeSchemaVersion(1);
    // Three documents describe the same user u@test. This one, in its home database, holds the
    // password; the ones in "admin" and "other" name the home database in userSource and only add
    // roles.
    ASSERT_TRUE(_store->insert(NamespaceString("test.system.users"), fromjson("{user: 'u', pwd: 'digest'}"),
                               kNoWriteConcern).isOK());
    ASSERT_TRUE(_store->insert(NamespaceString("admin.system.users"),
                               fromjson("{user: 'u', userSource: 'test', roles: ['userAdminAnyDatabase']}"),
                               kNoWriteConcern).isOK());
    ASSERT_TRUE(_store->insert(NamespaceString("other.system.users"),
                               fromjson("{user: 'u', userSource: 'test', roles: ['read']}"), kNoWriteConcern)
                    .isOK());
    User* user = nullptr;
    ASSERT_TRUE(_manager->acquireUser(UserName("u", "test"), &user).isOK());
    EXPECT_EQ(user->getSchemaVersion(), 1u);
    // The home document has no roles field, and the user is nevertheless expected to hold
    // dbOwner@test.
    EXPECT_TRUE(user->hasRole(RoleName("dbOwner", "test")));
    EXPECT_TRUE(user->hasRole(RoleName("userAdminAnyDatabase", "admin")));
    EXPECT_TRUE(user->isDatabaseProbed("test"));
    EXPECT_TRUE(user->isDatabaseProbed("admin"));
    // A plain acquisition looks at the home database and "admin" only, so the read role stored in
    // "other" is not known yet.
    EXPECT_FALSE(user->isDatabaseProbed("other"));
    // The user with userAdminAnyDatabase must have at least these six actions on both the new
    // users collection and the version collection. The superset check lets it have more.
    ActionSet extraGrants;
    for (const ActionType& action : {ActionType::find, ActionType::insert, ActionType::update, ActionType::remove,
                                     ActionType::createIndex, ActionType::dropIndex})
        extraGrants.addAction(action);
    EXPECT_TRUE(user->getActionsForResource(ResourcePattern::forExactNamespace(authz::newUsersNs))
                    .isSupersetOf(extraGrants));
    EXPECT_TRUE(user->getActionsForResource(ResourcePattern::forExactNamespace(authz::versionNs))
                    .isSupersetOf(extraGrants));

    // Asking for "other" replaces the cached user instead of changing it: a new User that knows
    // read@other is returned, and the old one becomes invalid. The old one still carries its own
    // reference, so both are released.
    User* probed = nullptr;
    ASSERT_TRUE(_manager->acquireLegacyUserForDatabase(UserName("u", "test"), "other", &probed).isOK());
    EXPECT_NE(probed, user);
    EXPECT_FALSE(user->isValid());
    EXPECT_TRUE(probed->hasRole(RoleName("read", "other")));
    EXPECT_TRUE(probed->isDatabaseProbed("other"));
    _manager->releaseUser(user);
    _manager->releaseUser(probed);

    // No document was stored for x@$external, yet at version 1 the acquisition succeeds, with
    // credentials marked external.
    User* external = nullptr;
    ASSERT_TRUE(_manager->acquireUser(UserName("x", "$external"), &external).isOK());
    EXPECT_TRUE(external->getCredentials().isExternal);
    _manager->releaseUser(external);
}

TEST_F(AuthorizationManagerCacheTest, RoleDocuments) {
    const BSONObj role = fromjson("{_id: 'test.r', role: 'r', db: 'test', roles: [], privileges: []}");
    ASSERT_TRUE(_manager->insertRoleDocument(role, kNoWriteConcern).isOK());
    // The update must match an existing role: it neither inserts s@test nor reports success when
    // nothing was changed.
    EXPECT_EQ(_manager->updateRoleDocument(RoleName("s", "test"), fromjson("{$set: {x: 1}}"), kNoWriteConcern)
                  .toString(),
              "RoleNotFound Role s@test not found");
    EXPECT_TRUE(_manager->updateRoleDocument(RoleName("r", "test"), fromjson("{$set: {x: 1}}"), kNoWriteConcern)
                    .isOK());
    ASSERT_TRUE(_manager->ensureSchemaVersionDocument().isOK());
    // The second call must leave the single version document as it is, as the size and content
    // checks below confirm.
    ASSERT_TRUE(_manager->ensureSchemaVersionDocument().isOK());
    EXPECT_EQ(_store->namespaceContents(authz::versionNs).size(), 1u);
    EXPECT_EQ(_store->namespaceContents(authz::versionNs)[0].toString(), "{ _id: \"authSchema\", currentVersion: 3 }");

    // This graph stands alone and is not fed from the store, so r@test is unknown to it until
    // createRole, although its document was inserted above.
    RoleGraph graph;
    BSONObj rendered;
    EXPECT_EQ(AuthorizationManager::getBSONForRole(&graph, RoleName("r", "test"), &rendered).toString(),
              "RoleNotFound r@testdoes not name an existing role");
    ASSERT_TRUE(graph.createRole(RoleName("r", "test")).isOK());
    ASSERT_TRUE(AuthorizationManager::getBSONForRole(&graph, RoleName("r", "test"), &rendered).isOK());
    // Comparing the rendered text also fixes the order of the fields: privileges come before
    // roles.
    EXPECT_EQ(rendered.toString(), "{ _id: \"test.r\", role: \"r\", db: \"test\", privileges: [], roles: [] }");
}

TEST_F(AuthorizationManagerCacheTest, CredentialsNeverReachMessagesOrLogs) {
    // Capturing starts before anything is stored, so the final count covers whatever the store,
    // the manager and the parser log in this test.
    unittest::LogCapture logs;
    const char* const secret = "5ec7e7d16e57";
    // Each document is malformed in a different place: roles is no array, a role lacks its
    // database, a privilege is a number and an action is unknown, or the external credential is
    // not a plain flag. In the third one the secret is also the action name, where an error
    // message would be tempted to quote it.
    const std::string documents[] = {
        std::string("{user: 'a', db: 'test', credentials: {'TELVODB-CR': '") + secret + "'}, roles: 5}",
        std::string("{user: 'b', db: 'test', credentials: {'TELVODB-CR': '") + secret +
            "'}, roles: [{role: 'r'}]}",
        std::string("{user: 'c', db: 'test', credentials: {'TELVODB-CR': '") + secret +
            "'}, roles: [], inheritedPrivileges: [5, {resource: {}, actions: ['" + secret + "']}]}",
        std::string("{user: 'd', db: '$external', credentials: {external: '") + secret + "'}, roles: []}",
    };
    for (const std::string& doc : documents)
        ASSERT_TRUE(_store->insert(authz::usersNs, fromjson(doc), kNoWriteConcern).isOK());
    // User c is not acquired here; its document goes through the parser check below instead.
    for (const char* name : {"a", "b", "d"}) {
        User* user = nullptr;
        const Status status = _manager->acquireUser(UserName(name, name[0] == 'd' ? "$external" : "test"), &user);
        EXPECT_FALSE(status.isOK()) << name;
        EXPECT_EQ(status.reason().find(secret), std::string::npos) << status.toString();
    }
    for (const std::string& doc : documents) {
        // Only the message is checked, not whether the document is refused.
        const Status status = V2UserDocumentParser::checkValidUserDocument(fromjson(doc));
        EXPECT_EQ(status.reason().find(secret), std::string::npos) << status.toString();
    }
    EXPECT_EQ(logs.count(secret), 0);
}


// What the store holds for a user: its password digest and its one role;
// absent when no document names it. Read past the manager, the plain road.
struct StoredUser {
    bool exists = false;
    std::string password;
    std::string role;
};

// Names go into the JSON unescaped, which is fine for the simple names used here. Both user and db
// are needed, since the same user name may exist in several databases.
BSONObj userQuery(const UserName& name) {
    return fromjson("{user: '" + name.getUser().toString() + "', db: '" + name.getDB().toString() + "'}");
}

std::string roleArray(const char* role, const UserName& name) {
    return std::string("[{role: '") + role + "', db: '" + name.getDB().toString() + "'}]";
}

// Any failure of findOne counts as "no such user". That holds because the generated test never
// makes the store fail.
StoredUser readStoredUser(AuthzManagerExternalState& store, const UserName& name) {
    BSONObj doc;
    StoredUser stored;
    if (!store.findOne(authz::usersNs, userQuery(name), &doc).isOK())
        return stored;
    stored.exists = true;
    stored.password = doc.getObjectField("credentials").getField("TELVODB-CR").str();
    // Only the first role is read, which is enough because each generated document has exactly
    // one.
    stored.role = doc.getField("roles").embeddedObject().firstElement().embeddedObject().getField("role").str();
    return stored;
}

// Generated sequences of user writes through the store (which tells the
// manager of each, as the server's write listener does), invalidations
// through logOp and directly, acquisitions kept or given back, and
// localhost-exception probes. Each acquisition must see what the store
// holds now (a dropped user is not found, a changed password or role is the
// new one, a key made from an old password is refused), and the manager's
// answer to "does any user exist" must be the store's.
TEST_F(AuthorizationManagerCacheTest, GeneratedWritesAndInvalidationsKeepCachedAnswersCurrent) {
    // Only the presence of the variable matters, not its value. It raises the run from 6 × 200 =
    // 1200 steps to 300 × 200 = 60000.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 300 : 6;
    constexpr int kSteps = 200;
    // The fixed seed makes the run repeatable, so the round and step in a failure message lead
    // back to the same operation.
    std::mt19937 random(20261219);
    // Two users share "test" and one is in "other", so dropping the users of one database can
    // leave others cached.
    const UserName names[] = {UserName("a", "test"), UserName("b", "test"), UserName("c", "other")};
    const char* const roles[] = {"read", "readWrite", "dbAdmin"};
    _store->setAuthorizationManager(_manager.get());
    // Counts across all rounds, so no password is used twice and an old one can never equal the
    // current one by accident.
    int passwordsMade = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<User*> held;
        // The starting entry was never given to any user. It also keeps the list from being empty,
        // so choosing an index modulo its size is valid from the first step.
        std::vector<std::string> oldPasswords = {"never-stored"};
        for (int step = 0; step < kSteps; ++step) {
            const UserName& name = names[random() % 3];
            const BSONObj query = userQuery(name);
            // Read straight from the store before the step acts. It is the expected answer for the
            // acquisition below, which changes nothing stored.
            const StoredUser before = readStoredUser(*_store, name);
            const std::string trace = "round " + std::to_string(round) + " step " + std::to_string(step) +
                " user " + name.getFullName();
            // Of ten equally likely values, two insert, one changes a password, one a role and one
            // removes; two acquire, and the rest probe, release or invalidate.
            switch (random() % 10) {
                case 0:
                case 1:
                    // Inserting only when the user is absent keeps one document per name, so
                    // readStoredUser has a single answer.
                    if (!before.exists) {
                        const std::string password = "pw" + std::to_string(++passwordsMade);
                        const std::string doc = "{user: '" + name.getUser().toString() + "', db: '" + name.getDB().toString() +
                            "', credentials: {'TELVODB-CR': '" + password + "'}, roles: " +
                            roleArray(roles[random() % 3], name);
                        ASSERT_TRUE(_store->insert(authz::usersNs, fromjson(doc + "}"), kNoWriteConcern).isOK());
                    }
                    break;
                case 2:
                    if (before.exists) {
                        // Recorded before the update replaces it, so that a later authentication
                        // can offer it as an outdated password.
                        oldPasswords.push_back(before.password);
                        const std::string password = "pw" + std::to_string(++passwordsMade);
                        const BSONObj update = fromjson("{$set: {'credentials.TELVODB-CR': '" + password + "'}}");
                        ASSERT_TRUE(_store->updateOne(authz::usersNs, query, update, false, kNoWriteConcern).isOK());
                    }
                    break;
                case 3:
                    if (before.exists) {
                        const BSONObj update = fromjson("{$set: {roles: " + roleArray(roles[random() % 3], name) + "}}");
                        ASSERT_TRUE(_store->updateOne(authz::usersNs, query, update, false, kNoWriteConcern).isOK());
                    }
                    break;
                case 4: {
                    int removed = 0;
                    // One removal in four uses the empty query and deletes every user. That
                    // regularly empties the collection, so the probe in case 7 has to turn from
                    // true back to false.
                    const BSONObj which = random() % 4 == 0 ? BSONObj() : query;
                    ASSERT_TRUE(_store->remove(authz::usersNs, which, kNoWriteConcern, &removed).isOK());
                    break;
                }
                case 5:
                case 6: {
                    // An authentication: the right password or an old one.
                    const std::string offered =
                        random() % 2 ? before.password : oldPasswords[random() % oldPasswords.size()];
                    User* user = nullptr;
                    const Status status = _manager->acquireUser(name, &user);
                    ASSERT_EQ(status.isOK(), before.exists) << trace << ": " << status.toString();
                    // Nothing was acquired, so there is nothing to compare or release; the break
                    // leaves the switch and the next step follows.
                    if (!status.isOK())
                        break;
                    EXPECT_EQ(user->getCredentials().password, before.password) << trace;
                    // If the store holds "pw2" and "pw1" is offered, both sides are false. A stale
                    // cached user still holding "pw1" would make the left side true and fail the
                    // test.
                    EXPECT_EQ(user->getCredentials().password == offered, before.password == offered) << trace;
                    EXPECT_TRUE(user->hasRole(RoleName(before.role, name.getDB()))) << trace;
                    // Keeping about half of the users means that later writes and invalidations
                    // meet users that are still referenced, not just an empty cache.
                    if (random() % 2)
                        held.push_back(user);
                    else
                        _manager->releaseUser(user);
                    break;
                }
                case 7: {
                    // The store is asked directly, while the manager may answer from a document it
                    // remembers. A removal it failed to notice would show here as true against
                    // false.
                    const StatusWith<bool> plain = _store->findAnyUserDocument();
                    const StatusWith<bool> kept = _manager->findAnyUserDocument();
                    ASSERT_TRUE(plain.isOK() && kept.isOK()) << trace;
                    EXPECT_EQ(kept.getValue(), plain.getValue()) << trace;
                    EXPECT_EQ(_manager->hasAnyUserDocuments(), plain.getValue()) << trace;
                    break;
                }
                case 8:
                    if (!held.empty()) {
                        // The same User may be in the list several times, once per reference, so
                        // exactly one entry is erased for each release.
                        const std::size_t at = random() % held.size();
                        _manager->releaseUser(held[at]);
                        held.erase(held.begin() + at);
                    }
                    break;
                default:
                    // None of these changes the stored users, so the following acquisitions must
                    // give the same answers as before, whether reloaded or cached.
                    switch (random() % 4) {
                        case 0:
                            _manager->invalidateUser(name);
                            break;
                        case 1:
                            _manager->invalidateUsersOfDatabase(name.getDB().toString());
                            break;
                        case 2:
                            _manager->invalidateUserCache();
                            break;
                        default:
                            // A write elsewhere changes nothing cached.
                            _manager->logOp("i", "test.c", fromjson("{_id: 1}"), nullptr, nullptr);
                            break;
                    }
                    break;
            }
        }
        // The list ends with the round, so the remaining references are given back here. The
        // stored users stay and are the starting point of the next round.
        for (User* user : held)
            _manager->releaseUser(user);
    }
    // The manager owns the store and deletes it in its own destructor, so the link back to the
    // manager is cut before teardown begins.
    _store->setAuthorizationManager(nullptr);
}

}  // namespace authorization_manager_test
}  // namespace telvo
