// Requests on credential collections, through the dispatcher as a client
// sends them: whatever road a request takes (a query through an index, a
// write command, applyOps carrying a user document, a user command, a
// refusal), neither the profile entry nor any log line at the most verbose
// level nor the listing of operations shows a value of the request; only
// field names and the kind of request are left to see.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/db/commands/authorized_command_test_fixture.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/instance.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

// What no line or entry may show: the user's name and password, and the
// stored digest.
constexpr const char* kSecrets[] = {"s3cr3tname", "hunter2", "d1g3st"};

// Holds two of the three secrets: the name, in both _id and user, and the digest. The password
// hunter2 is not stored here; it comes in with the requests, so a test that sees it can only have
// it from a request.
constexpr const char* kStoredUser =
    "{_id: 'admin.s3cr3tname', user: 's3cr3tname', db: 'admin', credentials: {'TELVODB-CR': 'd1g3st'}, roles: []}";

// The secrets that text shows, as one line for a failure message.
std::string secretsIn(const std::string& text) {
    // Empty means that nothing leaked, so tests compare the result with "" and a failure prints
    // which secrets were seen. The search is by substring: 'admin.s3cr3tname' counts as showing
    // s3cr3tname. Each secret is reported once at most, in the order of kSecrets.
    std::string found;
    for (const char* secret : kSecrets)
        if (text.find(secret) != std::string::npos)
            found += std::string(secret) + " ";
    return found;
}

// The newline after each line keeps a later search from matching text that runs from the end of
// one line into the start of the next. No lines give an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

using Request = std::function<void(DBClientBase&)>;

// Neither the reply nor the returned success flag is looked at. That the command got through to
// the log and the profile is shown by the fragments that its case expects there.
void command(DBClientBase& client, const char* json) {
    BSONObj info;
    client.runCommand("admin", fromjson(json), info);
}

// One way of getting credential values into the server, with the fragments that prove it was
// recorded. The fragments themselves must hold none of kSecrets, or the case would contradict its
// own check.
struct RoadCase {
    const char* name;
    Request request;
    // Seen in the log and in the profile's entries of the request: the line
    // and the entry were written (null: the request is not profiled).
    const char* logged;
    // Null skips just the search for the entry; the profile is still searched for secrets.
    const char* profiled;
};

// Shared by the cases sent through command(), which addresses the admin database.
constexpr const char* kCommandLine = "run command admin.$cmd";

// Between them the cases put secrets in a query, an update, a whole document, a command's first
// value and a password field. A new road needs a fragment found only if its request was really
// recorded.
const RoadCase kRoadCases[] = {
    {"a query through the index on user",
     [](DBClientBase& client) { client.findOne("admin.system.users", Query(fromjson("{user: 's3cr3tname'}"))); },
     "query admin.system.users", "execStats"},
    {"an update command with q",
     [](DBClientBase& client) {
         // The name sits in q and the password in u, both inside an array element, so values must
         // be hidden at depth and not just at the top level.
         command(client, "{update: 'system.users', updates: [{q: {user: 's3cr3tname'},"
                         " u: {$set: {'credentials.TELVODB-CR': 'hunter2'}}}]}");
     },
     kCommandLine, "op: \"update\", ns: \"admin.system.users\""},
    {"an update command wrapped with its options",
     [](DBClientBase& client) {
         // Here the first field of the request is "query", with the real command one level further
         // down. Code that looks at the first field name alone would not see an update.
         command(client,
                 "{query: {update: 'system.users', updates: [{q: {user: 's3cr3tname'}, u: {$set: {roles: []}}}]},"
                 " $readPreference: {mode: 'primary'}}");
     },
     kCommandLine, "op: \"update\", ns: \"admin.system.users\""},
    {"applyOps carrying an update of the user",
     [](DBClientBase& client) {
         // The name is in o2, which selects the document, and the password in o, which changes it;
         // both belong to an operation nested in the command's array.
         command(client,
                 "{applyOps: [{op: 'u', ns: 'admin.system.users', o2: {_id: 'admin.s3cr3tname'},"
                 " o: {$set: {'credentials.TELVODB-CR': 'hunter2'}}}]}");
     },
     kCommandLine, "applyOps"},
    {"applyOps carrying an insert of a user",
     [](DBClientBase& client) {
         // The user is 'other' and the name secret sits in note, a field that has nothing to do
         // with credentials. Hiding only well-known credential fields would let this case fail.
         command(client,
                 "{applyOps: [{op: 'i', ns: 'admin.system.users', o: {_id: 'admin.other', user: 'other',"
                 " db: 'admin', credentials: {'TELVODB-CR': 'd1g3st'}, roles: [], note: 's3cr3tname'}}]}");
     },
     kCommandLine, "applyOps"},
    {"findAndModify of the user",
     [](DBClientBase& client) {
         // With new: true the command returns the changed document, so secrets are in its result
         // as well as in its request.
         command(client,
                 "{findAndModify: 'system.users', query: {user: 's3cr3tname'},"
                 " update: {$set: {'credentials.TELVODB-CR': 'hunter2'}}, new: true}");
     },
     kCommandLine, "findAndModify"},
    {"count of the user",
     [](DBClientBase& client) { command(client, "{count: 'system.users', query: {user: 's3cr3tname'}}"); },
     kCommandLine, "count"},
    {"createUser with its password",
     [](DBClientBase& client) { command(client, "{createUser: 's3cr3tname', pwd: 'hunter2', roles: []}"); },
     kCommandLine, nullptr},
};

