/*
 * Drives the user and role management commands from request to stored result and checks both ends:
 * the reply a caller gets and the documents left in the admin database's system collections.
 * Commands are written as JSON text and sent through the in-process client with the session's
 * rights, while stored documents are read back with internal rights, so a check does not depend on
 * what the session may see. The fixture starts every test with one administrator, and tests that
 * need a less privileged user open a second connection on its own thread. That connection
 * authenticates once and then stays open, so a change in what it may do shows that role changes
 * reach sessions already in use. Two switches on the storage under the authorization manager let
 * tests provoke a refused lock and a query that breaks off midway.
 */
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
#include "telvo/db/auth/authz_manager_external_state_telvod.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/commands/command_dispatcher.h"
#include "telvo/db/ops/dbdirectclient.h"

namespace telvo {
namespace user_management_commands_test {

// The server storage with two faults a test may switch on: the update lock
// refused, and queries that fail after delivering their first document.
class FaultyServerStorage final : public AuthzManagerExternalStateTelvod {
public:
    // Neither switch is synchronized. The tests that set them open no second connection, so they
    // are written and read without a concurrent command from that helper.
    bool refuseUpdateLock = false;
    bool failQueriesAfterFirstDocument = false;

    // With the switch on, the short circuit keeps the base class from being asked, so no real lock
    // is taken that somebody would have to release.
    bool tryAcquireAuthzUpdateLock(StringData why) override {
        return !refuseUpdateLock && AuthzManagerExternalStateTelvod::tryAcquireAuthzUpdateLock(why);
    }
    // With the switch on, the real query still runs in full: the first document goes to the
    // caller, later ones are swallowed, and the result is an error. The error is returned even
    // when nothing matched.
    Status query(const NamespaceString& collectionName, const BSONObj& query, const BSONObj& projection,
                 const QueryCallback& resultProcessor) override {
        if (!failQueriesAfterFirstDocument)
            return AuthzManagerExternalStateTelvod::query(collectionName, query, projection, resultProcessor);
        bool delivered = false;
        // The callback holds delivered and resultProcessor by reference, so this works only while
        // the base query makes its calls before it returns.
        const Status status = AuthzManagerExternalStateTelvod::query(
            collectionName, query, projection, [&](const BSONObj& doc) {
                if (!delivered)
                    resultProcessor(doc);
                delivered = true;
            });
        // A genuine failure of the base query takes precedence over the simulated one.
        if (!status.isOK())
            return status;
        // The caller has already received one document at this point. With users u and v stored, a
        // command that ignored this status would answer ok with a list of one.
        return Status(ErrorCode::HostUnreachable, "query interrupted");
    }
};

// A second connection: a thread with its own client record and so its own
// authorization session, running the work handed to it one at a time.
class OtherConnection {
public:
    // The worker starts here and blocks in serve() until work arrives or the destructor runs.
    OtherConnection() : _thread([this] { serve(); }) {}
    // The worker thread holds a pointer to this object, so the object has to stay at one address
    // for its whole life.
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;
    // Stops and joins the worker before the members it uses are destroyed. A test's connection is
    // a local of the test body, so its thread has also given up its client record before the
    // fixture's TearDown runs.
    ~OtherConnection() {
        {
            // The flag is set under the mutex so that the worker cannot check its wait condition,
            // miss the change and then sleep through the notification.
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        _thread.join();
    }

    // Queues the work and blocks until the worker has finished it. Because the caller waits, the
    // work may capture the caller's locals by reference. Calling this from inside such work would
    // hang, since the worker would be waiting for itself.
    BSONObj runOnConnection(const std::function<BSONObj()>& work) {
        std::packaged_task<BSONObj()> task(work);
        // The future has to be taken before the task is moved into the queue.
        std::future<BSONObj> done = task.get_future();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _tasks.push_back(std::move(task));
        }
        _wake.notify_all();
        // An exception thrown by the work is kept in the future and rethrown here, on the calling
        // thread.
        return done.get();
    }

    // The reply to cmd on db, sent with this connection's rights.
    BSONObj command(const char* cmd, const std::string& db = "test") {
        // The client is built inside the work so that both it and the request belong to the worker
        // thread, whose session decides the rights.
        return runOnConnection([&] {
            DBDirectClient client(DirectPrivilege::kSession);
            BSONObj reply;
            client.runCommand(db, fromjson(cmd), reply);
            // The reply outlives the client, so it is returned with a buffer of its own.
            return reply.getOwned();
        });
    }

