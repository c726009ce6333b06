// The request dispatcher with authorization on and the connection's real
// session: a connection logged in as a user without rights is refused every
// kind of request, and cannot reach or kill a cursor that a connection with
// rights opened. Each decision on a kill of a cursor and on the pseudo-
// commands reaches the catalog's audit hook with its outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/db/auth/auth_initializers_test_support.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/catalog/catalog_audit.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/instance.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace {

// The one collection that the tests fight over; getMore and openCursorWithRights are tied to it,
// and its name appears in the expected refusals.
constexpr const char* kGuardedNs = "test.guarded";

// Builds requests as wire messages and hands them to processRequest on the test's own connection.
// That connection is logged in as a user without roles; tests switch internal rights on and off
// with setGod, so one connection plays both parts.
class DispatcherAuthorizationTest : public unittest::CommandTest {
protected:
    static void SetUpTestSuite() {
        // Runs once, before the first test of the suite, while SetUp repeats for each test.
        unittest::runAuthorizationInitializers();
    }

    void SetUp() override {
        CommandTest::SetUp();
        ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
        AuthorizationManager& manager = authorization.manager();
        // The schema version document and the user document go into the authorization store first,
        // since the login at the end of SetUp has to find the user there.
        ASSERT_TRUE(manager.getExternalState()
                        ->insert(authz::versionNs, fromjson("{_id: 'authSchema', currentVersion: 3}"), BSONObj())
                        .isOK());
        // The empty roles array is what makes the user powerless: the login succeeds, but grants
        // nothing.
        ASSERT_TRUE(manager
                        .insertUserDocument(fromjson("{_id: 'test.norights', user: 'norights', db: 'test', "
                                                     "credentials: {'TELVODB-CR': 'x'}, roles: []}"),
                                            BSONObj())
                        .isOK());
        manager.setAuthEnabled(true);
        ASSERT_TRUE(cc().getAuthorizationSession()->addAndAuthorizeUser(UserName("norights", "test")).isOK());
    }

    void TearDown() override {
        // Some tests end with internal rights switched on; they are taken away here before the
        // base class tears down.
        cc().setGod(false);
        CommandTest::TearDown();
    }

    // Puts one request through the dispatcher. A request that produces no response, such as a
    // write, yields empty reply fields.
    static unittest::ReplyFields send(Message& request) {
        // Clears the error left by an earlier request, so that writeRefusal reads the outcome of
        // this one alone.
        lastError.getSafe()->reset(true);
        DbResponse response;
        processRequest(request, response, HostAndPort());
        return response.response ? unittest::replyFields(*response.response) : unittest::ReplyFields();
    }

    static unittest::ReplyFields query(const char* ns, const BSONObj& queryDoc, int ntoreturn = 0) {
        Message request;
        assembleQueryRequest(ns, queryDoc, ntoreturn, 0, nullptr, 0, request);
        return send(request);
    }
    static unittest::ReplyFields query(const char* ns, const char* queryJson, int ntoreturn = 0) {
        return query(ns, fromjson(queryJson), ntoreturn);
    }

    static unittest::ReplyFields getMore(long long cursorId) {
        Message request;
        assembleGetMoreRequest(kGuardedNs, 0, 0, cursorId, request);
        return send(request);
    }

    // The text of the refusal of a read: its error document's "$err".
    static std::string readRefusal(const unittest::ReplyFields& reply) {
        // A refused read sets the error flag and returns exactly one document. Any other reply
        // becomes "answered", which makes a failed comparison easy to read.
        if (!(reply.flags & ResultFlag_ErrSet) || reply.docs.size() != 1)
            return "answered";
        return reply.docs[0].getField("$err").str();
    }

    // The last error of a write as "code message".
    static std::string writeRefusal(Message& request) {
        // The reply is ignored because a write reports its outcome through the thread's last
        // error, which send has just reset.
        send(request);
        const LastError* le = lastError.getSafe();
        return std::to_string(le->code) + " " + le->msg;
    }

