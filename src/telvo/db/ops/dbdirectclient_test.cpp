#include "telvo/db/ops/dbdirectclient.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/db/runner/database_without_commands_test_fixture.h"
#include "telvo/db/runner/new_find.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

constexpr const char* kDirectNs = "test.direct";

// A command path that notes, for each command, whether the thread ran it
// with internal privilege and which current operation it ran in; a
// command named "throw" leaves with an exception that is no assertion.
struct RecordingCommandPath : QueryCommandPath {
    bool runCommandQuery(const std::string& ns, const BSONObj& jsobj, CurOp& curop, BufBuilder& b,
                         BSONObjBuilder& anObjBuilder, bool fromRepl, int queryOptions) override {
        privileged.push_back(currentClient()->isGod());
        operations.push_back(&curop);
        if (jsobj.firstElement().fieldNameSlice() == "throw")
            throw std::runtime_error("command failed");
        if (jsobj.firstElement().fieldNameSlice() == "availablequeryoptions") {
            anObjBuilder.append("options", 127);
            anObjBuilder.append("ok", 1);
            BSONObj reply = anObjBuilder.done();
            b.appendBuf(reply.bytes(), reply.objsize());
            return true;
        }
        return QueryCommandPath::runCommandQuery(ns, jsobj, curop, b, anObjBuilder, fromRepl, queryOptions);
    }
    std::vector<bool> privileged;
    std::vector<CurOp*> operations;
};

class DirectClientTest : public unittest::DatabaseWithoutCommandsTest {
protected:
    void SetUp() override {
        DatabaseWithoutCommandsTest::SetUp();
        ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
    }

    // The cursor's reply flags for one get-more of cursorId.
    static int getMoreFlags(DBDirectClient& client, long long cursorId) {
        Message request;
        assembleGetMoreRequest(kDirectNs, 0, 0, cursorId, request);
        Message reply;
        client.call(request, reply);
        return QueryResult(reply.singleData()).resultFlags();
    }

    // A cursor of kNs left open after its first batch of two.
    static long long openCursor(DBDirectClient& client) {
        client.insert(kDirectNs, std::vector<BSONObj>{fromjson("{_id: 1}"), fromjson("{_id: 2}"), fromjson("{_id: 3}")});
        Message request;
        assembleQueryRequest(kDirectNs, BSONObj(), 2, 0, nullptr, 0, request);
        Message reply;
        client.call(request, reply);
        return QueryResult(reply.singleData()).cursorId();
    }
};

TEST_F(DirectClientTest, AnInternalClientSetsThePrivilegeFlagForEachRequestOnly) {
    const unittest::ScopedHook<QueryCommandPath, RecordingCommandPath> path;
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(true);
    const struct {
        DirectPrivilege privilege;
        bool flagInside;
    } cases[] = {{DirectPrivilege::kInternal, true}, {DirectPrivilege::kSession, false}};
    for (const auto& c : cases) {
        for (const bool before : {false, true}) {
            SCOPED_TRACE(std::string(c.flagInside ? "internal" : "session") + (before ? ", flag set" : ""));
            path->privileged.clear();
            currentClient()->setGod(before);
            DBDirectClient client(c.privilege);
            BSONObj info;
            client.runCommand("test", fromjson("{ping: 1}"), info);
            EXPECT_EQ(before, currentClient()->isGod());
            EXPECT_THROW(client.runCommand("test", fromjson("{throw: 1}"), info), std::runtime_error);
            EXPECT_EQ(before, currentClient()->isGod());
            EXPECT_EQ((std::vector<bool>{c.flagInside || before, c.flagInside || before}), path->privileged);
        }
    }
    currentClient()->setGod(false);
}

TEST_F(DirectClientTest, ASessionClientKillsOnlyCursorsTheSessionMayKill) {
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(false);
    DBDirectClient internal(DirectPrivilege::kInternal);
    DBDirectClient session(DirectPrivilege::kSession);
    const long long first = openCursor(internal);
    ASSERT_NE(0, first);
    session.killCursor(first);
    EXPECT_EQ(0, getMoreFlags(internal, first) & ResultFlag_CursorNotFound);

    const long long second = openCursor(internal);
    ASSERT_NE(0, second);
    internal.killCursor(second);
    EXPECT_NE(0, getMoreFlags(internal, second) & ResultFlag_CursorNotFound);
}

TEST_F(DirectClientTest, CountRunsDirectlyWithANegativeSkipTakenAsZero) {
    DBDirectClient client(DirectPrivilege::kInternal);
    for (int i = 0; i < 5; ++i) {
        BSONObjBuilder doc;
        doc.append("_id", i);
        doc.append("a", i % 2);
        client.insert(kDirectNs, doc.obj());
    }
    const unittest::LogCapture logged;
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
    EXPECT_EQ(1, logged.count("setting negative skip value: -5 to zero in query: { a: 0 }"));
}

