#include "telvo/db/commands/user_management_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "telvo/bson/json.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_manager_external_state_d.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/commands/command_dispatcher.h"
#include "telvo/db/ops/dbdirectclient.h"

namespace telvo {
namespace user_management_commands_test {

// The server storage with two faults a test may switch on: the update lock
// refused, and queries that fail after delivering their first document.
class FaultyServerStorage final : public AuthzManagerExternalStateTelvod {
public:
    bool refuseUpdateLock = false;
    bool failQueriesAfterFirstDocument = false;

    bool tryAcquireAuthzUpdateLock(StringData why) override {
        return !refuseUpdateLock && AuthzManagerExternalStateTelvod::tryAcquireAuthzUpdateLock(why);
    }
    Status query(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& projection,
                 const QueryCallback& resultProcessor) override {
        if (!failQueriesAfterFirstDocument)
            return AuthzManagerExternalStateTelvod::query(collectionName, query, projection, resultProcessor);
        bool delivered = false;
        const Status status = AuthzManagerExternalStateTelvod::query(
            collectionName, query, projection, [&](const BSONObj& doc) {
                if (!delivered)
                    resultProcessor(doc);
                delivered = true;
            });
        if (!status.isOK())
            return status;
        return Status(ErrorCode::HostUnreachable, "query interrupted");
    }
};

// A second connection: a thread with its own client record and so its own
// authorization session, running the work handed to it one at a time.
class OtherConnection {
public:
    OtherConnection() : _thread([this] { serve(); }) {}
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;
    ~OtherConnection() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        _thread.join();
    }

    BSONObj runOnConnection(const std::function<BSONObj()>& work) {
        std::packaged_task<BSONObj()> task(work);
        std::future<BSONObj> done = task.get_future();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _tasks.push_back(std::move(task));
        }
        _wake.notify_all();
        return done.get();
    }

    // The reply to cmd on db, sent with this connection's rights.
    BSONObj command(const char* cmd, const std::string& db = "test") {
        return runOnConnection([&] {
            DBDirectClient client(DirectPrivilege::kSession);
            BSONObj reply;
            client.runCommand(db, fromjson(cmd), reply);
            return reply.getOwned();
        });
    }