    // Adds the user to the connection's session by name, with no password involved. The queue
    // carries only BSONObj results, so the status travels through a captured local and the
    // returned object is a filler. Waiting on the future makes the write to that local visible
    // here.
    Status authenticate(const UserName& user) {
        Status result = Status::OK();
        runOnConnection([&] {
            result = cc().getAuthorizationSession()->addAndAuthorizeUser(user);
            return BSONObj();
        });
        return result;
    }

private:
    // The worker's loop: wait, take the oldest task, run it without the lock, repeat. The client
    // record must exist before the first task, because tasks reach their session through cc().
    void serve() {
        Client::initThread("otherConnection");
        std::unique_lock<std::mutex> lock(_mutex);
        while (true) {
            // Testing the condition inside the wait covers spurious wakeups as well as tasks
            // queued before the worker first got here.
            _wake.wait(lock, [this] { return _stopping || !_tasks.empty(); });
            // An empty queue after the wait can only mean that the connection is stopping. Tasks
            // still queued at that moment run first, so their futures are fulfilled.
            if (_tasks.empty())
                break;
            std::packaged_task<BSONObj()> task = std::move(_tasks.front());
            _tasks.pop_front();
            // The lock is dropped while the task runs, so other threads can queue work or set the
            // stop flag in the meantime.
            lock.unlock();
            task();
            lock.lock();
        }
        lock.unlock();
        // The record belongs to this thread, so it is released here and not by the thread that
        // calls the destructor.
        Client::detachThread(std::string());
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::packaged_task<BSONObj()>> _tasks;
    bool _stopping = false;
    // Declared last because members are constructed in order: the worker may run at once and needs
    // the mutex, condition variable, queue and flag to exist already.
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

    // The order matters: the client record and database come first, then the manager is made
    // global and initialized, then the administrator is created, and only then does the session
    // give up its internal rights.
    void SetUp() override {
        // A record left on this thread is dropped first, so a session authenticated earlier does
        // not carry over into this test.
        if (currentClient())
            Client::detachThread(std::string());
        DatabaseTest::SetUp();
        _manager.setAuthEnabled(true);
        setGlobalAuthorizationManager(&_manager);
        ASSERT_TRUE(_manager.initialize().isOK());
        // No user exists yet who could authorize the first createUser, so the session is given
        // full rights for that one command. From setGod(false) on, the administrator's roles
        // decide what run() may do.
        cc().setGod(true);
        // This user is part of every later count: admin.system.users holds one document before a
        // test adds its own.
        expectOk(run("{createUser: 'admin', pwd: 'a', roles: [{role: 'userAdminAnyDatabase', db: 'admin'}]}",
                     "admin"));
        cc().setGod(false);
        ASSERT_TRUE(cc().getAuthorizationSession()->addAndAuthorizeUser(UserName("admin", "admin")).isOK());
        // This is the collection mayRead() counts, which makes it the probe for a connection's
        // read right.
        appendDocuments("test.c", {idDocument(1)});
    }

    // The global pointer refers to a member of this fixture, so it has to be cleared before the
    // fixture is destroyed. The base teardown runs first, while the manager can still be reached.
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

    // A failed expectation here does not stop the test, so later failures may merely follow from
    // the first one; the printed reply tells them apart.
    static void expectOk(const BSONObj& reply) {
        EXPECT_EQ(reply.getField("ok").numberDouble(), 1.0) << reply.toString();
    }

    // "<code> <errmsg>" of a reply, or "ok".
    static std::string outcome(const BSONObj& reply) {
        // Code and message are joined so that one string comparison covers both, for example "11
        // User 'u@test' not found".
        if (reply.getField("ok").trueValue())
            return "ok";
        return std::to_string(reply.getField("code").numberInt()) + " " + reply.getField("errmsg").str();
    }

    // The stored document of the collection ns matching query, as text.
    static std::string stored(const std::string& ns, const char* query) {
        DBDirectClient client(DirectPrivilege::kInternal);
        // Comparing the text of a document checks its field order as well as its values.
        return client.findOne(ns, fromjson(query)).toString();
    }

    static int countOf(const std::string& ns, const char* query) {
        DBDirectClient client(DirectPrivilege::kInternal);
        return static_cast<int>(client.count(ns, fromjson(query)));
    }

    struct OutcomeCase {
        const char* db;
        const char* command;
        const char* outcome;  // "ok", or the code and the start of the message
    };
    // Runs the rows in order, each checked against its outcome.
    static void expectOutcomes(const std::vector<OutcomeCase>& cases) {
        // Rows share one database, so a row that succeeds leaves its changes behind for the rows
        // after it.
        for (const OutcomeCase& c : cases) {
            const std::string actual = outcome(run(c.command, c.db));
            // Only the start is compared, so a row may give a shortened message. An actual outcome
            // shorter than the expected one still fails, because substr stops at its end and the
            // strings then differ.
            EXPECT_EQ(actual.substr(0, std::string(c.outcome).size()), c.outcome) << c.db << " " << c.command;
        }
    }

    FaultyServerStorage* storage() {
        return _storage;
    }

    // Whether the connection may read test.c at its next request.
    static bool mayRead(OtherConnection& connection) {
        // Only a reply with the Unauthorized code counts as a refusal; a failure of another kind
        // would be reported as readable.
        const BSONObj reply = connection.command("{count: 'c'}");
        return reply.getField("code").numberInt() != ErrorCode::Unauthorized;
    }

    // Being a member, the hook is in place before SetUp sends its first command and stays until
    // the fixture is destroyed.
    unittest::ScopedHook<CommandPath, DispatcherCommandPath> dispatcherPath;

private:
    // Must be declared before _manager, whose initializer uses this pointer.
    FaultyServerStorage* _storage = new FaultyServerStorage;
    // The manager takes ownership of the storage. The raw pointer above is just a way for tests to
    // reach the switches and must not be deleted.
    AuthorizationManager _manager{std::unique_ptr<AuthzManagerExternalState>(_storage)};
};

TEST_F(UserManagementTest, CreateUserStoresTheDigestOfItsNameAndPasswordAndRefusesASecondUser) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    // The _id is the database and the user name joined by a dot, and the password itself is not
    // stored.
    EXPECT_EQ(stored("admin.system.users", "{user: 'u', db: 'test'}"),
              "{ _id: \"test.u\", user: \"u\", db: \"test\", credentials: { TELVODB-CR: "
              "\"08343d2329b3f70f31361163d0013f5a\" }, roles: [] }");
    // The passwords differ, but name and database alone identify a user, so this is a duplicate
    // and the first user stays.
    EXPECT_EQ(outcome(run("{createUser: 'u', pwd: 'q', roles: []}")), "11000 User \"u@test\" already exists");
    // Version 3 is the one the writing commands insist on; a later test changes this document to
    // see them refuse.
    EXPECT_EQ(stored("admin.system.version", "{}"), "{ _id: \"authSchema\", currentVersion: 3 }");
}

TEST_F(UserManagementTest, UsersInfoShowsCredentialsOnlyWhenAsked) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: ['read'], customData: {a: 1}}"));
    // The bare role name 'read' was resolved against the command's database and stored as a pair
    // of role and database.
    const std::string plain =
        "{ users: [ { _id: \"test.u\", user: \"u\", db: \"test\", customData: { a: 1 }, roles: [ { role: \"read\", "
        "db: \"test\" } ] } ], ok: 1.0 }";
    EXPECT_EQ(run("{usersInfo: 'u'}").toString(), plain);
    EXPECT_EQ(run("{usersInfo: {user: 'u', db: 'test'}}").toString(), plain);
    EXPECT_EQ(run("{usersInfo: ['u']}").toString(), plain);
    // The number 1 asks for the users of the command's own database, so admin@admin does not
    // appear.
    EXPECT_EQ(run("{usersInfo: 1}").toString(), plain);
    // The fraction is accepted like 1, whereas 2 is refused further down.
    EXPECT_EQ(run("{usersInfo: 1.5}").toString(), plain);
    // Asking for an unknown name is not an error; the list is simply empty.
    EXPECT_EQ(run("{usersInfo: 'nobody'}").toString(), "{ users: [], ok: 1.0 }");
    EXPECT_EQ(run("{usersInfo: []}").toString(), "{ users: [], ok: 1.0 }");
    const BSONObj withCredentials = run("{usersInfo: 1, showCredentials: true}");
    EXPECT_NE(withCredentials.toString().find("08343d2329b3f70f31361163d0013f5a"), std::string::npos);