class CredentialRedactionTest : public unittest::WriteCommandTest {
protected:
    // The base fixture comes first, since the client below needs its server state. The final
    // ASSERT makes sure the user is there: a fatal failure in SetUp keeps the test body from
    // running against an empty collection.
    void SetUp() override {
        WriteCommandTest::SetUp();
        DBDirectClient client(DirectPrivilege::kSession);
        client.insert("admin.system.users", fromjson(kStoredUser));
        client.ensureIndex("admin.system.users", fromjson("{user: 1}"));
        ASSERT_EQ(1u, client.count("admin.system.users", fromjson("{user: 's3cr3tname'}")));
    }

    // A failed ASSERT leaves this function only, not its caller; the test is marked as failed but
    // goes on.
    static void setProfilingLevel(int level) {
        DBDirectClient client(DirectPrivilege::kSession);
        BSONObj info;
        BSONObjBuilder b;
        b.append("profile", level);
        ASSERT_TRUE(client.runCommand("admin", b.obj(), info)) << info.toString();
    }

    // The profile's entries, after which the profile is empty again.
    static std::string takeProfile() {
        // Profiling goes off first, so that reading and dropping the profile below add no entries
        // of their own. It stays off afterwards: a caller that wants entries must set the level
        // again.
        setProfilingLevel(0);
        DBDirectClient client(DirectPrivilege::kSession);
        std::vector<std::string> entries;
        const std::unique_ptr<DBClientCursor> cursor = client.query("admin.system.profile", Query(BSONObj()));
        while (cursor->more())
            entries.push_back(cursor->next().toString());
        client.dropCollection("admin.system.profile");
        return joined(entries);
    }
};

// Each case starts from an empty profile and its own log capture, so an entry or line found
// belongs to that case's request.
TEST_F(CredentialRedactionTest, NoRoadShowsAValueInTheProfileOrTheLog) {
    for (const RoadCase& c : kRoadCases) {
        SCOPED_TRACE(c.name);
        // The result is dropped on purpose: this call just clears what earlier work left in the
        // profile.
        takeProfile();
        setProfilingLevel(2);
        // Declared outside the block because the capture ends with it, while the lines are
        // examined later.
        std::vector<std::string> lines;
        {
            // The block ends before takeProfile runs, which keeps the profile's own commands out
            // of the captured lines.
            const unittest::LogLevel verbose(5);
            const unittest::LogCapture logged;
            DBDirectClient client(DirectPrivilege::kSession);
            c.request(client);
            lines = logged.lines();
        }
        const std::string profile = takeProfile();
        const std::string log = joined(lines);
        // Without this check an empty log would pass the search for secrets below and prove
        // nothing.
        EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        if (c.profiled) {
            EXPECT_NE(std::string::npos, profile.find(c.profiled)) << profile;
        }
        EXPECT_EQ("", secretsIn(profile)) << profile;
        EXPECT_EQ("", secretsIn(log)) << log;
    }
}

