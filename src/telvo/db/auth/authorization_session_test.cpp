/*
 * Drives the session through one manager over an in-memory store whose lookups can be made to
 * fail, and compares its answers with written tables or with a slow, independent recomputation.
 * The fixture builds store, manager and session in that order; tests then put users and roles into
 * the store, acquire users through the session and ask for privileges. A change in the store
 * reaches a session after the manager invalidates the user and the session starts a request, so
 * tests follow that order. Sessions of one test share the manager's user cache, and the rights
 * that waive checks live on the thread's client, outside any session.
 */
#include "telvo/db/auth/authorization_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace authorization_session_test {

// The empty object handed over wherever the store's insert, updateOne and remove take a write
// concern.
const BSONObj kNoWriteConcern;

// The in-memory store that can be made unreachable.
class FlakyStore : public AuthzManagerExternalStateMock {
public:
    // Tests the flag at each lookup and leaves the stored documents alone, so a test can break and
    // mend the store in mid-course and find the same users again.
    Status findOne(const NamespaceString& ns, const BSONObj& query, BSONObj* result) override {
        if (unreachable)
            return Status(ErrorCode::HostUnreachable, "store unreachable");
        return AuthzManagerExternalStateMock::findOne(ns, query, result);
    }
    // A plain bool without synchronisation: set it only while no other thread can be reading the
    // store.
    bool unreachable = false;
};

// The server's policy, on a connection that is local or not as the test
// says.
class TestSessionState : public AuthzSessionExternalStateTelvod {
public:
    TestSessionState(AuthorizationManager* manager, bool local) : AuthzSessionExternalStateTelvod(manager), _local(local) {}
    // Fixed for the life of the session. The localhost exception depends on it: with no users
    // stored, a local session may create the first one and a remote session may not.
    bool connectionIsLocal() const override {
        return _local;
    }

private:
    bool _local;
};

// Owns what a session needs to work: a client on the current thread, a store, and a manager with
// checks switched on. Tests that need several sessions build more with makeSession over the same
// manager.
class AuthorizationSessionTest : public unittest::AuthorizationInitializedTest {
protected:
    void SetUp() override {
        // The thread may still have a client. One is made here only if it has none, and the flag
        // makes TearDown detach just a client that this fixture made.
        if (!currentClient()) {
            Client::initThread("authorizationsession");
            _madeClient = true;
        }
        // Internal rights belong to the client, which can outlive a test. Left on by a test that
        // returned early, they would waive the checks here and turn expected refusals into grants.
        cc().setGod(false);
        auto store = std::make_unique<FlakyStore>();
        // The raw pointer is taken before the move below hands the store to the manager.
        // Afterwards it is the tests' way to change documents and to set the unreachable flag.
        _store = store.get();
        // Written before the manager is built, so the manager never meets this store without a
        // schema version.
        _store->storeSchemaVersion(AuthorizationManager::schemaVersionCurrent);
        _manager = std::make_unique<AuthorizationManager>(std::move(store));
        // With authorization off the policy waives privilege checks, and tests that expect a
        // refusal would fail.
        _manager->setAuthEnabled(true);
        // A remote connection, since the store has no users yet and a local one would start out
        // under the localhost exception.
        _session = makeSession(false);
    }
    void TearDown() override {
        // The session goes first: its destructor releases its users to the manager, and it reaches
        // the manager through its policy, so the manager must still exist.
        _session.reset();
        if (_madeClient)
            Client::detachThread(std::string());
    }

    // Each call gives a session with its own users over the shared manager. The caller must
    // destroy it before the manager; a local variable of a test body does so, because the manager
    // lives until the fixture is destroyed.
    std::unique_ptr<AuthorizationSession> makeSession(bool local) {
        return std::make_unique<AuthorizationSession>(std::make_unique<TestSessionState>(_manager.get(), local));
    }

    // The arguments are pasted into JSON text, so a quote in a name would break it, and roles must
    // be a complete array such as [{role: 'read', db: 'test'}]. This writes to the store alone: a
    // session gets the user through addAndAuthorizeUser. A failed ASSERT here leaves this helper
    // but not the calling test, which goes on with the failure recorded.
    void addUser(const char* user, const char* db, const char* roles) {
        ASSERT_TRUE(_store->insert(authz::usersNs,
                                   fromjson(std::string("{user: '") + user + "', db: '" + db +
                                            "', credentials: {'TELVODB-CR': 'x'}, roles: " + roles + "}"),
                                   kNoWriteConcern)
                        .isOK());
    }

    bool _madeClient = false;
    // Not owned: the manager holds the store, so the pointer is good for as long as _manager is.
    FlakyStore* _store = nullptr;
    // Declared before _session, so that member destruction, which runs in reverse, also ends the
    // session before the manager.
    std::unique_ptr<AuthorizationManager> _manager;
    std::unique_ptr<AuthorizationSession> _session;
};

