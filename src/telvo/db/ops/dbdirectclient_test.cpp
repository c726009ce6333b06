/*
 * Sends whole requests through DBDirectClient on the test thread and checks what they leave
 * behind: the thread's privilege flag, its current operation, its last-error record, open cursors,
 * log lines and profile entries. Scoped hooks replace the command path and the authorization, so a
 * test can look inside a running command or decide what the session may do. Outcomes of writes are
 * read from the last-error record afterwards, because a write has no reply.
 */
#include "telvo/db/ops/dbdirectclient.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/instance.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/runner/new_find.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

constexpr const char* kDirectNs = "test.direct";

// A command path that notes, for each command, whether the thread ran it
// with internal privilege and which current operation it ran in; a
// command named "throw" leaves with an exception that is no assertion.
struct RecordingCommandPath : CommandPath {
    bool runCommandQuery(const char* ns, BSONObj& request, BufBuilder& out, BSONObjBuilder& result, bool fromRepl,
                         int queryOptions) override {
        // Both notes are taken before the command is looked at, so a command that throws is
        // recorded too.
        privileged.push_back(currentClient()->isGod());
        operations.push_back(currentClient()->curop());
        if (request.firstElement().fieldNameSlice() == "throw")
            throw std::runtime_error("command failed");
        // Gives the client a known set of options to mask: 127 has the seven lowest bits set, the
        // exhaust bit 64 among them.
        if (request.firstElement().fieldNameSlice() == "availablequeryoptions") {
            result.append("options", 127);
            result.append("ok", 1);
            finishCommandDocument(out, result);
            return true;
        }
        return CommandPath::runCommandQuery(ns, request, out, result, fromRepl, queryOptions);
    }
    std::vector<bool> privileged;
    std::vector<CurOp*> operations;
};

// Gives each test a database, a command path without commands and the update modifiers. Its
// helpers open a cursor with one document still unread and probe whether a cursor is alive.
class DirectClientTest : public unittest::DatabaseTest {
protected:
    // The dispatcher's own command path, which knows no command: these tests
    // do not depend on the commands a higher area registers.
    const unittest::ScopedHook<CommandPath, CommandPath> _noCommands;

    void SetUp() override {
        DatabaseTest::SetUp();
        // The update with $set in the last-error test needs the modifier table.
        ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
    }

    // The cursor's reply flags for one get-more of cursorId.
    static int getMoreFlags(DBDirectClient& client, long long cursorId) {
        Message request;
        assembleGetMoreRequest(kDirectNs, 0, 0, cursorId, request);
        Message reply;
        client.call(request, reply);
        // The client joins a reply held in parts into one buffer, so singleData() can be read as a
        // query result here.
        return QueryResult(reply.singleData()).resultFlags();
    }

    // A cursor of kNs left open after its first batch of two.
    static long long openCursor(DBDirectClient& client) {
        // Three documents against a batch of two leave one unread, which keeps the cursor open and
        // its id different from 0.
        client.insert(kDirectNs, std::vector<BSONObj>{fromjson("{_id: 1}"), fromjson("{_id: 2}"), fromjson("{_id: 3}")});
        Message request;
        assembleQueryRequest(kDirectNs, BSONObj(), 2, 0, nullptr, 0, request);
        Message reply;
        client.call(request, reply);
        return QueryResult(reply.singleData()).cursorId();
    }
};

TEST_F(DirectClientTest, AnInternalClientSetsThePrivilegeFlagForEachRequestOnly) {
    const unittest::ScopedHook<CommandPath, RecordingCommandPath> path;
    // Rights are granted so that the session client's commands reach the recording path as well.
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(true);
    const struct {
        DirectPrivilege privilege;
        bool flagInside;
    } cases[] = {{DirectPrivilege::kInternal, true}, {DirectPrivilege::kSession, false}};
    for (const auto& c : cases) {
        // Starting with the flag both off and on tells restoring the earlier value apart from
        // simply clearing it.
        for (const bool before : {false, true}) {
            SCOPED_TRACE(std::string(c.flagInside ? "internal" : "session") + (before ? ", flag set" : ""));
            path->privileged.clear();
            currentClient()->setGod(before);
            DBDirectClient client(c.privilege);
            BSONObj info;
            // The base path does not know ping, but the command is recorded before that matters;
            // its result is not checked.
            client.runCommand("test", fromjson("{ping: 1}"), info);
            EXPECT_EQ(before, currentClient()->isGod());
            // The exception leaves through the client, so the equal flag afterwards shows that
            // unwinding restores it too.
            EXPECT_THROW(client.runCommand("test", fromjson("{throw: 1}"), info), std::runtime_error);
            EXPECT_EQ(before, currentClient()->isGod());
            // One entry per command, ping and throw. A session client with the flag off records
            // {false, false}; with the flag already on it records {true, true}, because it leaves
            // the flag as it finds it.
            EXPECT_EQ((std::vector<bool>{c.flagInside || before, c.flagInside || before}), path->privileged);
        }
    }
    // Switches off the flag that the last round left set, so it does not carry over into later
    // code on this thread.
    currentClient()->setGod(false);
}