    // Privilege details come with inheritedPrivileges but still leave out the credentials, which
    // need their own option.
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
    // Listing a whole database is not an exact match, so details are refused even though just one
    // user would be found.
    EXPECT_EQ(outcome(run("{usersInfo: 1, showPrivileges: true}")),
              "20 Can only get privilege details on exact-match usersInfo queries.");
    EXPECT_EQ(outcome(run("{usersInfo: 2}")), "2 User and role names must be either strings or objects");
    EXPECT_EQ(outcome(run("{usersInfo: 1, writeConcern: {}}")),
              "2 \"writeConcern\" is not a valid argument to usersInfo");
}

TEST_F(UserManagementTest, UsersInfoFailsWhenItsQueryFails) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    expectOk(run("{createUser: 'v', pwd: 'p', roles: []}"));
    // Switched on after the users are created, so that the two createUser commands run against
    // working storage.
    storage()->failQueriesAfterFirstDocument = true;
    EXPECT_EQ(outcome(run("{usersInfo: 1}")), "6 query interrupted");
    // Naming users in an array has to report the failure too, and not answer with the single user
    // that arrived.
    EXPECT_EQ(outcome(run("{usersInfo: ['u', 'v']}")), "6 query interrupted");
}

TEST_F(UserManagementTest, DropUserRemovesOneUserAndThenFindsNone) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    expectOk(run("{createUser: 'v', pwd: 'p', roles: []}"));
    expectOk(run("{dropUser: 'u'}"));
    EXPECT_EQ(countOf("admin.system.users", "{db: 'test'}"), 1);
    // Dropping a missing user is an error, unlike dropping all users of a database that has none,
    // which reports n: 0.
    EXPECT_EQ(outcome(run("{dropUser: 'u'}")), "11 User 'u@test' not found");
    EXPECT_EQ(outcome(run("{dropUser: 'u', db: 'other'}")), "2 \"db\" is not a valid argument to dropUser");
    EXPECT_EQ(run("{dropAllUsersFromDatabase: 1}").toString(), "{ n: 1, ok: 1.0 }");
    EXPECT_EQ(run("{dropAllUsersFromDatabase: 1}").toString(), "{ n: 0, ok: 1.0 }");
    // The one left is admin@admin, since the bulk drop touches just the command's database.
    EXPECT_EQ(countOf("admin.system.users", "{}"), 1);
}