// Pins the exact refusal texts of the dispatcher's checks for a user who may read one database.
TEST_F(AuthorizationSessionTest, ReadMayQueryAndMayNotWrite) {
    addUser("reader", "test", "[{role: 'read', db: 'test'}]");
    ASSERT_TRUE(_session->addAndAuthorizeUser(UserName("reader", "test")).isOK());
    const NamespaceString ns("test.c");
    const BSONObj empty;
    struct Case {
        Status status;
        const char* text;
    };
    // The checks run while the array is built, so all answers come from the same state of the
    // session. Passing true for upsert changes the wording from update to upsert. The insert into
    // test.system.indexes is judged as an index creation on test.c, the namespace in its document.
    // Of the two system collections, read on the database opens system.js and leaves system.users
    // closed.
    const Case cases[] = {
        {_session->checkAuthForQuery(ns, empty), "OK"},
        {_session->checkAuthForGetMore(ns, 1), "OK"},
        {_session->checkAuthForQuery(NamespaceString("other.c"), empty), "Unauthorized not authorized for query on other.c"},
        {_session->checkAuthForInsert(ns, empty), "Unauthorized not authorized for insert on test.c"},
        {_session->checkAuthForUpdate(ns, empty, empty, false), "Unauthorized not authorized for update on test.c"},
        {_session->checkAuthForUpdate(ns, empty, empty, true), "Unauthorized not authorized for upsert on test.c"},
        {_session->checkAuthForDelete(ns, empty), "Unauthorized not authorized to remove from test.c"},
        {_session->checkAuthForInsert(NamespaceString("test.system.indexes"), fromjson("{ns: 'test.c'}")),
         "Unauthorized not authorized to create index on test.c"},
        {_session->checkAuthForQuery(NamespaceString("test.system.users"), empty),
         "Unauthorized not authorized for query on test.system.users"},
        {_session->checkAuthForQuery(NamespaceString("test.system.js"), empty), "OK"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status.toString(), c.text);
    // The string forms look the action up by name first; a name that is not found is refused
    // before any privilege could matter.
    EXPECT_TRUE(_session->isAuthorizedForActionsOnNamespace("test.c", "killCursors"));
    EXPECT_FALSE(_session->isAuthorizedForActionsOnNamespace("test.c", "nosuchaction"));
    EXPECT_FALSE(_session->isAuthorizedForActionsOnCluster("inprog"));
    // The length is needed because the text begins with a NUL byte, where a plain C string would
    // end at once: 1 byte for NUL and 11 for reader@test make 12.
    EXPECT_EQ(_session->authenticatedUserNamesText(), std::string("\0reader@test", 12));
}

TEST_F(AuthorizationSessionTest, ActionsOfSeveralUsersCombine) {
    // The users live in databases x and y while their roles act on test: where a user is defined
    // does not limit where its privileges apply. The databases must differ, since a second user of
    // the same database would replace the first.
    addUser("a", "x", "[{role: 'read', db: 'test'}]");
    addUser("b", "y", "[{role: 'readWrite', db: 'test'}]");
    ASSERT_TRUE(_session->addAndAuthorizeUser(UserName("a", "x")).isOK());
    ActionSet findInsert;
    findInsert.addAction(ActionType::find);
    findInsert.addAction(ActionType::insert);
    // A check needs all the actions it names. The read role holds find but not insert, so the pair
    // is refused as a whole.
    EXPECT_FALSE(_session->isAuthorizedForActionsOnNamespace(NamespaceString("test.c"), findInsert));
    ASSERT_TRUE(_session->addAndAuthorizeUser(UserName("b", "y")).isOK());
    EXPECT_TRUE(_session->isAuthorizedForActionsOnNamespace(NamespaceString("test.c"), findInsert));
    // Two entries of one NUL and three characters, 8 bytes in all, in the order x, y.
    EXPECT_EQ(_session->authenticatedUserNamesText(), std::string("\0a@x\0b@y", 8));
    // The same check was granted just before, so the session may have kept that answer. Logging
    // out changes the set of users, and the next line fails if the kept answer outlives it.
    _session->logoutDatabase("y");
    EXPECT_FALSE(_session->isAuthorizedForActionsOnNamespace(NamespaceString("test.c"), findInsert));
    EXPECT_TRUE(_session->isAuthorizedToGrantRole(RoleName("r", "x")) == false);
    // A cluster privilege belongs to no single database, so the right to grant it is sought on
    // admin, and the refusal says so.
    EXPECT_EQ(_session->checkAuthorizedToGrantPrivilege(Privilege(ResourcePattern::forClusterResource(),
                                                                  ActionType::shutdown))
                  .toString(),
              "Unauthorized To grant privileges affecting multiple databases or the cluster, must be authorized to "
              "grant roles from the admin database");
}

// Who may read and write the oplogs, by the session's checks of the request
// dispatcher and the write paths' oplog check: each identity against both
// oplogs and an ordinary collection of "local", every write form. Every
// normal resource covers neither oplog; a grant on "local" by name, the
// cluster roles that read them and the internal user read them; only the
// internal user writes them, and a client whose grants would let it write
// any other collection there is told it cannot write to the oplog.
TEST_F(AuthorizationSessionTest, OnlyTheInternalUserWritesAnOplog) {
    // Expected answers are written as error code names, to be compared with what
    // ErrorCode::errorString returns.
    const char* const kRefused = "Unauthorized";
    const char* const kCannotWrite = "BadValue";
    const char* const kOK = "OK";
    struct Identity {
        const char* roles;  // empty: the internal user
        // The answers to find, insert, update, upsert and remove on an oplog.
        const char* oplog[5];
        // Whether the identity may insert into local.c.
        bool writesLocal;
    };
    // BadValue stands in the rows whose grant names the database local: it would allow the write
    // on another collection there. The readWriteAnyDatabase row may insert into local.c as well,
    // yet gets Unauthorized, because its grant on normal resources does not reach an oplog at all.
    // A new role needs both facts settled: whether its grants cover the oplog, and whether they
    // would otherwise include the write.
    const Identity identities[] = {
        {"[{role: 'readWriteAnyDatabase', db: 'admin'}]", {kRefused, kRefused, kRefused, kRefused, kRefused}, true},
        {"[{role: 'readAnyDatabase', db: 'admin'}]", {kRefused, kRefused, kRefused, kRefused, kRefused}, false},
        {"[{role: 'root', db: 'admin'}]", {kOK, kRefused, kRefused, kRefused, kRefused}, true},
        {"[{role: 'backup', db: 'admin'}]", {kOK, kRefused, kRefused, kRefused, kRefused}, false},
        {"[{role: 'clusterMonitor', db: 'admin'}]", {kOK, kRefused, kRefused, kRefused, kRefused}, false},
        {"[{role: 'read', db: 'local'}]", {kOK, kRefused, kRefused, kRefused, kRefused}, false},
        {"[{role: 'readWrite', db: 'local'}]", {kOK, kCannotWrite, kCannotWrite, kCannotWrite, kCannotWrite}, true},
        {"[{role: 'dbOwner', db: 'local'}]", {kOK, kCannotWrite, kCannotWrite, kCannotWrite, kCannotWrite}, true},
        {"[{role: '__system', db: 'admin'}]", {kOK, kOK, kOK, kOK, kOK}, true},
        {"", {kOK, kOK, kOK, kOK, kOK}, true},
    };
    const BSONObj empty;
    const auto only = [](const ActionType& action) {
        ActionSet actions;
        actions.addAction(action);
        return actions;
    };
    // Gives stored users distinct names u0, u1 and so on; users of earlier identities stay in the
    // store while the loop goes on.
    int userNumber = 0;
    for (const Identity& identity : identities) {
        SCOPED_TRACE(*identity.roles ? identity.roles : "the internal user");
        // A fresh session per identity keeps the rights of one row, above all those of the
        // internal user, from leaking into the next.
        std::unique_ptr<AuthorizationSession> session = makeSession(false);
        if (*identity.roles) {
            const std::string user = "u" + std::to_string(userNumber++);
            addUser(user.c_str(), "admin", identity.roles);
            ASSERT_TRUE(session->addAndAuthorizeUser(UserName(user, "admin")).isOK());
        } else {
            session->grantInternalAuthorization();
        }
        for (const char* oplog : {"local.oplog.rs", "local.oplog.$main"}) {
            SCOPED_TRACE(oplog);
            const NamespaceString ns(oplog);
            // The order must match Identity::oplog: find, insert, update, upsert, remove. The loop
            // below pairs the two arrays by index alone.
            const Status answers[] = {
                session->checkAuthForQuery(ns, empty),         session->checkAuthForInsert(ns, empty),
                session->checkAuthForUpdate(ns, empty, empty, false),
                session->checkAuthForUpdate(ns, empty, empty, true), session->checkAuthForDelete(ns, empty),
            };
            for (size_t form = 0; form < std::size(answers); ++form) {
                // Wrapping one side in std::string makes the comparison go by characters; two char
                // pointers would be compared by address.
                EXPECT_EQ(answers[form].isOK() ? kOK : ErrorCode::errorString(answers[form].code()),
                          std::string(identity.oplog[form]))
                    << "form " << form << ": " << answers[form].toString();
                if (std::string(identity.oplog[form]) == kCannotWrite) {
                    EXPECT_EQ(answers[form].reason(), "cannot write to '" + std::string(oplog) + "'");
                }
            }
            // The same answer for each write action alone, as the commands
            // ask for the actions of their privileges.
            for (const ActionType& action : {ActionType::createCollection, ActionType::convertToCapped,
                                             ActionType::emptycapped, ActionType::insert}) {
                const ResourcePattern target = ResourcePattern::forExactNamespace(ns);
                // Both checks are needed. For a user with read on local the oplog check says OK,
                // as that user has no write grant to explain away, and the privilege check then
                // refuses. A caller that stopped after the first would let the write through.
                const bool mayWrite = session->checkAuthForOplogWrite(target, only(action)).isOK() &&
                    session->isAuthorizedForActionsOnNamespace(ns, action);
                // Index 1 is the row's answer for insert, which serves for the other write actions
                // too: an identity may do all of them on an oplog or none.
                EXPECT_EQ(mayWrite, std::string(identity.oplog[1]) == kOK) << action.toString();
            }
        }
        // An ordinary collection of the same database shows that the refusals above come from the
        // oplog rule and not from the database.
        EXPECT_EQ(session->checkAuthForInsert(NamespaceString("local.c"), empty).isOK(), identity.writesLocal);
        // Holds even for rows that may not write local.c: for a target that is no oplog this check
        // passes and leaves the refusal to the privilege check.
        EXPECT_TRUE(session->checkAuthForOplogWrite(ResourcePattern::forExactNamespace(NamespaceString("local.c")),
                                                    only(ActionType::insert))
                        .isOK());
    }

    // A grant of the oplog by its exact name reads it and does not write
    // it; one on every normal resource does neither.
    ASSERT_TRUE(_store->insert(authz::rolesNs,
                               fromjson("{_id: 'local.oplogWriter', role: 'oplogWriter', db: 'local', roles: [], "
                                        "privileges: [{resource: {db: 'local', collection: 'oplog.rs'}, actions: "
                                        "['find', 'insert']}, {resource: {db: '', collection: ''}, actions: "
                                        "['find', 'insert']}]}"),
                               kNoWriteConcern)
                    .isOK());
    // The role document is stored before initialize runs, and a user holding the role is acquired
    // after it. The other tests that store roles of their own keep this order too.
    ASSERT_TRUE(_manager->initialize().isOK());
    addUser("writer", "local", "[{role: 'oplogWriter', db: 'local'}]");
    ASSERT_TRUE(_session->addAndAuthorizeUser(UserName("writer", "local")).isOK());
    EXPECT_TRUE(_session->checkAuthForQuery(NamespaceString("local.oplog.rs"), empty).isOK());
    // BadValue here and Unauthorized for local.oplog.$main below differ by the grant: the role
    // names oplog.rs exactly, with insert, while for the other oplog it has just the
    // normal-resource grant, which does not cover it.
    EXPECT_EQ(_session->checkAuthForInsert(NamespaceString("local.oplog.rs"), empty).toString(),
              "BadValue cannot write to 'local.oplog.rs'");
    EXPECT_EQ(_session->checkAuthForQuery(NamespaceString("local.oplog.$main"), empty).toString(),
              "Unauthorized not authorized for query on local.oplog.$main");
    EXPECT_EQ(_session->checkAuthForInsert(NamespaceString("local.oplog.$main"), empty).toString(),
              "Unauthorized not authorized for insert on local.oplog.$main");
    // The normal-resource grant does work on an ordinary collection, so the refusals on
    // local.oplog.$main are not due to a role that failed to load.
    EXPECT_TRUE(_session->checkAuthForInsert(NamespaceString("test.c"), empty).isOK());
}

// The plain road of a check: every pattern the target may be granted under,
// built by the pattern factories, compared with each privilege the users
// hold. Without users nothing is held, not even no action at all.
bool plainRoadGrants(const std::vector<const User*>& users, const Privilege& wanted) {
    // Needed as a case of its own: the empty set of held actions is a superset of an empty wanted
    // set, so the last line would grant a check of no action to a session without users.
    if (users.empty())
        return false;
    const ResourcePattern& target = wanted.getResourcePattern();
    const bool oplog = target.isExactNamespacePattern() && NamespaceString::isOplogNamespace(target.ns().ns());
    // For test.c the list becomes any resource, any normal resource, database test, collection c
    // and test.c itself. For test.system.users the two in the middle that speak for whole
    // databases fall away, leaving any resource, collection system.users and the exact name. A
    // cluster or collection target gets any resource and itself.
    std::vector<ResourcePattern> patterns{ResourcePattern::forAnyResource()};
    if (target.isExactNamespacePattern()) {
        if (!target.ns().isSystem()) {
            if (!oplog)
                patterns.push_back(ResourcePattern::forAnyNormalResource());
            // Added for an oplog too: a grant on local by name does read it. Its write actions are
            // taken out further down.
            patterns.push_back(ResourcePattern::forDatabaseName(target.databaseToMatch()));
        }
        patterns.push_back(ResourcePattern::forCollectionName(target.collectionToMatch()));
    } else if (target.isDatabasePattern()) {
        patterns.push_back(ResourcePattern::forAnyNormalResource());
    }
    patterns.push_back(target);
    ActionSet held;
    for (const User* user : users) {
        for (const Privilege& privilege : user->getPrivileges()) {
            for (const ResourcePattern& pattern : patterns) {
                // Patterns are compared for equality, with no notion of covering, since the list
                // already spells out each pattern that covers the target. A pattern listed twice
                // does no harm, as actions are merged into a set.
                if (privilege.getResourcePattern() != pattern)
                    continue;
                // A copy, because the removal below must not touch the privileges of a user object
                // that the session and the manager's cache share.
                ActionSet granted = privilege.getActions();
                // An oplog is written only under every resource.
                if (oplog && !pattern.isAnyResourcePattern()) {
                    for (const ActionType& write : {ActionType::insert, ActionType::update, ActionType::remove,
                                                    ActionType::createCollection, ActionType::convertToCapped,
                                                    ActionType::emptycapped})
                        granted.removeAction(write);
                }
                // Merged after the write actions were stripped for this one pattern. An insert
                // granted on any resource therefore stays held even if a grant on local
                // contributed nothing but find.
                held.addAllActionsFromSet(granted);
            }
        }
    }
    // Judged on the union, so find from one user and insert from another together satisfy a check
    // for both.
    return held.isSupersetOf(wanted.getActions());
}

// Generated privileges of roles and generated checks, over a few databases
// and collections (system ones and an oplog among them, and a name that
// makes targets longer than any namespace) and three actions.
class GeneratedPrivileges {
public:
    // The caller gives a fixed seed, so a failing round can be run again with the same draws.
    explicit GeneratedPrivileges(std::mt19937::result_type seed) : _random(seed) {}

    // Hands out the engine that the generators use themselves. Test and generators draw from one
    // sequence, so an added or dropped draw anywhere changes all the cases after it.
    std::mt19937& random() {
        return _random;
    }

    // The "privileges" array of a role document, of `count` privileges.
    std::string privilegesJson(int count) {
        std::string privileges;
        for (int i = 0; i < count; ++i) {
            // One privilege in eight is on the cluster; the rest name a database and a collection
            // drawn separately.
            const std::string resource = _random() % 8 == 0
                ? "{cluster: true}"
                : "{db: '" + pick(kDatabases) + "', collection: '" + pick(kCollections) + "'}";
            // The two actions are drawn independently and may be the same, so a privilege can end
            // up with one action named twice.
            privileges += std::string(i ? ", " : "") + "{resource: " + resource + ", actions: ['" +
                pick(kActions) + "', '" + pick(kActions) + "']}";
        }
        return "[" + privileges + "]";
    }

    // A check on an exact namespace, a database name alone, a database or
    // collection pattern, or the cluster; now and then of no action at all,
    // which any user grants.
    Privilege check() {
        const std::string database = pick(kDatabases);
        const std::string collection = pick(kCollections);
        // Serves as the default case: draw 4 of 0 to 4 leaves the target on the cluster. Exact
        // namespaces take two draws of the five.
        ResourcePattern target = ResourcePattern::forClusterResource();
        switch (_random() % 5) {
            case 0:
            case 1:
                // The collection of 130 letters gives db1 a target of 3 + 1 + 130 = 134 bytes,
                // over the 128 that a session can keep with an answer, so such a check has to be
                // worked out anew when repeated.
                target = ResourcePattern::forExactNamespace(NamespaceString(database + "." + collection));
                break;
            case 2:
                target = ResourcePattern::forExactNamespace(NamespaceString(database));
                break;
            case 3:
                target = _random() % 2 ? ResourcePattern::forDatabaseName(database)
                                       : ResourcePattern::forCollectionName(collection);
                break;
            default:
                break;
        }
        // Find is wanted nine times in ten and insert every other time, independently, so about
        // one check in twenty (1/10 times 1/2) wants no action.
        ActionSet wanted;
        if (_random() % 10 != 0)
            wanted.addAction(ActionType::find);
        if (_random() % 2)
            wanted.addAction(ActionType::insert);
        return Privilege(target, wanted);
    }

    // Returns a reference into the given container, which must outlive its use and must not be
    // empty, as the index is a remainder by its size.
    template <typename Choices>
    const typename Choices::value_type& pick(const Choices& choices) {
        return choices[_random() % choices.size()];
    }

private:
    inline static const std::vector<std::string> kDatabases{"", "db1", "db2", "admin", "local"};
    inline static const std::vector<std::string> kCollections{"",          "c",
                                                              "c.d",       "system.users",
                                                              "system.js", "oplog.rs",
                                                              std::string(130, 'l')};
    // Roles may hold update, which check() does not ask for: a privilege can thus match the target
    // and still contribute nothing.
    inline static const std::vector<std::string> kActions{"find", "insert", "update"};
    std::mt19937 _random;
};

std::string describe(const Privilege& privilege) {
    return privilege.getResourcePattern().toString() + " " + privilege.getActions().toString();
}

// One to three users, each holding a role of 1 to 24 privileges (so that
// users' tables are walked or indexed, and users hold different match
// types), asked for generated privileges.
TEST_F(AuthorizationSessionTest, GeneratedChecksAgreeWithThePatternsBuiltOneByOne) {
    const std::vector<int> privilegeCounts{1, 2, 6, 9, 24};
    GeneratedPrivileges generated(20261217);
    // A reference, not a copy: a copied engine would repeat the draws that the generators make.
    std::mt19937& random = generated.random();
    int granted = 0;
    int checks = 0;
    auto pick = [&](const auto& choices) { return generated.pick(choices); };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<AuthorizationSession> session = makeSession(false);
        std::vector<UserName> names;
        const int userCount = 1 + static_cast<int>(random() % 3);
        for (int u = 0; u < userCount; ++u) {
            const std::string user = "u" + std::to_string(round);
            // One database per user, since a session holds at most one user of each. In round 3
            // the second user is u3@test1 with the role r3_1; the round number keeps names apart
            // in the store, which lasts for the whole test.
            const std::string database = "test" + std::to_string(u);
            const std::string role = "r" + std::to_string(round) + "_" + std::to_string(u);
            const std::string privileges = generated.privilegesJson(pick(privilegeCounts));
            ASSERT_TRUE(_store->insert(authz::rolesNs,
                                       fromjson("{_id: 'test." + role + "', role: '" + role +
                                                "', db: 'test', roles: [], privileges: " + privileges + "}"),
                                       kNoWriteConcern)
                            .isOK());
            addUser(user.c_str(), database.c_str(), ("[{role: '" + role + "', db: 'test'}]").c_str());
            names.emplace_back(user, database);
        }
        ASSERT_TRUE(_manager->initialize().isOK());
        std::vector<const User*> held;
        for (const UserName& name : names) {
            ASSERT_TRUE(session->addAndAuthorizeUser(name).isOK());
            // Borrowed pointers, good while the session holds the user. They are gathered anew
            // after each logout or login.
            held.push_back(session->lookupUser(name));
            ASSERT_TRUE(held.back());
        }
        for (int check = 0; check < 60; ++check) {
            const Privilege privilege = generated.check();
            const ResourcePattern& target = privilege.getResourcePattern();
            const ActionSet& wanted = privilege.getActions();
            // Worked out from the users' privilege lists, without asking the session, so the two
            // answers are independent.
            const bool plain = plainRoadGrants(held, privilege);
            EXPECT_EQ(session->isAuthorizedForPrivilege(privilege), plain) << describe(privilege);
            // Asked again, by an equal privilege, then now and then after a
            // user logs out or back in (one user always stays): the answer
            // follows the users.
            EXPECT_EQ(session->isAuthorizedForPrivilege(Privilege(target, wanted)), plain)
                << "again: " << privilege.getResourcePattern().toString() << " " << wanted.toString();
            const UserName& changed = names[random() % names.size()];
            // Happens at most one time in four. With a single user held, a draw of that user is
            // skipped, so the session is not emptied; a user who is logged out may come back.
            if (random() % 4 == 0 && !(session->lookupUser(changed) && held.size() == 1)) {
                if (session->lookupUser(changed))
                    session->logoutDatabase(changed.getDB());
                else
                    ASSERT_TRUE(session->addAndAuthorizeUser(changed).isOK());
                // The logout released the user object, so the old pointer may dangle and the list
                // is rebuilt from the session.
                held.clear();
                for (const UserName& name : names) {
                    if (const User* user = session->lookupUser(name))
                        held.push_back(user);
                }
                // Asks the very check answered twice above, now under another set of users: an
                // answer kept from before the change would show up here.
                EXPECT_EQ(session->isAuthorizedForPrivilege(privilege), plainRoadGrants(held, privilege))
                    << "after " << changed.getFullName() << " changed: "
                    << privilege.getResourcePattern().toString() << " " << wanted.toString();
            }
            granted += plain;
            ++checks;
        }
    }
    // Both answers are exercised.
    EXPECT_GT(granted, checks / 20);
    // Keeps the comparison from passing idly. With 40 rounds of 60 checks, more than 120 and fewer
    // than 2280 of the 2400 must be grants.
    EXPECT_LT(granted, checks - checks / 20);
}