TEST_F(DirectClientTest, ASessionClientKillsOnlyCursorsTheSessionMayKill) {
    // The session is refused everything, so whatever succeeds below does so through the internal
    // client's flag.
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(false);
    DBDirectClient internal(DirectPrivilege::kInternal);
    DBDirectClient session(DirectPrivilege::kSession);
    const long long first = openCursor(internal);
    ASSERT_NE(0, first);
    // The refused kill raises no error; only the get-more below, sent with internal rights, shows
    // that the cursor survived.
    session.killCursor(first);
    EXPECT_EQ(0, getMoreFlags(internal, first) & ResultFlag_CursorNotFound);

    // The get-more has read on in the first cursor, so the internal kill is tried on a fresh one.
    // This insert repeats _ids that exist, which leaves the same three documents and again one
    // unread after the first batch.
    const long long second = openCursor(internal);
    ASSERT_NE(0, second);
    internal.killCursor(second);
    EXPECT_NE(0, getMoreFlags(internal, second) & ResultFlag_CursorNotFound);
}

TEST_F(DirectClientTest, CountRunsDirectlyWithANegativeSkipTakenAsZero) {
    DBDirectClient client(DirectPrivilege::kInternal);
    // The _ids 0 to 4 give a: 0 to three documents (0, 2, 4) and a: 1 to two (1, 3).
    for (int i = 0; i < 5; ++i) {
        BSONObjBuilder doc;
        doc.append("_id", i);
        doc.append("a", i % 2);
        client.insert(kDirectNs, doc.obj());
    }
    const unittest::LogCapture logged;
    // The limit of 2 caps five matches at 2, and a skip of 4 leaves 1 of 5. The skip of -5 counts
    // as 0, so all three documents with a: 0 remain, and the missing collection counts 0.
    const struct {
        const char* ns;
        const char* query;
        int limit;
        int skip;
        unsigned long long count;
    } cases[] = {
        {kDirectNs, "{}", 0, 0, 5},  {kDirectNs, "{a: 1}", 0, 0, 2},  {kDirectNs, "{}", 2, 0, 2},
        {kDirectNs, "{}", 0, 4, 1},  {kDirectNs, "{a: 0}", 0, -5, 3}, {"test.missing", "{}", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ns) + " " + c.query);
        EXPECT_EQ(c.count, client.count(c.ns, fromjson(c.query), 0, c.limit, c.skip));
    }
    // Just one case has a negative skip, so the zero and positive skips must not have logged this
    // warning.
    EXPECT_EQ(1, logged.count("setting negative skip value: -5 to zero in query: { a: 0 }"));
}

TEST_F(DirectClientTest, ItAnswersAsAnAlwaysConnectedLocalServerWithoutExhaust) {
    // Needed for the option lookup at the end, which asks the server through a command that this
    // path answers with 127.
    const unittest::ScopedHook<CommandPath, RecordingCommandPath> path;
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(true);
    const std::unique_ptr<DBClientBase> client = createDirectClient();
    // The factory returns the base type; the cast to a reference throws if the object is not a
    // direct client.
    ASSERT_EQ(DirectPrivilege::kSession, dynamic_cast<DBDirectClient&>(*client).privilege());
    EXPECT_EQ("localhost", client->getServerAddress());
    EXPECT_EQ("DBDirectClient", client->toString());
    EXPECT_FALSE(client->isFailed());
    EXPECT_TRUE(client->isStillConnected());
    EXPECT_EQ(ConnectionString::MASTER, client->type());
    EXPECT_EQ(0.0, client->getSoTimeout());
    EXPECT_TRUE(client->lazySupported());
    // 127 without the bit 64 is 63.
    EXPECT_EQ(127 & ~64, client->lookupAvailableQueryOptions());
}

