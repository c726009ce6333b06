#include "telvo/db/ops/instance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/hook_slot_test_support.h"
#include "telvo/db/catalog/replication_observer.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

constexpr const char* kNs = "test.dispatch";

struct Reply {
    int flags = 0;
    long long cursorId = 0;
    std::vector<BSONObj> docs;
};

Reply readReply(const DbResponse& response) {
    Reply reply;
    EXPECT_NE(response.response, nullptr);
    if (!response.response)
        return reply;
    QueryResult result(response.response->singleData());
    reply.flags = result.resultFlags();
    reply.cursorId = result.cursorId();
    const char* at = result.data();
    for (int i = 0; i < result.nReturned(); ++i) {
        const BSONObj doc(at);
        reply.docs.push_back(doc.getOwned());
        at += doc.objsize();
    }
    return reply;
}

// Grants every action, so that the client may kill its cursors.
struct AllRights : CatalogAuthorization {
    bool isAuthorizedForActionsOnNamespace(StringData, StringData) override {
        return true;
    }
};

class DispatcherTest : public unittest::DatabaseTest {
protected:
    const unittest::ScopedHook<CatalogAuthorization, AllRights> _rights;

    // The modifier table is a start-up initializer's, which tests do not run.
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
    }

    // Sends request through the dispatcher; answers whether it replied.
    bool send(Message& request, DbResponse& response) {
        processRequest(request, response, HostAndPort());
        return response.response != nullptr;
    }

    void insert(const std::vector<BSONObj>& docs, int options = 0) {
        Message request;
        assembleInsertRequest(kNs, docs, options, request);
        DbResponse response;
        EXPECT_FALSE(send(request, response));
    }

    Reply query(const std::string& queryJson, int ntoreturn = 0) {
        Message request;
        assembleQueryRequest(kNs, fromjson(queryJson), ntoreturn, 0, nullptr, 0, request);
        DbResponse response;
        send(request, response);
        return readReply(response);
    }

    Reply getMore(long long cursorId) {
        Message request;
        assembleGetMoreRequest(kNs, 0, 0, cursorId, request);
        DbResponse response;
        send(request, response);
        return readReply(response);
    }

    // A frame of the given operation and raw body.
    static void rawRequest(int op, const std::string& body, Message& out) {
        out.setData(op, body.data(), body.size());
    }
};

TEST_F(DispatcherTest, WritesQueriesGetMoresAndKillCursorsEndToEnd) {
    const long long insertsBefore = globalOpCounters.insert();
    insert({fromjson("{_id: 1, a: 1}"), fromjson("{_id: 2, a: 1}"), fromjson("{_id: 3, a: 2}")});
    insert({fromjson("{_id: 4, a: 2}")});
    EXPECT_EQ(insertsBefore + 4, globalOpCounters.insert());

    const Reply first = query("{}", 2);
    ASSERT_EQ(2u, first.docs.size());
    ASSERT_NE(0, first.cursorId);
    const Reply rest = getMore(first.cursorId);
    EXPECT_EQ(2u, rest.docs.size());

    const Reply again = query("{}", 2);
    ASSERT_NE(0, again.cursorId);
    Message kill;
    assembleKillCursorsRequest({again.cursorId}, kill);
    DbResponse killResponse;
    EXPECT_FALSE(send(kill, killResponse));
    EXPECT_NE(0, getMore(again.cursorId).flags & ResultFlag_CursorNotFound);

    Message update;
    assembleUpdateRequest(kNs, fromjson("{a: 1}"), fromjson("{$set: {b: 1}}"), 2, update);
    DbResponse updateResponse;
    EXPECT_FALSE(send(update, updateResponse));
    EXPECT_EQ(2, lastError.getSafe()->nObjects) << lastError.getSafe()->code << " " << lastError.getSafe()->msg;
    EXPECT_EQ(2u, query("{b: 1}").docs.size());

    Message remove;
    assembleDeleteRequest(kNs, fromjson("{a: 2}"), 1, remove);
    DbResponse removeResponse;
    EXPECT_FALSE(send(remove, removeResponse));
    EXPECT_EQ(1, lastError.getSafe()->nObjects);
    EXPECT_EQ(3u, query("{}").docs.size());
}