// A refusal names the command it refused, shown without its values, in the
// log and in the reply.
class CredentialRefusalTest : public unittest::AuthorizedCommandTest {
protected:
    // This function hides the base's static one, so the base's suite setup happens only because it
    // is called here.
    static void SetUpTestSuite() {
        AuthorizedCommandTest::SetUpTestSuite();
        unittest::registerWriteCommandsOnce();
    }
};

TEST_F(CredentialRefusalTest, ARefusedRequestShowsNoValue) {
    // The user is logged in but has an empty role list, so the refusals are about missing
    // privileges and not about a missing login.
    logInWithRoles("norights", "[]");
    const char* const refused[] = {
        "{update: 'system.users', updates: [{q: {user: 's3cr3tname'}, u: {$set: {roles: []}}}]}",
        "{applyOps: [{op: 'u', ns: 'admin.system.users', o2: {_id: 'admin.s3cr3tname'}, o: {$set: {roles: []}}}]}",
        "{count: 'system.users', query: {user: 's3cr3tname'}}",
        "{createUser: 's3cr3tname', pwd: 'hunter2', roles: []}",
    };
    for (const char* json : refused) {
        SCOPED_TRACE(json);
        const unittest::LogLevel verbose(5);
        const unittest::LogCapture logged;
        const BSONObj reply = run(json, "admin");
        // The code shows that the request was turned down by the authorization check; a parse
        // error, for instance, would leave the checks for secrets meaningless.
        EXPECT_EQ(13, reply.getField("code").numberInt()) << reply.toString();
        EXPECT_EQ("", secretsIn(reply.toString())) << reply.toString();
        const std::string log = joined(logged.lines());
        EXPECT_NE(std::string::npos, log.find("not authorized on admin to execute command")) << log;
        EXPECT_EQ("", secretsIn(log)) << log;
    }
}

// A request waiting for its lock is listed without its values.
TEST_F(CredentialRedactionTest, AWaitingRequestIsListedWithoutItsValues) {
    // listedCommand is the field expected directly under the listing's "query". For the wrapped
    // request that is the wrapper's own "query", not findAndModify.
    const struct {
        const char* request;
        const char* listedCommand;
    } cases[] = {
        {"{applyOps: [{op: 'u', ns: 'admin.system.users', o2: {_id: 'admin.s3cr3tname'}, o: {$set: {roles: []}}}]}",
         "applyOps"},
        {"{query: {findAndModify: 'system.users', query: {user: 's3cr3tname'}, update: {$set: {roles: []}}},"
         " $readPreference: {mode: 'primary'}}",
         "query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Taken before the waiter starts, so its request is bound to block. The optional lets the
        // lock be released in the middle of the loop body.
        std::optional<Lock::DBWrite> held(std::in_place, "admin.system.users");
        unittest::ClientThread waiter(
            [&c] {
                Message request;
                assembleQueryRequest("admin.$cmd", fromjson(c.request), 1, 0, nullptr, 0, request);
                DbResponse response;
                processRequest(request, response, HostAndPort());
            },
            "credentialcommand");
        BSONObj listed;
        // The waiter needs some time to reach the lock, hence the polling; listed keeps the last
        // answer for the checks after the loop.
        const bool waiting = unittest::waitUntil([&] {
            DBDirectClient client(DirectPrivilege::kSession);
            listed = unittest::waitingOperation(client.findOne("admin.$cmd.sys.inprog", Query(BSONObj())),
                                                "credentialcommand");
            return !listed.isEmpty();
        });
        // The lock goes before the ASSERTs, which leave the test on failure. Since waiter is
        // destroyed before held, its thread would otherwise still be blocked on the lock at that
        // point.
        held.reset();
        ASSERT_TRUE(waiting);
        ASSERT_TRUE(waiter.finishes());
        waiter.rethrow();
        // Field names must survive: an entry with its request removed altogether would pass the
        // search for secrets too.
        EXPECT_TRUE(listed.getObjectField("query").hasFieldNamed(c.listedCommand)) << listed.toString();
        EXPECT_EQ("", secretsIn(listed.toString())) << listed.toString();
    }
}

}  // namespace
}  // namespace telvo