TEST_F(DirectClientTest, ARequestInsideARunningOperationGetsItsOwnCurrentOperation) {
    const unittest::ScopedHook<CommandPath, RecordingCommandPath> path;
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(true);
    Client& client = *currentClient();
    CurOp* outer = client.curop();
    // Makes the thread's current operation a running one, as the next line confirms, so that the
    // request below is truly nested.
    outer->reset();
    ASSERT_TRUE(outer->active());
    DBDirectClient direct(DirectPrivilege::kInternal);
    BSONObj info;
    direct.runCommand("test", fromjson("{ping: 1}"), info);
    ASSERT_EQ(1u, path->operations.size());
    // The command must have run in an operation of its own, and the thread must be back on the
    // outer one once the request is over. Otherwise a nested request would overwrite the state of
    // the operation that made it.
    EXPECT_NE(outer, path->operations[0]);
    EXPECT_EQ(outer, client.curop());
    outer->done();
}

TEST_F(DirectClientTest, WritesRecordTheirOutcomeInTheThreadsLastError) {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert(kDirectNs, fromjson("{_id: 1}"));
    // The duplicate _id raises nothing at this call; the duplicate key code 11000 shows up only in
    // the last-error record.
    client.insert(kDirectNs, fromjson("{_id: 1}"));
    EXPECT_EQ(11000, unittest::lastErrorDocument().getField("code").numberInt());
    client.update(kDirectNs, Query(fromjson("{_id: 1}")), fromjson("{$set: {a: 1}}"));
    // Read right after the update, before another request starts the record anew.
    const BSONObj updated = unittest::lastErrorDocument();
    EXPECT_EQ(1, updated.getField("n").numberInt()) << updated.toString();
    EXPECT_TRUE(updated.getField("updatedExisting").trueValue());

    // A write has no reply: call applies it, then fails.
    const unittest::LogCapture logged;
    Message insert;
    assembleInsertRequest(kDirectNs, {fromjson("{_id: 2}")}, 0, insert);
    Message reply;
    EXPECT_THROW(client.call(insert, reply), AssertionException);
    EXPECT_EQ(1, logged.count("Assertion failure dbResponse.response"));
    // The check for a reply comes before the move, so the caller's message was not touched.
    EXPECT_TRUE(reply.empty());
    // These are _id 1 and _id 2: the duplicate insert added nothing, while the insert whose call
    // threw was kept.
    EXPECT_EQ(2u, client.count(kDirectNs));
}

TEST_F(DirectClientTest, ASessionClientHasOnlyTheSessionsRightsAndAnInternalOneAll) {
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(false);
    const struct {
        DirectPrivilege privilege;
        // Each client inserts an _id of its own, so a failed insert cannot be a duplicate key and
        // must come from the missing rights.
        int id;
        bool granted;
    } cases[] = {{DirectPrivilege::kInternal, 1, true}, {DirectPrivilege::kSession, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.granted ? "internal" : "session");
        DBDirectClient client(c.privilege);
        BSONObjBuilder doc;
        doc.append("_id", c.id);
        client.insert(kDirectNs, doc.obj());
        // Without an error the code reads as 0, so granted and "no code" have to agree.
        EXPECT_EQ(c.granted, unittest::lastErrorDocument().getField("code").numberInt() == 0)
            << unittest::lastErrorDocument().toString();
        Message request;
        assembleQueryRequest(kDirectNs, BSONObj(), 0, 0, nullptr, 0, request);
        Message reply;
        client.call(request, reply);
        const unittest::ReplyFields answer = unittest::replyFields(reply);
        // A refused query is answered, not thrown: the reply carries the error flag and a single
        // document with $err. The internal client also gets exactly one document, the one it has
        // just inserted, so the size check below holds in both cases.
        EXPECT_EQ(c.granted, (answer.flags & ResultFlag_ErrSet) == 0);
        ASSERT_EQ(1u, answer.docs.size());
        EXPECT_EQ(c.granted, answer.docs[0].getField("$err").eoo()) << answer.docs[0].toString();
    }
    // The internal client has run requests by now and must have left the flag off.
    EXPECT_FALSE(currentClient()->isGod());
}