TEST_F(DirectClientTest, ItAnswersAsAnAlwaysConnectedLocalServerWithoutExhaust) {
    const unittest::ScopedHook<QueryCommandPath, RecordingCommandPath> path;
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(true);
    const std::unique_ptr<DBClientBase> client = createDirectClient();
    ASSERT_EQ(DirectPrivilege::kSession, dynamic_cast<DBDirectClient&>(*client).privilege());
    EXPECT_EQ("localhost", client->getServerAddress());
    EXPECT_EQ("DBDirectClient", client->toString());
    EXPECT_FALSE(client->isFailed());
    EXPECT_TRUE(client->isStillConnected());
    EXPECT_EQ(ConnectionString::MASTER, client->type());
    EXPECT_EQ(0.0, client->getSoTimeout());
    EXPECT_TRUE(client->lazySupported());
    EXPECT_EQ(127 & ~64, client->lookupAvailableQueryOptions());
}

TEST_F(DirectClientTest, ARequestInsideARunningOperationGetsItsOwnCurrentOperation) {
    const unittest::ScopedHook<QueryCommandPath, RecordingCommandPath> path;
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(true);
    Client& client = *currentClient();
    CurOp* outer = client.curop();
    outer->reset();
    ASSERT_TRUE(outer->active());
    DBDirectClient direct(DirectPrivilege::kInternal);
    BSONObj info;
    direct.runCommand("test", fromjson("{ping: 1}"), info);
    ASSERT_EQ(1u, path->operations.size());
    EXPECT_NE(outer, path->operations[0]);
    EXPECT_EQ(outer, client.curop());
    outer->done();
}

TEST_F(DirectClientTest, WritesRecordTheirOutcomeInTheThreadsLastError) {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert(kDirectNs, fromjson("{_id: 1}"));
    client.insert(kDirectNs, fromjson("{_id: 1}"));
    EXPECT_EQ(11000, unittest::lastErrorDocument().getField("code").numberInt());
    client.update(kDirectNs, Query(fromjson("{_id: 1}")), fromjson("{$set: {a: 1}}"));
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
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(2u, client.count(kDirectNs));
}

TEST_F(DirectClientTest, ASessionClientHasOnlyTheSessionsRightsAndAnInternalOneAll) {
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(false);
    const struct {
        DirectPrivilege privilege;
        int id;
        bool granted;
    } cases[] = {{DirectPrivilege::kInternal, 1, true}, {DirectPrivilege::kSession, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.granted ? "internal" : "session");
        DBDirectClient client(c.privilege);
        BSONObjBuilder doc;
        doc.append("_id", c.id);
        client.insert(kDirectNs, doc.obj());
        EXPECT_EQ(c.granted, unittest::lastErrorDocument().getField("code").numberInt() == 0)
            << unittest::lastErrorDocument().toString();
        Message request;
        assembleQueryRequest(kDirectNs, BSONObj(), 0, 0, nullptr, 0, request);
        Message reply;
        client.call(request, reply);
        const unittest::ReplyFields answer = unittest::replyFields(reply);
        EXPECT_EQ(c.granted, (answer.flags & ResultFlag_ErrSet) == 0);
        ASSERT_EQ(1u, answer.docs.size());
        EXPECT_EQ(c.granted, answer.docs[0].getField("$err").eoo()) << answer.docs[0].toString();
    }
    EXPECT_FALSE(currentClient()->isGod());
}

TEST_F(DirectClientTest, ProfilingAtLevelTwoStoresTheOperationsWithoutPasswords) {
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> rights(true);
    DBDirectClient client(DirectPrivilege::kSession);
    client.insert(kDirectNs, fromjson("{_id: 1}"));
    {
        Lock::DBWrite lk(kDirectNs);
        Client::Context ctx(kDirectNs);
        std::string errmsg;
        ASSERT_TRUE(ctx.db()->setProfilingLevel(2, errmsg)) << errmsg;
    }
    EXPECT_FALSE(client.findOne(kDirectNs, Query(fromjson("{_id: 1}"))).isEmpty());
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
    EXPECT_NE(std::string::npos, all.find("ns: \"test.direct\"")) << all;
    EXPECT_NE(std::string::npos, all.find("ns: \"test.system.users\"")) << all;
    EXPECT_EQ(std::string::npos, all.find("hunter2")) << all;
}

}  // namespace
}  // namespace telvo