    // A cursor over kGuardedNs opened by a connection with internal rights.
    long long openCursorWithRights() {
        // Internal rights last only for the insert and the first batch; the caller gets the
        // connection back without them.
        cc().setGod(true);
        Message insert;
        assembleInsertRequest(kGuardedNs, {fromjson("{_id: 1}"), fromjson("{_id: 2}"), fromjson("{_id: 3}")}, 0,
                              insert);
        send(insert);
        // A batch of 2 out of 3 documents keeps the cursor open with one document still to come,
        // which the first test reads at its end.
        const unittest::ReplyFields first = query(kGuardedNs, "{}", 2);
        cc().setGod(false);
        EXPECT_EQ(2u, first.docs.size());
        EXPECT_NE(0, first.cursorId);
        return first.cursorId;
    }
};

TEST_F(DispatcherAuthorizationTest, AUserWithoutRightsIsRefusedEveryRequest) {
    // The cursor has to exist beforehand, or the getmore and the kill would have nothing to be
    // refused on.
    const long long cursorId = openCursorWithRights();

    EXPECT_EQ("not authorized for query on test.guarded", readRefusal(query(kGuardedNs, "{}")));
    EXPECT_EQ("not authorized for getmore on test.guarded", readRefusal(getMore(cursorId)));

    Message insert, update, remove;
    assembleInsertRequest(kGuardedNs, {fromjson("{_id: 9}")}, 0, insert);
    // The update matches every document and would add the field a, which the last query of this
    // test looks for.
    assembleUpdateRequest(kGuardedNs, fromjson("{}"), fromjson("{$set: {a: 1}}"), UpdateOption_Multi, update);
    assembleDeleteRequest(kGuardedNs, fromjson("{}"), 0, remove);
    EXPECT_EQ("13 not authorized for insert on test.guarded", writeRefusal(insert));
    EXPECT_EQ("13 not authorized for update on test.guarded", writeRefusal(update));
    EXPECT_EQ("13 not authorized to remove from test.guarded", writeRefusal(remove));

    Message kill;
    assembleKillCursorsRequest({cursorId}, kill);
    // A kill has no reply to check, so the refusal is proved further down by reading from the
    // cursor again.
    send(kill);

    const unittest::ReplyFields inprog = query("admin.$cmd.sys.inprog", "{}", 1);
    ASSERT_EQ(1u, inprog.docs.size());
    // This pseudo-command refuses with an ordinary document that holds "err", not with the error
    // flag and "$err" that readRefusal expects.
    EXPECT_EQ("{ err: \"unauthorized\" }", inprog.docs[0].toString());

    // Nothing was written, and the cursor outlived the refused kill.
    cc().setGod(true);
    const unittest::ReplyFields rest = getMore(cursorId);
    // Two of the three documents were in the first batch, so one is left. A cursor that had been
    // killed could not deliver it.
    EXPECT_EQ(1u, rest.docs.size());
    // Three documents mean that neither the insert of _id 9 nor the delete took effect; no match
    // for {a: 1} below means that the update did not either.
    EXPECT_EQ(3u, query(kGuardedNs, "{}").docs.size());
    EXPECT_EQ(0u, query(kGuardedNs, "{a: 1}").docs.size());
}

TEST_F(DispatcherAuthorizationTest, ConnectionStatusListsTheSessionsUsers) {
    // The user has no rights at all and still gets an answer, so this command is open to a session
    // without privileges.
    const unittest::ReplyFields reply = query("admin.$cmd", "{connectionStatus: 1}", 1);
    ASSERT_EQ(1u, reply.docs.size());
    EXPECT_EQ("{ authenticatedUsers: [ { user: \"norights\", db: \"test\" } ] }",
              reply.docs[0].getObjectField("authInfo").toString());
}