// Checks interleaved with everything that changes what a session's users
// hold: their roles rewritten in the store and the user or the whole cache
// invalidated, the next request's refresh (failing while the store is
// unreachable, which withholds the users), logouts, authentications again,
// and checks waived by internal rights or by authorization turned off. The
// checks repeat from a small pool, so that kept answers are asked for
// again; each answer must be the one the users the session holds now give.
TEST_F(AuthorizationSessionTest, GeneratedChecksFollowInvalidationsLogoutsAndReauthentications) {
    // Setting the variable, to whatever value, selects the long run; without it the test makes 8
    // rounds of 150 steps, 1200 in all.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 400 : 8;
    constexpr int kUsers = 3;
    constexpr int kRoles = 4;
    constexpr int kSteps = 150;
    GeneratedPrivileges generated(20261219);
    std::mt19937& random = generated.random();
    int granted = 0;
    int checks = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Users and roles of earlier rounds remain in the store, so the round number keeps the new
        // ones distinct.
        const std::string prefix = "g" + std::to_string(round) + "_";
        for (int r = 0; r < kRoles; ++r) {
            const std::string role = prefix + std::to_string(r);
            ASSERT_TRUE(_store->insert(authz::rolesNs,
                                       fromjson("{_id: 'test." + role + "', role: '" + role +
                                                "', db: 'test', roles: [], privileges: " +
                                                generated.privilegesJson(1 + static_cast<int>(random() % 12)) + "}"),
                                       kNoWriteConcern)
                            .isOK());
        }
        // One to two of the round's roles, or now and then a built-in one.
        auto rolesJson = [&] {
            // Roles are drawn from the four of this round, and the second draw may repeat the
            // first, so a user can be given the same role twice.
            std::string roles = "{role: '" + prefix + std::to_string(random() % kRoles) + "', db: 'test'}";
            if (random() % 2)
                roles += ", {role: '" + prefix + std::to_string(random() % kRoles) + "', db: 'test'}";
            if (random() % 4 == 0)
                roles += random() % 2 ? ", {role: 'read', db: 'db1'}" : ", {role: 'readWrite', db: 'db2'}";
            return "[" + roles + "]";
        };
        std::vector<UserName> names;
        for (int u = 0; u < kUsers; ++u) {
            names.emplace_back(prefix + std::to_string(u), "test" + std::to_string(u));
            // The temporaries from toString live until the end of the whole call, which keeps
            // their c_str pointers usable inside addUser.
            addUser(names.back().getUser().toString().c_str(), names.back().getDB().toString().c_str(),
                    rolesJson().c_str());
        }
        ASSERT_TRUE(_manager->initialize().isOK());
        // Starts without users; they join in the login steps, so the first checks also cover a
        // session that holds nobody.
        std::unique_ptr<AuthorizationSession> session = makeSession(false);
        std::vector<Privilege> pool;
        for (int i = 0; i < 5; ++i)
            pool.push_back(generated.check());
        for (int step = 0; step < kSteps; ++step) {
            // Out of 16: nine are checks, two rewrite roles, two start a request, two log a user
            // in or out, and one flips a waiver.
            const unsigned what = random() % 16;
            const UserName& name = names[random() % names.size()];
            if (what < 9) {
                // One time in four a pool entry is replaced and the new check is asked at once;
                // otherwise an old one is repeated. The pool does not change size, so the
                // reference stays good through the step.
                const Privilege& privilege =
                    random() % 4 == 0 ? pool[random() % pool.size()] = generated.check() : pool[random() % pool.size()];
                // Gathered for each check, including users already invalidated: until the next
                // request starts, the session answers by the user objects it holds, and so must
                // the expected answer.
                std::vector<const User*> held;
                for (const UserName& each : names) {
                    if (const User* user = session->lookupUser(each))
                        held.push_back(user);
                }
                // Either waiver grants everything, whoever is logged in. It has to be read at each
                // check because other steps flip both.
                const bool waived = cc().isGod() || !_manager->isAuthEnabled();
                const bool plain = waived || plainRoadGrants(held, privilege);
                ASSERT_EQ(session->isAuthorizedForPrivilege(privilege), plain) << "step " << step << ": "
                                                                               << describe(privilege);
                const ResourcePattern& target = privilege.getResourcePattern();
                if (target.isExactNamespacePattern()) {
                    // The same question through the entry that builds its own privilege from a
                    // namespace; it must agree with the first.
                    ASSERT_EQ(session->isAuthorizedForActionsOnNamespace(target.ns(), privilege.getActions()), plain)
                        << "step " << step << ", by namespace: " << describe(privilege);
                }
                granted += plain;
                ++checks;
            } else if (what < 11) {
                // The new roles lie in the store without effect on the session until the
                // invalidation below and then a request make it fetch the user again.
                ASSERT_TRUE(_store->updateOne(authz::usersNs,
                                              fromjson("{user: '" + name.getUser().toString() + "', db: '" +
                                                       name.getDB().toString() + "'}"),
                                              fromjson("{$set: {roles: " + rolesJson() + "}}"), false,
                                              kNoWriteConcern)
                                .isOK());
                if (random() % 2)
                    _manager->invalidateUser(name);
                else
                    _manager->invalidateUserCache();
            } else if (what < 13) {
                // The state lasts until the next step of this kind, so role rewrites, logins and
                // checks in between also run against an unreachable store. A later draw that
                // clears it lets withheld users return.
                _store->unreachable = random() % 5 == 0;
                session->startRequest();
                // After a request starts the session holds no invalidated
                // user: each was fetched again, or is withheld.
                for (const UserName& each : names) {
                    if (const User* user = session->lookupUser(each))
                        ASSERT_TRUE(user->isValid()) << "step " << step << ": " << each.getFullName();
                }
            } else if (what < 15) {
                // A login may fail while the store is unreachable. Its result is ignored because
                // the checks ask lookupUser whom the session really holds.
                if (session->lookupUser(name))
                    session->logoutDatabase(name.getDB());
                else
                    (void)session->addAndAuthorizeUser(name);
            } else if (random() % 2) {
                // The flag sits on the thread's client, so it outlasts this round's session and is
                // cleared at the end of the round.
                cc().setGod(!cc().isGod());
            } else {
                _manager->setAuthEnabled(!_manager->isAuthEnabled());
            }
        }
        // The next round loads roles and starts checking afresh, which needs a reachable store and
        // both waivers off.
        _store->unreachable = false;
        cc().setGod(false);
        _manager->setAuthEnabled(true);
    }
    // Both answers are exercised.
    EXPECT_GT(granted, checks / 20);
    EXPECT_LT(granted, checks - checks / 20);
}