// The connection authenticates once, at the start. Each later change in mayRead() therefore comes
// from the running session picking up the new roles, not from a new login.
TEST_F(UserManagementTest, GrantedAndRevokedRolesChangeWhatTheUserMayDoAtItsNextRequest) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    OtherConnection connection;
    ASSERT_TRUE(connection.authenticate(UserName("u", "test")).isOK());
    EXPECT_FALSE(mayRead(connection));

    expectOk(run("{grantRolesToUser: 'u', roles: ['read']}"));
    EXPECT_TRUE(mayRead(connection));
    // Both spellings name read@test, which the user already holds, so the stored array still has a
    // single entry.
    expectOk(run("{grantRolesToUser: 'u', roles: ['read', {role: 'read', db: 'test'}]}"));
    EXPECT_EQ(stored("admin.system.users", "{user: 'u'}").find("roles: [ { role: \"read\", db: \"test\" } ]") !=
                  std::string::npos,
              true);

    expectOk(run("{revokeRolesFromUser: 'u', roles: ['read']}"));
    EXPECT_FALSE(mayRead(connection));
    // Revoking a role the user no longer holds succeeds and changes nothing.
    expectOk(run("{revokeRolesFromUser: 'u', roles: ['read']}"));

    // updateUser sets the whole role list, so the empty array below takes the right away again.
    expectOk(run("{updateUser: 'u', roles: ['readWrite']}"));
    EXPECT_TRUE(mayRead(connection));
    expectOk(run("{updateUser: 'u', roles: []}"));
    EXPECT_FALSE(mayRead(connection));
}

// The user's own role list stays the same while reader changes, until reader is dropped. This
// shows that altering a role reaches the open sessions of those who hold it.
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
    // Revoking the last action of a resource removes the whole entry, not just the action.
    EXPECT_EQ(stored("admin.system.roles", "{role: 'reader'}"),
              "{ _id: \"test.reader\", role: \"reader\", db: \"test\", privileges: [], roles: [] }");

    // Here the read right arrives through inheritance: u holds reader, and reader holds read.
    expectOk(run("{grantRolesToRole: 'reader', roles: ['read']}"));
    EXPECT_TRUE(mayRead(connection));
    expectOk(run("{revokeRolesFromRole: 'reader', roles: ['read']}"));
    EXPECT_FALSE(mayRead(connection));

    expectOk(run("{updateRole: 'reader', roles: ['read']}"));
    EXPECT_TRUE(mayRead(connection));
    expectOk(run("{dropRole: 'reader'}"));
    EXPECT_FALSE(mayRead(connection));
    // Dropping the role also takes it out of the user's document, so no reference to a missing
    // role remains.
    EXPECT_EQ(stored("admin.system.users", "{user: 'u'}").find("reader"), std::string::npos);
    EXPECT_EQ(countOf("admin.system.roles", "{}"), 0);
}

TEST_F(UserManagementTest, UserCommandsRefuseBadRequestsAndMissingUsersAndRoles) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    // One row succeeds and creates v@$external; the rest must leave the users as they were. The
    // bare createUser on local shows that the database is checked before the missing fields. A
    // missing role gives code 31 and a missing user code 11, and a writeConcern does not count as
    // a field to update.
    expectOutcomes({
        {"test", "{createUser: 'v', pwd: 'p', roles: [], user: 'x'}", "2 \"user\" is not a valid argument to createUser"},
        {"local", "{createUser: 'v', pwd: 'p', roles: []}", "2 Cannot create users in the local database"},
        {"local", "{createUser: 'v'}", "2 Cannot create users in the local database"},
        {"test", "{createUser: 'v', roles: []}",
         "2 Must provide a 'pwd' field for all user documents, except those with '$external' as the user's source db"},
        {"test", "{createUser: 'v', pwd: 'p'}", "2 \"createUser\" command requires a \"roles\" array"},
        {"test", "{createUser: 'v', pwd: '', roles: []}", "2 User passwords must not be empty"},
        {"test", "{createUser: 'v', pwd: 'p', digestPassword: false, roles: []}", "2 With \"digestPassword\" false"},
        {"$external", "{createUser: 'v', pwd: 'p', roles: []}",
         "2 User documents for users defined on '$external' must have 'credentials' field set to {external: true}"},
        {"$external", "{createUser: 'v', roles: []}", "ok"},
        {"test", "{createUser: 'v', pwd: 'p', roles: ['nosuch']}", "31 No role named nosuch@test"},
        {"test", "{createUser: 'v', pwd: 'p', roles: [1]}", "2 User and role names must be either strings or objects"},
        {"test", "{updateUser: 'u', writeConcern: {}}", "2 Must specify at least one field to update in updateUser"},
        {"test", "{updateUser: 'nobody', pwd: 'p'}", "11 User nobody@test not found"},
        {"test", "{updateUser: 'u', roles: ['nosuch']}", "31 No role named nosuch@test"},
        {"test", "{grantRolesToUser: 'u', roles: []}", "2 grantRolesToUser command requires a non-empty \"roles\" array"},
        {"test", "{grantRolesToUser: 'u'}", "4 Missing expected field \"roles\""},
        {"test", "{grantRolesToUser: 'nobody', roles: ['read']}", "11 Could not find user nobody@test"},
        {"test", "{revokeRolesFromUser: 'u', roles: ['nosuch']}", "31 No role named nosuch@test"},
        {"test", "{dropUser: 'nobody'}", "11 User 'nobody@test' not found"},
    });
    // The query names no database, so it would also match a v@test left behind by a refused row. A
    // user on $external is created without a password and marked as external instead.
    EXPECT_EQ(stored("admin.system.users", "{user: 'v'}"),
              "{ _id: \"$external.v\", user: \"v\", db: \"$external\", credentials: { external: true }, roles: [] }");
    // The three are admin@admin, u@test and v@$external.
    EXPECT_EQ(countOf("admin.system.users", "{}"), 3);
}