    Status authenticate(const UserName& user) {
        Status result = Status::OK();
        runOnConnection([&] {
            result = cc().getAuthorizationSession()->addAndAuthorizeUser(user);
            return BSONObj();
        });
        return result;
    }

private:
    void serve() {
        Client::initThread("otherConnection");
        std::unique_lock<std::mutex> lock(_mutex);
        while (true) {
            _wake.wait(lock, [this] { return _stopping || !_tasks.empty(); });
            if (_tasks.empty())
                break;
            std::packaged_task<BSONObj()> task = std::move(_tasks.front());
            _tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
        lock.unlock();
        Client::detachThread(std::string());
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::packaged_task<BSONObj()>> _tasks;
    bool _stopping = false;
    std::thread _thread;
};

// Authorization on, the process's manager over the server storage, and the
// test thread's session authenticated as admin@admin, a user administrator
// of every database, created with internal rights.
class UserManagementTest : public unittest::DatabaseTest {
protected:
    static void SetUpTestSuite() {
        unittest::runAuthorizationInitializers();
    }

    void SetUp() override {
        if (currentClient())
            Client::detachThread(std::string());
        DatabaseTest::SetUp();
        _manager.setAuthEnabled(true);
        setGlobalAuthorizationManager(&_manager);
        ASSERT_TRUE(_manager.initialize().isOK());
        cc().setGod(true);
        expectOk(run("{createUser: 'admin', pwd: 'a', roles: [{role: 'userAdminAnyDatabase', db: 'admin'}]}",
                     "admin"));
        cc().setGod(false);
        ASSERT_TRUE(cc().getAuthorizationSession()->addAndAuthorizeUser(UserName("admin", "admin")).isOK());
        appendDocuments("test.c", {idDocument(1)});
    }

    void TearDown() override {
        DatabaseTest::TearDown();
        clearGlobalAuthorizationManager();
    }

    // The reply of cmd on db through the in-process client, with the test
    // session's rights.
    static BSONObj run(const char* cmd, const std::string& db = "test") {
        DBDirectClient client(DirectPrivilege::kSession);
        BSONObj reply;
        client.runCommand(db, fromjson(cmd), reply);
        return reply.getOwned();
    }

    static void expectOk(const BSONObj& reply) {
        EXPECT_EQ(reply.getField("ok").numberDouble(), 1.0) << reply.toString();
    }

    // "<code> <errmsg>" of a reply, or "ok".
    static std::string outcome(const BSONObj& reply) {
        if (reply.getField("ok").trueValue())
            return "ok";
        return std::to_string(reply.getField("code").numberInt()) + " " + reply.getField("errmsg").str();
    }

    // The stored document of the collection ns matching query, as text.
    static std::string stored(const std::string& ns, const char* query) {
        DBDirectClient client(DirectPrivilege::kInternal);
        return client.findOne(ns, fromjson(query)).toString();
    }

    static int countOf(const std::string& ns, const char* query) {
        DBDirectClient client(DirectPrivilege::kInternal);
        return static_cast<int>(client.count(ns, fromjson(query)));
    }

    FaultyServerStorage* storage() {
        return _storage;
    }

    // Whether the connection may read test.c at its next request.
    static bool mayRead(OtherConnection& connection) {
        const BSONObj reply = connection.command("{count: 'c'}");
        return reply.getField("code").numberInt() != ErrorCode::Unauthorized;
    }

    unittest::ScopedHook<QueryCommandPath, DispatcherCommandPath> dispatcherPath;

private:
    FaultyServerStorage* _storage = new FaultyServerStorage;
    AuthorizationManager _manager{std::unique_ptr<AuthzManagerExternalState>(_storage)};
};

TEST_F(UserManagementTest, CreateUserStoresTheDigestOfItsNameAndPasswordAndRefusesASecondUser) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    EXPECT_EQ(stored("admin.system.users", "{user: 'u', db: 'test'}"),
              "{ _id: \"test.u\", user: \"u\", db: \"test\", credentials: { TELVODB-CR: "
              "\"084584ef587f8a002262ab56c0717492\" }, roles: [] }");
    EXPECT_EQ(outcome(run("{createUser: 'u', pwd: 'q', roles: []}")), "11000 User \"u@test\" already exists");
    EXPECT_EQ(stored("admin.system.version", "{}"), "{ _id: \"authSchema\", currentVersion: 3 }");
}

TEST_F(UserManagementTest, UsersInfoShowsCredentialsOnlyWhenAsked) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: ['read'], customData: {a: 1}}"));
    const std::string plain =
        "{ users: [ { _id: \"test.u\", user: \"u\", db: \"test\", customData: { a: 1 }, roles: [ { role: \"read\", "
        "db: \"test\" } ] } ], ok: 1.0 }";
    EXPECT_EQ(run("{usersInfo: 'u'}").toString(), plain);
    EXPECT_EQ(run("{usersInfo: {user: 'u', db: 'test'}}").toString(), plain);
    EXPECT_EQ(run("{usersInfo: ['u']}").toString(), plain);
    EXPECT_EQ(run("{usersInfo: 1}").toString(), plain);
    EXPECT_EQ(run("{usersInfo: 1.5}").toString(), plain);
    EXPECT_EQ(run("{usersInfo: 'nobody'}").toString(), "{ users: [], ok: 1.0 }");
    EXPECT_EQ(run("{usersInfo: []}").toString(), "{ users: [], ok: 1.0 }");
    const BSONObj withCredentials = run("{usersInfo: 1, showCredentials: true}");
    EXPECT_NE(withCredentials.toString().find("084584ef587f8a002262ab56c0717492"), std::string::npos);

    const BSONObj described = run("{usersInfo: 'u', showPrivileges: true}");
    expectOk(described);
    const BSONObj user = described.getObjectField("users").getObjectField("0");
    EXPECT_EQ(user.getField("user").str(), "u");
    EXPECT_FALSE(user.hasFieldNamed("credentials"));
    EXPECT_TRUE(user.hasFieldNamed("inheritedPrivileges"));
    EXPECT_TRUE(run("{usersInfo: 'u', showPrivileges: true, showCredentials: true}")
                    .getObjectField("users")
                    .getObjectField("0")
                    .hasFieldNamed("credentials"));
    EXPECT_EQ(outcome(run("{usersInfo: 1, showPrivileges: true}")),
              "20 Can only get privilege details on exact-match usersInfo queries.");
    EXPECT_EQ(outcome(run("{usersInfo: 2}")), "2 User and role names must be either strings or objects");
    EXPECT_EQ(outcome(run("{usersInfo: 1, writeConcern: {}}")),
              "2 \"writeConcern\" is not a valid argument to usersInfo");
}