TEST_F(DirectClientTest, ProfilingAtLevelTwoStoresTheOperationsWithoutPasswords) {
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(true);
    DBDirectClient client(DirectPrivilege::kSession);
    client.insert(kDirectNs, fromjson("{_id: 1}"));
    {
        // The block releases the write lock and the context before the client's next request,
        // whose handler takes locks of its own.
        Lock::DBWrite lk(kDirectNs);
        Client::Context ctx(kDirectNs);
        std::string errmsg;
        ASSERT_TRUE(ctx.db()->setProfilingLevel(2, errmsg)) << errmsg;
    }
    EXPECT_FALSE(client.findOne(kDirectNs, Query(fromjson("{_id: 1}"))).isEmpty());
    // Matches nothing, but its query text holds the password that a profile entry could repeat.
    EXPECT_TRUE(client.findOne("test.system.users", Query(fromjson("{user: 'u', pwd: 'hunter2'}"))).isEmpty());
    // Unknown here, the command enters no database: its request may be
    // profiled by nothing, and its password must not show either.
    BSONObj info;
    EXPECT_FALSE(client.runCommand("test", fromjson("{createUser: 'u', pwd: 'hunter2'}"), info));

    std::vector<std::string> entries;
    const std::unique_ptr<DBClientCursor> cursor = client.query("test.system.profile", Query(BSONObj()));
    while (cursor->more())
        entries.push_back(cursor->next().toString());
    std::string all;
    for (const std::string& entry : entries)
        all += entry + "\n";
    // Finding both namespaces shows that the queries were really profiled; without that, the
    // missing password would prove nothing about how entries are written.
    EXPECT_NE(std::string::npos, all.find("ns: \"test.direct\"")) << all;
    EXPECT_NE(std::string::npos, all.find("ns: \"test.system.users\"")) << all;
    EXPECT_EQ(std::string::npos, all.find("hunter2")) << all;
}

// The first document a query answers, its error document included.
BSONObj firstAnswer(DBClientBase& client, const Query& query, const BSONObj* fields = nullptr) {
    // Asks for one document, and an error document arrives through the same cursor as a normal
    // one.
    const std::unique_ptr<DBClientCursor> cursor = client.query(kDirectNs, query, 1, 0, fields);
    // The document is copied because the cursor ends with this function. No cursor or no document
    // gives an empty object, in which the fields the callers compare are missing.
    return cursor && cursor->more() ? cursor->next().getOwned() : BSONObj();
}

// Queries over a document that nests arrays 100000 levels deep: the
// matcher's path walk finds the value at the bottom and the projection keeps
// the nesting, and a projection or sort whose path has more parts than the
// reader of queries takes is refused; the server lives through all of them
// (a failure shows as a crashed child).
TEST_F(DirectClientTest, QueriesOverDeeplyNestedArraysAreAnswered) {
    unittest::expectInChild([&] {
        const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(true);
        DBDirectClient client(DirectPrivilege::kSession);
        // Each of the 50000 steps adds an array and a document, which makes the 100000 levels.
        const int depth = 50000;
        // {_id: 1, a: [{a: [ ... [{a: 5}] ... ]}]}: an array and a document
        // per level.
        BSONObjBuilder document;
        document.append("_id", 1);
        document.appendElements(bson_test::withNestedArraysOfDocuments("a", depth, bson_test::elementBytes(fromjson("{a: 5}"))));
        const BSONObj stored = document.obj();
        client.insert(kDirectNs, stored);

        BSONObjBuilder atTheBottom;
        // The path names only fields, not array positions: one a for each of the 50000 arrays and
        // one more for the innermost {a: 5}, so 50001 parts.
        atTheBottom.append(bson_test::repeatedPath("a", depth + 1), 5);
        EXPECT_EQ(1, firstAnswer(client, Query(atTheBottom.obj())).getField("_id").numberInt());

        // Each nested document holds nothing but a, and _id is included by default, so this
        // projection drops nothing. The equal size shows that no level was cut off.
        const BSONObj wholeDocument = fromjson("{'a.a': 1}");
        EXPECT_EQ(stored.objsize(), firstAnswer(client, Query(BSONObj()), &wholeDocument).objsize());

        BSONObjBuilder deepProjection;
        // The 100000 parts are far above the limit of 200 named in the error. The refusal arrives
        // as an ordinary first answer with $err, so the server was still able to reply.
        deepProjection.append(bson_test::repeatedPath("a", 100000), 1);
        const BSONObj projection = deepProjection.obj();
        EXPECT_EQ("Can't canonicalize query: BadValue projection field paths have at most 200 parts",
                  firstAnswer(client, Query(BSONObj()), &projection).getField("$err").str());

        BSONObjBuilder deepSort;
        // The sort takes a different way into the query than the projection and is refused with a
        // message of its own.
        deepSort.append(bson_test::repeatedPath("a", 100000), 1);
        EXPECT_EQ("Can't canonicalize query: BadValue sort field paths have at most 200 parts",
                  firstAnswer(client, Query(BSONObj()).sort(deepSort.obj())).getField("$err").str());
    });
}

}  // namespace
}  // namespace telvo