TEST_F(UserManagementTest, UpdateUserReplacesOnlyTheFieldsItIsGiven) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: ['read'], customData: {a: 1}}"));
    // A new password replaces the credentials and leaves customData and roles as they were.
    expectOk(run("{updateUser: 'u', pwd: 'q'}"));
    EXPECT_EQ(stored("admin.system.users", "{user: 'u'}"),
              "{ _id: \"test.u\", user: \"u\", db: \"test\", credentials: { TELVODB-CR: "
              "\"b463b71dbf1961626efa58524378db52\" }, customData: { a: 1 }, roles: [ { role: \"read\", db: \"test\" } ] }");
    // customData is replaced as a whole, not merged: a is gone and only b remains. The digest of
    // the previous step is unchanged.
    expectOk(run("{updateUser: 'u', customData: {b: 2}, roles: [{role: 'read', db: 'admin'}]}"));
    EXPECT_EQ(stored("admin.system.users", "{user: 'u'}"),
              "{ _id: \"test.u\", user: \"u\", db: \"test\", credentials: { TELVODB-CR: "
              "\"b463b71dbf1961626efa58524378db52\" }, customData: { b: 2 }, roles: [ { role: \"read\", db: \"admin\" } ] }");
    // A client that digests the password itself stores the digest as sent.
    expectOk(run("{updateUser: 'u', pwd: '08343d2329b3f70f31361163d0013f5a', digestPassword: false}"));
    // The value sent equals the digest that createUser stores for this user and the password 'p',
    // and it is found again unaltered.
    EXPECT_NE(stored("admin.system.users", "{user: 'u'}").find("08343d2329b3f70f31361163d0013f5a"), std::string::npos);
}

TEST_F(UserManagementTest, RoleCommandsRefuseBadGrantsBuiltinRolesAndMissingRoles) {
    expectOk(run("{createRole: 'r', privileges: [], roles: []}"));
    // With q holding r, granting q to r below would close the loop r, q, r and must be refused.
    expectOk(run("{createRole: 'q', privileges: [], roles: ['r']}"));
    // A role on test may take roles and privileges from test alone, while a role on admin may
    // reach into other databases. The one row that succeeds creates s on admin, so it does not
    // collide with the later attempts to create s on test. When both arrays are missing, the roles
    // array is reported first.
    expectOutcomes({
        {"test", "{createRole: 's', privileges: []}", "2 \"createRole\" command requires a \"roles\" array"},
        {"test", "{createRole: 's'}", "2 \"createRole\" command requires a \"roles\" array"},
        {"test", "{createRole: 's', roles: []}", "2 \"createRole\" command requires a \"privileges\" array"},
        {"test", "{createRole: '', privileges: [], roles: []}", "2 Role name must be non-empty"},
        {"local", "{createRole: 's', privileges: [], roles: []}", "2 Cannot create roles in the local database"},
        {"$external", "{createRole: 's', privileges: [], roles: []}", "2 Cannot create roles in the $external database"},
        {"test", "{createRole: 'r', privileges: [], roles: []}", "11000 Role \"r@test\" already exists"},
        {"test", "{createRole: 's', privileges: [], roles: [{role: 'read', db: 'other'}]}",
         "49 Roles on the 'test' database cannot be granted roles from other databases"},
        {"admin", "{createRole: 's', privileges: [], roles: [{role: 'read', db: 'other'}]}", "ok"},
        {"test", "{createRole: 's', privileges: [{resource: {cluster: true}, actions: ['shutdown']}], roles: []}",
         "49 Roles on the 'test' database cannot be granted privileges that target other databases or the cluster"},
        {"test", "{createRole: 's', privileges: [{resource: {db: 'other', collection: ''}, actions: ['find']}], roles: []}",
         "49 Roles on the 'test' database cannot be granted privileges"},
        {"test", "{createRole: 's', privileges: [{resource: {db: 'test', collection: 'c'}, actions: ['find']}], "
                 "roles: ['nosuch']}",
         "31 Cannot grant nonexistent role nosuch@test"},
        {"test", "{createRole: 's', privileges: [1], roles: []}", "9 Elements in privilege arrays must be objects"},
        {"test", "{grantRolesToRole: 'r', roles: ['r']}", "49 Cannot grant role r@test to itself."},
        {"test", "{grantRolesToRole: 'r', roles: ['q']}",
         "49 Grantingq@test to r@test would introduce a cycle in the role graph."},
        {"test", "{grantRolesToRole: 'read', roles: ['r']}", "49 read@test is a built-in role and cannot be modified."},
        {"test", "{revokeRolesFromRole: 'read', roles: ['r']}", "49 read@test is a built-in role and cannot be modified."},
        {"test", "{grantPrivilegesToRole: 'read', privileges: [{resource: {db: 'test', collection: ''}, actions: "
                 "['find']}]}",
         "49 read@test is a built-in role and cannot be modified."},
        {"test", "{grantPrivilegesToRole: 'r', privileges: []}",
         "2 grantPrivilegesToRole command requires a non-empty \"privileges\" array"},
        {"test", "{grantRolesToRole: 'nosuch', roles: ['read']}", "31 No role named nosuch@test"},
        {"test", "{updateRole: 'r'}", "2 Must specify at least one field to update in updateRole"},
        {"test", "{updateRole: 'nosuch', roles: []}", "31 No role named nosuch@test"},
        {"test", "{updateRole: 'read', roles: []}", "31 Role read@test not found"},
        {"test", "{dropRole: 'read'}", "49 read@test is a built-in role and cannot be modified."},
        {"test", "{dropRole: 'nosuch'}", "31 No role named nosuch@test"},
        {"test", "{rolesInfo: 1, writeConcern: {}}", "2 \"writeConcern\" is not a valid argument to rolesInfo"},
    });
}