// Another thread invalidates the shared user cache while the session's
// thread starts requests and checks. The user's roles never change, so
// whichever user object the session holds, fresh or stale, the answers
// stay the same; once the invalidations stop, one request makes the user
// valid again.
TEST_F(AuthorizationSessionTest, ChecksKeepTheirAnswersWhileAnotherThreadInvalidatesTheCache) {
    addUser("u", "test", "[{role: 'readWrite', db: 'test'}]");
    const UserName name("u", "test");
    ASSERT_TRUE(_session->addAndAuthorizeUser(name).isOK());
    // These two atomics and the manager are all that the threads share. The session itself stays
    // with the test's thread, as its contract demands.
    std::atomic<bool> stop{false};
    std::atomic<int> invalidations{0};
    std::thread invalidator([&] {
        while (!stop.load()) {
            _manager->invalidateUserCache();
            invalidations.fetch_add(1);
        }
    });
    const NamespaceString granted("test.c");
    const NamespaceString refused("other.c");
    int wrongAnswers = 0;
    // Runs at least 2000 requests and goes on until 100 invalidations have happened, so the two
    // threads overlap even when the second is slow to start.
    for (int request = 0; request < 2000 || invalidations.load() < 100; ++request) {
        _session->startRequest();
        // Wrong answers are counted instead of asserted: an ASSERT that left the test here would
        // destroy a thread not yet joined, which ends the process.
        wrongAnswers += !_session->isAuthorizedForActionsOnNamespace(granted, ActionType::insert);
        wrongAnswers += !_session->checkAuthForQuery(granted, BSONObj()).isOK();
        wrongAnswers += _session->isAuthorizedForActionsOnNamespace(refused, ActionType::find);
    }
    stop.store(true);
    // Joined before the checks below, both for the reason above and so that no invalidation can
    // come after the last request.
    invalidator.join();
    EXPECT_EQ(wrongAnswers, 0);
    // Nobody invalidates any more, so this one refresh must leave a valid user.
    _session->startRequest();
    ASSERT_NE(_session->lookupUser(name), nullptr);
    EXPECT_TRUE(_session->lookupUser(name)->isValid());
}