TEST_F(UserManagementTest, UsersInfoFailsWhenItsQueryFails) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    expectOk(run("{createUser: 'v', pwd: 'p', roles: []}"));
    storage()->failQueriesAfterFirstDocument = true;
    EXPECT_EQ(outcome(run("{usersInfo: 1}")), "6 query interrupted");
    EXPECT_EQ(outcome(run("{usersInfo: ['u', 'v']}")), "6 query interrupted");
}

TEST_F(UserManagementTest, DropUserRemovesOneUserAndThenFindsNone) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    expectOk(run("{createUser: 'v', pwd: 'p', roles: []}"));
    expectOk(run("{dropUser: 'u'}"));
    EXPECT_EQ(countOf("admin.system.users", "{db: 'test'}"), 1);
    EXPECT_EQ(outcome(run("{dropUser: 'u'}")), "11 User 'u@test' not found");
    EXPECT_EQ(outcome(run("{dropUser: 'u', db: 'other'}")), "2 \"db\" is not a valid argument to dropUser");
    EXPECT_EQ(run("{dropAllUsersFromDatabase: 1}").toString(), "{ n: 1, ok: 1.0 }");
    EXPECT_EQ(run("{dropAllUsersFromDatabase: 1}").toString(), "{ n: 0, ok: 1.0 }");
    EXPECT_EQ(countOf("admin.system.users", "{}"), 1);
}

TEST_F(UserManagementTest, GrantedAndRevokedRolesChangeWhatTheUserMayDoAtItsNextRequest) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    OtherConnection connection;
    ASSERT_TRUE(connection.authenticate(UserName("u", "test")).isOK());
    EXPECT_FALSE(mayRead(connection));

    expectOk(run("{grantRolesToUser: 'u', roles: ['read']}"));
    EXPECT_TRUE(mayRead(connection));
    expectOk(run("{grantRolesToUser: 'u', roles: ['read', {role: 'read', db: 'test'}]}"));
    EXPECT_EQ(stored("admin.system.users", "{user: 'u'}").find("roles: [ { role: \"read\", db: \"test\" } ]") !=
                  std::string::npos,
              true);

    expectOk(run("{revokeRolesFromUser: 'u', roles: ['read']}"));
    EXPECT_FALSE(mayRead(connection));
    expectOk(run("{revokeRolesFromUser: 'u', roles: ['read']}"));

    expectOk(run("{updateUser: 'u', roles: ['readWrite']}"));
    EXPECT_TRUE(mayRead(connection));
    expectOk(run("{updateUser: 'u', roles: []}"));
    EXPECT_FALSE(mayRead(connection));
}

TEST_F(UserManagementTest, RoleCommandsChangeWhatHoldersMayDoAtTheirNextRequest) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    expectOk(run("{createRole: 'reader', privileges: [], roles: []}"));
    expectOk(run("{grantRolesToUser: 'u', roles: ['reader']}"));
    OtherConnection connection;
    ASSERT_TRUE(connection.authenticate(UserName("u", "test")).isOK());
    EXPECT_FALSE(mayRead(connection));

    expectOk(run("{grantPrivilegesToRole: 'reader', privileges: [{resource: {db: 'test', collection: 'c'}, "
                 "actions: ['find']}]}"));
    EXPECT_TRUE(mayRead(connection));
    expectOk(run("{revokePrivilegesFromRole: 'reader', privileges: [{resource: {db: 'test', collection: 'c'}, "
                 "actions: ['find']}]}"));
    EXPECT_FALSE(mayRead(connection));
    EXPECT_EQ(stored("admin.system.roles", "{role: 'reader'}"),
              "{ _id: \"test.reader\", role: \"reader\", db: \"test\", privileges: [], roles: [] }");

    expectOk(run("{grantRolesToRole: 'reader', roles: ['read']}"));
    EXPECT_TRUE(mayRead(connection));
    expectOk(run("{revokeRolesFromRole: 'reader', roles: ['read']}"));
    EXPECT_FALSE(mayRead(connection));

    expectOk(run("{updateRole: 'reader', roles: ['read']}"));
    EXPECT_TRUE(mayRead(connection));
    expectOk(run("{dropRole: 'reader'}"));
    EXPECT_FALSE(mayRead(connection));
    EXPECT_EQ(stored("admin.system.users", "{user: 'u'}").find("reader"), std::string::npos);
    EXPECT_EQ(countOf("admin.system.roles", "{}"), 0);
}

}  // namespace user_management_commands_test
}  // namespace telvo