TEST_F(UserManagementTest, RolePrivilegesMergeByResourceAndRevokedActionsLeave) {
    expectOk(run("{createRole: 'r', privileges: [], roles: []}"));
    expectOk(run("{grantPrivilegesToRole: 'r', privileges: [{resource: {db: 'test', collection: 'c'}, actions: "
                 "['find']}]}"));
    // The second grant meets an existing entry for collection c and adds insert to its actions,
    // while the other resource is new and gets an entry of its own. The result is two entries, not
    // three.
    expectOk(run("{grantPrivilegesToRole: 'r', privileges: [{resource: {db: 'test', collection: 'c'}, actions: "
                 "['insert']}, {resource: {db: 'test', collection: ''}, actions: ['find']}]}"));
    EXPECT_EQ(stored("admin.system.roles", "{role: 'r'}"),
              "{ _id: \"test.r\", role: \"r\", db: \"test\", privileges: [ { resource: { db: \"test\", collection: "
              "\"c\" }, actions: [ \"find\", \"insert\" ] }, { resource: { db: \"test\", collection: \"\" }, actions: "
              "[ \"find\" ] } ], roles: [] }");
    // Both actions on c are revoked, so its entry disappears. The role never held anything on d,
    // and revoking that is accepted without effect.
    expectOk(run("{revokePrivilegesFromRole: 'r', privileges: [{resource: {db: 'test', collection: 'c'}, actions: "
                 "['find', 'insert']}, {resource: {db: 'test', collection: 'd'}, actions: ['find']}]}"));
    EXPECT_EQ(stored("admin.system.roles", "{role: 'r'}"),
              "{ _id: \"test.r\", role: \"r\", db: \"test\", privileges: [ { resource: { db: \"test\", collection: "
              "\"\" }, actions: [ \"find\" ] } ], roles: [] }");
    // The role appears once in the stored array although it is named twice here and granted again
    // in the next command.
    expectOk(run("{grantRolesToRole: 'r', roles: ['read', 'read']}"));
    expectOk(run("{grantRolesToRole: 'r', roles: ['read']}"));
    // Revoking goes by the role's name: readWrite is not held, so read stays.
    expectOk(run("{revokeRolesFromRole: 'r', roles: ['readWrite']}"));
    EXPECT_NE(stored("admin.system.roles", "{role: 'r'}").find("roles: [ { role: \"read\", db: \"test\" } ]"),
              std::string::npos);

    const BSONObj info = run("{rolesInfo: 'r', showPrivileges: true}");
    const BSONObj role = info.getObjectField("roles").getObjectField("0");
    EXPECT_EQ(role.getField("role").str(), "r");
    EXPECT_FALSE(role.getField("isBuiltin").trueValue());
    EXPECT_TRUE(role.hasFieldNamed("inheritedPrivileges"));
    EXPECT_EQ(run("{rolesInfo: 'nosuch'}").toString(), "{ roles: [], ok: 1.0 }");
    // Built-in roles are left out unless asked for, so the list holds just r.
    EXPECT_EQ(run("{rolesInfo: 1}").getObjectField("roles").nFields(), 1);
    EXPECT_GT(run("{rolesInfo: 1, showBuiltinRoles: true}").getObjectField("roles").nFields(), 1);
}