TEST_F(AuthorizationSessionTest, InvalidatedUsersAreRefreshedAtTheNextRequest) {
    addUser("u", "test", "[{role: 'read', db: 'test'}]");
    ASSERT_TRUE(_session->addAndAuthorizeUser(UserName("u", "test")).isOK());
    // Borrowed from the session. It is read once more after the invalidation, but not after
    // startRequest, which may release the object.
    User* before = _session->lookupUser(UserName("u", "test"));
    // Refused now, granted by the refreshed user: no answer outlives it.
    EXPECT_FALSE(_session->checkAuthForInsert(NamespaceString("test.c"), BSONObj()).isOK());
    int updated = 0;
    ASSERT_TRUE(_store->updateOne(authz::usersNs, fromjson("{user: 'u'}"),
                                  fromjson("{$set: {roles: [{role: 'readWrite', db: 'test'}]}}"), false,
                                  kNoWriteConcern)
                    .isOK());
    (void)updated;
    // Marks the held user invalid without replacing it; the session exchanges it at the next
    // request.
    _manager->invalidateUser(UserName("u", "test"));
    EXPECT_FALSE(before->isValid());
    _session->startRequest();
    User* after = _session->lookupUser(UserName("u", "test"));
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(after->isValid());
    EXPECT_TRUE(_session->checkAuthForInsert(NamespaceString("test.c"), BSONObj()).isOK());

    int removed = 0;
    ASSERT_TRUE(_store->remove(authz::usersNs, fromjson("{user: 'u'}"), kNoWriteConcern, &removed).isOK());
    // The user's document is gone by now. The refresh finds that out and drops the user
    // altogether, unlike a failed fetch, after which it would be withheld and tried again.
    _manager->invalidateUserCache();
    _session->startRequest();
    EXPECT_EQ(_session->lookupUser(UserName("u", "test")), nullptr);
}