TEST_F(DispatcherTest, MalformedRequestsAreRefusedAndTheDispatcherGoesOn) {
    insert({fromjson("{_id: 1}"), fromjson("{_id: 2}"), fromjson("{_id: 3}")});
    const Reply open = query("{}", 2);
    ASSERT_EQ(2u, open.docs.size());
    ASSERT_NE(0, open.cursorId);

    std::string killTwoWithOneId(12, '\0');
    killTwoWithOneId[4] = 2;  // n = 2, but one id follows
    std::memcpy(&killTwoWithOneId[8], &open.cursorId, 4);
    std::string hugeCount(8, '\0');
    hugeCount[7] = 0x20;  // n = 2^29: 24 + 8n is 24 in 32-bit arithmetic
    const std::string noNsTerminator = std::string(4, '\0') + "test.x";
    struct Case {
        const char* name;
        int op;
        std::string body;
        bool replies;
        int code;
    } cases[] = {
        {"short kill-cursors", dbKillCursors, std::string(2, '\0'), false, 18633},
        {"kill-cursors length not 24 + 8n", dbKillCursors, killTwoWithOneId, false, 13658},
        {"kill-cursors count overflowing 32 bits", dbKillCursors, hugeCount, false, 13658},
        {"kill-cursors of no cursor", dbKillCursors, std::string(8, '\0'), false, 13659},
        {"insert without a namespace terminator", dbInsert, noNsTerminator, false, 16257},
        {"insert on an invalid namespace", dbInsert, std::string(4, '\0') + "nodot" + std::string(1, '\0'), false,
         16257},
        {"short query", dbQuery, std::string(3, '\0'), true, 18633},
        {"query without a namespace terminator", dbQuery, noNsTerminator, true, 18634},
        {"get-more without a namespace terminator", dbGetMore, noNsTerminator, true, 18634},
        {"get-more without its cursor id", dbGetMore, std::string(4, '\0') + kNs + std::string(5, '\0'), true,
         18633},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message request;
        rawRequest(c.op, c.body, request);
        DbResponse response;
        lastError.getSafe()->reset(true);
        EXPECT_EQ(c.replies, send(request, response));
        if (c.replies) {
            const Reply reply = readReply(response);
            EXPECT_NE(0, reply.flags & ResultFlag_ErrSet);
            ASSERT_EQ(1u, reply.docs.size());
            EXPECT_EQ(c.code, reply.docs[0].getField("code").numberInt());
        } else {
            EXPECT_EQ(c.code, lastError.getSafe()->code) << lastError.getSafe()->msg;
        }
    }

    // The cursor named by the malformed kill-cursors request is alive.
    EXPECT_EQ(1u, getMore(open.cursorId).docs.size());
    insert({fromjson("{_id: 3}")});
    EXPECT_EQ(3u, query("{}").docs.size());
}

TEST_F(DispatcherTest, ACommandWithoutACommandPathIsAnsweredWithAnError) {
    Message request;
    assembleQueryRequest("test.$cmd", fromjson("{ping: 1}"), 1, 0, nullptr, 0, request);
    DbResponse response;
    ASSERT_TRUE(send(request, response));
    const Reply reply = readReply(response);
    ASSERT_EQ(1u, reply.docs.size());
    EXPECT_EQ("no such cmd: ping", reply.docs[0].getField("errmsg").str());
    EXPECT_EQ(59, reply.docs[0].getField("code").numberInt());
}

TEST_F(DispatcherTest, AFailedQueryLogsItsCredentialDocumentRedacted) {
    const unittest::LogCapture logged;
    Message request;
    assembleQueryRequest("admin.system.users", fromjson("{pwd: 'hunter2', a: {$bogus: 1}}"), 0, 0, nullptr, 0,
                         request);
    DbResponse response;
    ASSERT_TRUE(send(request, response));
    EXPECT_NE(0, readReply(response).flags & ResultFlag_ErrSet);
    EXPECT_EQ(1, logged.count("assertion 17287"));
    EXPECT_EQ(0, logged.count("hunter2"));
}

// A secondary: writes only to "local", and every reported write noted.
struct Secondary : ReplicationObserver {
    bool isMasterForDatabase(StringData) override {
        return false;
    }
    void logOp(const char* op, const char* ns, const BSONObj&, const BSONObj*, bool*, bool,
               const BSONObj*) override {
        logged.push_back(std::string(op) + " " + ns);
    }
    std::vector<std::string> logged;
};

TEST_F(DispatcherTest, ANodeThatIsNotMasterRefusesWritesOutsideLocal) {
    const unittest::ScopedHook<ReplicationObserver, Secondary> secondary;
    const struct {
        const char* ns;
        int code;
    } cases[] = {{"test.c", 10058}, {"local.c", 0}, {"localx.c", 10058}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        Message request;
        assembleInsertRequest(c.ns, {fromjson("{_id: 1}")}, 0, request);
        lastError.getSafe()->reset(true);
        DbResponse response;
        EXPECT_FALSE(send(request, response));
        EXPECT_EQ(c.code, lastError.getSafe()->code) << lastError.getSafe()->msg;
    }
    EXPECT_EQ(std::vector<std::string>{"i local.c"}, secondary->logged);

    Message update;
    assembleUpdateRequest("test.c", fromjson("{}"), fromjson("{$set: {a: 1}}"), 0, update);
    lastError.getSafe()->reset(true);
    DbResponse updateResponse;
    send(update, updateResponse);
    EXPECT_EQ(17010, lastError.getSafe()->code);

    Message remove;
    assembleDeleteRequest("test.c", fromjson("{}"), 0, remove);
    lastError.getSafe()->reset(true);
    DbResponse removeResponse;
    send(remove, removeResponse);
    EXPECT_EQ(10056, lastError.getSafe()->code);
}

TEST_F(DispatcherTest, TheOldTextMessageIsAnsweredWithItsDeprecationText) {
    const struct {
        std::string text;
        const char* answer;
    } cases[] = {{"end", "dbMsg end no longer supported"}, {"hello", "i am fine - dbMsg deprecated"}};
    for (const auto& c : cases) {
        Message request;
        request.setData(dbMsg, c.text.c_str(), c.text.size() + 1);
        DbResponse response;
        ASSERT_TRUE(send(request, response));
        EXPECT_EQ(opReply, response.response->operation());
        EXPECT_STREQ(c.answer, response.response->header()->data());
    }
}

TEST(QueryTextForLog, CredentialsAndCommandsAreRedacted) {
    const BSONObj secret = fromjson("{user: 'u', pwd: 'secret'}");
    EXPECT_EQ(kRedactedDocumentText.toString(), queryTextForLog("admin.system.users", secret));
    EXPECT_EQ(kRedactedDocumentText.toString(), queryTextForLog("admin.$cmd", secret));
    EXPECT_EQ(secret.toString(), queryTextForLog("test.c", secret));
}

}  // namespace
}  // namespace telvo