// Before the first drop r is referenced in three places: by the role q in its own database, by the
// role o on admin and directly by the user u.
TEST_F(UserManagementTest, DroppingRolesRemovesEveryReferenceToThem) {
    expectOk(run("{createRole: 'r', privileges: [], roles: []}"));
    expectOk(run("{createRole: 'q', privileges: [], roles: ['r', 'read']}"));
    expectOk(run("{createRole: 'o', privileges: [], roles: [{role: 'r', db: 'test'}]}", "admin"));
    expectOk(run("{createUser: 'u', pwd: 'p', roles: ['read', 'r', {role: 'o', db: 'admin'}]}"));
    expectOk(run("{dropRole: 'r'}"));
    // The quotes belong to the search: a bare r would also be found inside words such as user and
    // read.
    EXPECT_EQ(stored("admin.system.users", "{user: 'u'}").find("\"r\""), std::string::npos);
    // The roles that remain keep their order.
    EXPECT_NE(stored("admin.system.users", "{user: 'u'}")
                  .find("roles: [ { role: \"read\", db: \"test\" }, { role: \"o\", db: \"admin\" } ]"),
              std::string::npos);
    EXPECT_NE(stored("admin.system.roles", "{role: 'q'}").find("roles: [ { role: \"read\", db: \"test\" } ]"),
              std::string::npos);
    EXPECT_NE(stored("admin.system.roles", "{role: 'o'}").find("roles: []"), std::string::npos);
    EXPECT_EQ(outcome(run("{dropRole: 'r'}")), "31 No role named r@test");

    expectOk(run("{createRole: 'p', privileges: [], roles: []}"));
    // This gives o, which lives on admin, a fresh reference into test, so the bulk drop has
    // something to clean up in another database.
    expectOk(run("{grantRolesToRole: 'o', roles: [{role: 'p', db: 'test'}]}", "admin"));
    // The two are q, which outlived the drop of r, and p.
    EXPECT_EQ(run("{dropAllRolesFromDatabase: 1}").toString(), "{ n: 2, ok: 1.0 }");
    EXPECT_EQ(run("{dropAllRolesFromDatabase: 1}").toString(), "{ n: 0, ok: 1.0 }");
    // The bulk drop removes the user's reference to the built-in read@test as well, leaving just
    // the role from admin.
    EXPECT_NE(stored("admin.system.users", "{user: 'u'}").find("roles: [ { role: \"o\", db: \"admin\" } ]"),
              std::string::npos);
    EXPECT_NE(stored("admin.system.roles", "{role: 'o'}").find("roles: []"), std::string::npos);
    // Only o on admin is left, because the drop covers the roles stored for test.
    EXPECT_EQ(countOf("admin.system.roles", "{}"), 1);
}

TEST_F(UserManagementTest, WritingCommandsNeedTheUpdateLockAndSchemaVersionThree) {
    storage()->refuseUpdateLock = true;
    // The rows show the order of the checks. An unknown argument is reported even with the lock
    // refused, so parsing comes before locking. Neither u nor r exists, yet the answer is the lock
    // error, so locking comes before the lookup. usersInfo succeeds without the lock.
    expectOutcomes({
        {"test", "{createUser: 'u', pwd: 'p', roles: []}", "46 Could not lock auth data update lock."},
        {"test", "{dropUser: 'u'}", "46 Could not lock auth data update lock."},
        {"test", "{revokePrivilegesFromRole: 'r', privileges: [{resource: {db: 'test', collection: ''}, actions: "
                 "['find']}]}",
         "46 Could not lock auth data update lock."},
        {"test", "{createRole: 'r', bad: 1}", "2 \"bad\" is not a valid argument to createRole"},
        {"test", "{dropAllRolesFromDatabase: 1, bad: 1}", "2 \"bad\" is not a valid argument to dropAllRolesFromDatabase"},
        {"admin", "{authSchemaUpgrade: 1}", "46 Could not lock auth data update lock."},
        {"test", "{usersInfo: 1}", "ok"},
    });
    // The lock has to work again, or its error would hide the version errors expected below.
    storage()->refuseUpdateLock = false;

    // The stored version changes under the manager's cached one; the data
    // at version 2 no longer holds the session's own user, so internal
    // rights carry the requests.
    cc().setGod(true);
    // Changes the version document directly, past the manager, and then invalidates the cache so
    // that the new number is noticed.
    const auto setVersion = [](int version) {
        DBDirectClient client(DirectPrivilege::kInternal);
        client.update("admin.system.version", fromjson("{_id: 'authSchema'}"),
                      fromjson("{$set: {currentVersion: " + std::to_string(version) + "}}"));
        // The extra field shows that this command, unlike createUser or dropUser, accepts
        // arguments it does not know.
        expectOk(run("{invalidateUserCache: 1, extra: true}"));
    };
    // At version 2 the writing commands are refused while the two reading commands still work.
    setVersion(2);
    expectOutcomes({
        {"test", "{createUser: 'u', pwd: 'p', roles: []}",
         "69 User and role management commands require auth data to have schema version 3 but found 2"},
        {"test", "{dropAllRolesFromDatabase: 1}", "69 User and role management commands"},
        {"test", "{usersInfo: 1}", "ok"},
        {"test", "{rolesInfo: 1}", "ok"},
    });
    // At version 1 the reading commands are refused as well.
    setVersion(1);
    expectOutcomes({
        {"test", "{usersInfo: 1}",
         "69 The usersInfo and rolesInfo commands require auth data to have schema version 3 or 2 but found 1"},
        {"test", "{rolesInfo: 1}", "69 The usersInfo and rolesInfo commands"},
    });
    cc().setGod(false);
}