TEST_F(AuthorizationSessionTest, AFailedRefreshWithholdsTheUsersPrivileges) {
    unittest::LogCapture logs;
    addUser("u", "test", "[{role: 'readWrite', db: 'test'}]");
    ASSERT_TRUE(_session->addAndAuthorizeUser(UserName("u", "test")).isOK());
    _manager->invalidateUserCache();
    // The order matters: the user is invalidated and the store is down before the request starts,
    // so the refresh is sure to be tried and to fail.
    _store->unreachable = true;
    _session->startRequest();
    EXPECT_EQ(_session->checkAuthForInsert(NamespaceString("test.c"), BSONObj()).toString(),
              "Unauthorized not authorized for insert on test.c");
    EXPECT_EQ(_session->getWithheldUserNames(), std::vector<UserName>{UserName("u", "test")});
    // One user and one failed refresh give exactly one log entry.
    EXPECT_EQ(logs.count("Could not fetch updated user privilege information for u@test"), 1);

    _store->unreachable = false;
    // No new login is needed: the session remembers the withheld name and fetches the user again
    // by itself.
    _session->startRequest();
    EXPECT_TRUE(_session->checkAuthForInsert(NamespaceString("test.c"), BSONObj()).isOK());
    EXPECT_TRUE(_session->getWithheldUserNames().empty());
}