// A command document nests as deep as a message allows, and the dispatcher
// redacts it before the command is authorized: a user without rights gets
// answers, and the server lives (a failure shows as a crashed child).
TEST_F(DispatcherAuthorizationTest, DeeplyNestedCommandsAreAnswered) {
    // Recursion over such a document could exhaust the stack and take the whole test program down;
    // in a child process it ends as one failed test.
    unittest::expectInChild([&] {
        const std::string deep = bson_test::deeplyNested(100000);
        const auto withDeepField = [&](const char* name) {
            BSONObjBuilder command;
            // The command's name has to be the first field, so the deep value follows it.
            command.append(name, 1);
            command.append("x", BSONObj(deep.data()));
            return command.obj();
        };
        const unittest::ReplyFields ping = query("test.$cmd", withDeepField("ping"), 1);
        ASSERT_EQ(1u, ping.docs.size());
        // ping needs no privilege, so it shows that the nested document passes through the
        // dispatcher to a normal answer.
        EXPECT_EQ("{ ok: 1.0 }", ping.docs[0].toString());

        const unittest::ReplyFields refused = query("admin.$cmd", withDeepField("listDatabases"), 1);
        ASSERT_EQ(1u, refused.docs.size());
        EXPECT_EQ(0.0, refused.docs[0].getField("ok").numberDouble());
        // find returning 0 means that the message starts with this text. The remainder, with its
        // many nested levels, is not compared.
        EXPECT_EQ(0u, refused.docs[0].getField("errmsg").str().find(
                          "not authorized on admin to execute command { listDatabases: 1, x: { a: { a: "));
    });
}

// What the catalog's audit hook was told of authorization decisions, one
// line each.
struct AuthorizationAuditRecorder : CatalogAudit {
    void killCursorsAuthorization(StringData ns, long long cursorId, ErrorCode::Error result) override {
        (void)cursorId;
        // The cursor id is assigned while the test runs, so it stays out of the line and the
        // expected list can be fixed text.
        lines.push_back("killCursors " + ns.toString() + " " + std::to_string(result));
    }
    void inProgAuthorization(const BSONObj& request, ErrorCode::Error result) override {
        lines.push_back("inprog " + request.toString() + " " + std::to_string(result));
    }
    void killOpAuthorization(const BSONObj& request, ErrorCode::Error result) override {
        lines.push_back("killop " + request.toString() + " " + std::to_string(result));
    }
    void fsyncUnlockAuthorization(ErrorCode::Error result) override {
        lines.push_back("unlock " + std::to_string(result));
    }
    std::vector<std::string> lines;
};

TEST_F(DispatcherAuthorizationTest, EveryKillAndPseudoCommandDecisionIsAudited) {
    const long long cursorId = openCursorWithRights();
    // The recorder is installed after the cursor has been opened, so only the requests below can
    // add lines to it.
    const unittest::ScopedHook<CatalogAudit, AuthorizationAuditRecorder> audit;

    Message kill;
    assembleKillCursorsRequest({cursorId}, kill);
    // The first of three sends of the same message. It is refused, so the cursor is still there
    // for the second.
    send(kill);
    query("admin.$cmd.sys.inprog", "{}", 1);
    query("admin.$cmd.sys.killop", "{op: 12345}", 1);
    query("admin.$cmd.sys.unlock", "{}", 1);

    cc().setGod(true);
    // With rights the first kill succeeds and is recorded with 0. The repeat finds the cursor gone
    // and is recorded with 43, so a kill that hits nothing is reported too.
    send(kill);
    send(kill);
    query("admin.$cmd.sys.inprog", "{}", 1);

    const std::vector<std::string> expected = {
        "killCursors test.guarded 13",
        "inprog {} 13",
        "killop { op: 12345 } 13",
        "unlock 13",
        "killCursors test.guarded 0",
        "killCursors test.guarded 43",
        "inprog {} 0",
    };
    // Comparing whole vectors checks the order and the number of calls as well: one line for each
    // request, none missing and none doubled.
    EXPECT_EQ(expected, audit->lines);
}

}  // namespace
}  // namespace telvo