TEST_F(UserManagementTest, AConnectionWithoutRightsIsRefusedAndItsPasswordsAreNotQuoted) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    OtherConnection connection;
    ASSERT_TRUE(connection.authenticate(UserName("u", "test")).isOK());
    // The refusal quotes the command it refused, so the message must mask the password and must
    // not show the value of the credentials field nested in customData.
    const BSONObj refused =
        connection.command("{createUser: 'x', pwd: 'secret', roles: [], customData: {credentials: 'hidden'}}");
    EXPECT_EQ(refused.getField("code").numberInt(), ErrorCode::Unauthorized);
    const std::string message = refused.getField("errmsg").str();
    EXPECT_NE(message.find("pwd: \"xxx\""), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("hidden"), std::string::npos) << message;

    // A user may always see itself, nobody else without viewUser.
    expectOk(connection.command("{usersInfo: 'u'}"));
    EXPECT_EQ(connection.command("{usersInfo: 'admin'}").getField("code").numberInt(), ErrorCode::Unauthorized);
    // Listing the database is refused although the user itself would be on the list; the exception
    // covers just a request that names it.
    EXPECT_EQ(connection.command("{usersInfo: 1}").getField("code").numberInt(), ErrorCode::Unauthorized);
    EXPECT_EQ(connection.command("{rolesInfo: 'read'}").getField("code").numberInt(), ErrorCode::Unauthorized);
    EXPECT_EQ(connection.command("{dropAllUsersFromDatabase: 1}").getField("code").numberInt(),
              ErrorCode::Unauthorized);
    EXPECT_EQ(connection.command("{invalidateUserCache: 1}").getField("code").numberInt(), ErrorCode::Unauthorized);
    EXPECT_EQ(connection.command("{grantRolesToUser: 'u', roles: ['read']}").getField("code").numberInt(),
              ErrorCode::Unauthorized);
    // The refused attempt to grant itself read must not have taken effect.
    EXPECT_FALSE(mayRead(connection));
    // The administrator sends this one, so the wrong database is the reason for the refusal and
    // not a lack of rights.
    EXPECT_EQ(outcome(run("{authSchemaUpgrade: 1}")), "13 authSchemaUpgrade may only be run against the admin database.");
}

TEST_F(UserManagementTest, TheWriteConcernConfirmsEachWriteAndItsFailureIsTheReply) {
    expectOk(run("{createUser: 'u', pwd: 'p', roles: [], writeConcern: {w: 1}}"));
    // In the first three rows the write succeeds and its confirmation fails: code 35 for the user
    // commands, 58 for createRole. In the last row the writeConcern is not an object, which is
    // reported as a wrong type.
    expectOutcomes({
        {"test", "{createUser: 'v', pwd: 'p', roles: [], writeConcern: {w: true}}",
         "35 getLastError command failed: w has to be a number or a string"},
        {"test", "{updateUser: 'u', pwd: 'q', writeConcern: {j: true, fsync: true}}",
         "35 getLastError command failed: fsync and j options cannot be used together"},
        {"test", "{createRole: 'r', privileges: [], roles: [], writeConcern: {w: true}}",
         "58 getLastError command failed: w has to be a number or a string"},
        {"test", "{dropUser: 'u', writeConcern: 3}", "14 \"writeConcern\" had the wrong type"},
    });
    // The confirmation follows the write, which stands.
    EXPECT_EQ(countOf("admin.system.users", "{user: 'v'}"), 1);
    // An error reply here does not mean that nothing happened: v and r both exist, and sending the
    // same create command again would meet the existing entry.
    EXPECT_EQ(countOf("admin.system.roles", "{role: 'r'}"), 1);
}

TEST_F(UserManagementTest, AUserMayChangeItsOwnPasswordWithChangeOwnPasswordButNoOtherUsers) {
    // The action is granted on the user's own database through a role, since users hold roles and
    // not privileges directly.
    expectOk(run("{createRole: 'selfService', privileges: [{resource: {db: 'test', collection: ''}, actions: "
                 "['changeOwnPassword']}], roles: []}"));
    expectOk(run("{createUser: 'u', pwd: 'p', roles: ['selfService']}"));
    expectOk(run("{createUser: 'v', pwd: 'p', roles: []}"));
    OtherConnection connection;
    ASSERT_TRUE(connection.authenticate(UserName("u", "test")).isOK());
    expectOk(connection.command("{updateUser: 'u', pwd: 'q'}"));
    // This is the digest for u with the password 'q', which proves that the change was stored and
    // not merely accepted.
    EXPECT_NE(stored("admin.system.users", "{user: 'u'}").find("b463b71dbf1961626efa58524378db52"), std::string::npos);
    EXPECT_EQ(connection.command("{updateUser: 'v', pwd: 'q'}").getField("code").numberInt(), ErrorCode::Unauthorized);
    // The right covers the password alone; changing other fields of one's own document is still
    // refused.
    EXPECT_EQ(connection.command("{updateUser: 'u', customData: {a: 1}}").getField("code").numberInt(),
              ErrorCode::Unauthorized);
}

TEST_F(UserManagementTest, AuthSchemaUpgradeRunsOnAdminForAUserAdministrator) {
    // The stored version is already 3, so the upgrade reports that it is done.
    EXPECT_EQ(run("{authSchemaUpgrade: 1}", "admin").toString(), "{ done: true, ok: 1.0 }");
    EXPECT_EQ(outcome(run("{authSchemaUpgrade: 1, maxSteps: 3}", "admin")),
              "2 Legal values for \"maxSteps\" are at least 1 and no more than 2; found 3");
    expectOk(run("{createUser: 'u', pwd: 'p', roles: []}"));
    OtherConnection connection;
    ASSERT_TRUE(connection.authenticate(UserName("u", "test")).isOK());
    // Sent on admin, so the database is right and the refusal comes from the user's missing
    // rights.
    EXPECT_EQ(connection.command("{authSchemaUpgrade: 1}", "admin").getField("code").numberInt(),
              ErrorCode::Unauthorized);
}

}  // namespace user_management_commands_test
}  // namespace telvo