TEST_F(AuthorizationSessionTest, TheLocalhostExceptionOnlyCreatesTheFirstUser) {
    unittest::LogCapture logs;
    std::unique_ptr<AuthorizationSession> local = makeSession(true);
    // The exception is settled as a request starts, so each change to the store below is followed
    // by startRequest before anything is asked.
    local->startRequest();
    const Privilege createUser(ResourcePattern::forDatabaseName("admin"), ActionType::createUser);
    EXPECT_TRUE(local->isAuthorizedForPrivilege(createUser));
    EXPECT_TRUE(local->isAuthorizedForActionsOnResource(ResourcePattern::forDatabaseName("admin"),
                                                        ActionType::grantRole));
    // The exception is narrow: creating users on another database, ordinary reads, a direct insert
    // into admin.system.users and cluster actions all stay refused.
    EXPECT_FALSE(local->isAuthorizedForPrivilege(Privilege(ResourcePattern::forDatabaseName("test"), ActionType::createUser)));
    EXPECT_FALSE(local->checkAuthForQuery(NamespaceString("test.c"), BSONObj()).isOK());
    EXPECT_FALSE(local->checkAuthForInsert(NamespaceString("admin.system.users"), BSONObj()).isOK());
    EXPECT_FALSE(local->isAuthorizedForActionsOnCluster("shutdown"));
    EXPECT_LE(logs.count("note: no users configured in admin.system.users, allowing localhost access"), 1);

    // A remote connection never has it.
    _session->startRequest();
    EXPECT_FALSE(_session->isAuthorizedForPrivilege(createUser));

    // A failed lookup of users withholds it for the request.
    _store->unreachable = true;
    local->startRequest();
    EXPECT_FALSE(local->isAuthorizedForPrivilege(createUser));
    _store->unreachable = false;
    // A failed lookup says nothing about whether users exist, so the exception returns once the
    // store answers that there are none.
    local->startRequest();
    EXPECT_TRUE(local->isAuthorizedForPrivilege(createUser));

    // The first user ends it for good.
    addUser("admin", "admin", "[{role: 'root', db: 'admin'}]");
    local->startRequest();
    EXPECT_FALSE(local->isAuthorizedForPrivilege(createUser));
    int removed = 0;
    // An empty query removes all users. The store is then as empty as at the start, yet the
    // exception stays closed, since the session has once seen a user.
    ASSERT_TRUE(_store->remove(authz::usersNs, BSONObj(), kNoWriteConcern, &removed).isOK());
    local->startRequest();
    EXPECT_FALSE(local->isAuthorizedForPrivilege(createUser));
}

TEST_F(AuthorizationSessionTest, WaivedChecks) {
    _manager->setAuthEnabled(false);
    EXPECT_TRUE(_session->checkAuthForInsert(NamespaceString("test.c"), BSONObj()).isOK());
    // This refusal concerns the kind of namespace, not privileges, so waiving checks does not lift
    // it.
    EXPECT_EQ(_session->checkAuthForQuery(NamespaceString("test.$cmd"), BSONObj()).code(), ErrorCode::InternalError);
    // Changing one's own password needs a logged-in user of that name, and this session has none,
    // waiver or not.
    EXPECT_FALSE(_session->isAuthorizedToChangeOwnPasswordAsUser(UserName("u", "test")));
    _manager->setAuthEnabled(true);
    cc().setGod(true);
    EXPECT_TRUE(_session->isAuthorizedForActionsOnCluster("shutdown"));
    // Cleared first, so that the next grant can come from the session's internal user alone.
    cc().setGod(false);
    _session->grantInternalAuthorization();
    EXPECT_TRUE(_session->isAuthorizedForActionsOnCluster("shutdown"));
}

TEST_F(AuthorizationSessionTest, UpdateLockGuard) {
    AuthzUpdateLockGuard guard(_manager.get());
    EXPECT_TRUE(guard.tryLock("test"));
    // A death test runs its statement in a child process. The second tryLock dies there, and the
    // guard in this process still holds the lock, which is why the unlock below succeeds.
    EXPECT_DEATH(guard.tryLock("again"), "");
    guard.unlock();
    // The lock has been given back by now, so a second unlock must die, again in a child; here the
    // guard reaches its destructor holding nothing.
    EXPECT_DEATH(guard.unlock(), "");
}

}  // namespace authorization_session_test
}  // namespace telvo
