// Requests through the dispatcher end to end, over both of its transports:
// the in-process client on the test's own thread, and a client connection
// to a server thread that serves the dispatcher on a loopback messaging
// port. The last-error command is a command, which this library answers
// with "no such cmd"; the tests read the serving thread's last-error record
// instead.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/dispatcher_transports_test_support.h"
#include "telvo/db/ops/instance.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

constexpr const char* kPortNs = "test.port";

using unittest::DirectTransport;
using unittest::PortTransport;
using unittest::Transport;

enum class Path { kDirect, kPort };

class DispatcherPortTest : public unittest::DatabaseTest, public ::testing::WithParamInterface<Path> {
protected:
    // The dispatcher's own command path, which knows no command: these tests
    // do not depend on the commands a higher area registers.
    const unittest::ScopedHook<CommandPath, CommandPath> _noCommands;

    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> _rights{true};
    std::unique_ptr<Transport> _transport;
    std::size_t _withoutReply = 0;

    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
        if (GetParam() == Path::kDirect)
            _transport = std::make_unique<DirectTransport>();
        else
            _transport = std::make_unique<PortTransport>();
    }
    void TearDown() override {
        _transport.reset();
        DatabaseTest::TearDown();
    }

    DBClientBase& client() {
        return _transport->client();
    }

    // Runs a request that has no reply; answers the last error after it.
    BSONObj write(const std::function<void(DBClientBase&)>& send) {
        send(client());
        return _transport->lastErrorAfter(++_withoutReply);
    }
    BSONObj say(Message& request) {
        return write([&](DBClientBase& c) { c.say(request); });
    }
    unittest::ReplyFields call(Message& request) {
        Message reply;
        EXPECT_TRUE(client().call(request, reply));
        return unittest::replyFields(reply);
    }
    unittest::ReplyFields queryFirstBatch(int ntoreturn) {
        Message request;
        assembleQueryRequest(kPortNs, BSONObj(), ntoreturn, 0, nullptr, 0, request);
        return call(request);
    }
    unittest::ReplyFields getMore(long long cursorId, int ntoreturn = 2) {
        Message request;
        assembleGetMoreRequest(kPortNs, 0, ntoreturn, cursorId, request);
        return call(request);
    }
    // Counted by a query: the count command is a command, unknown here.
    unsigned long long countMatching(const BSONObj& query = BSONObj()) {
        unsigned long long n = 0;
        const std::unique_ptr<DBClientCursor> cursor = client().query(kPortNs, Query(query));
        while (cursor->more()) {
            cursor->next();
            ++n;
        }
        return n;
    }
};

TEST_P(DispatcherPortTest, WritesQueriesAcrossGetMoresAndKillCursors) {
    std::vector<BSONObj> docs;
    for (int i = 0; i < 150; ++i) {
        BSONObjBuilder doc;
        doc.append("_id", i);
        doc.append("a", i % 3);
        docs.push_back(doc.obj());
    }
    const BSONObj inserted = write([&](DBClientBase& c) { c.insert(kPortNs, docs); });
    EXPECT_EQ(Null, inserted.getField("err").type()) << inserted.toString();

    // The default first batch holds 101 documents: the rest needs get-mores.
    const long long getMoresBefore = globalOpCounters.getmore();
    EXPECT_EQ(150u, countMatching());
    EXPECT_LT(getMoresBefore, globalOpCounters.getmore());

    const unittest::ReplyFields open = queryFirstBatch(2);
    ASSERT_EQ(2u, open.docs.size());
    ASSERT_NE(0, open.cursorId);
    EXPECT_EQ(2u, getMore(open.cursorId).docs.size());
    Message kill;
    assembleKillCursorsRequest({open.cursorId}, kill);
    say(kill);
    EXPECT_NE(0, getMore(open.cursorId).flags & ResultFlag_CursorNotFound);

    const BSONObj updated =
        write([](DBClientBase& c) { c.update(kPortNs, Query(fromjson("{a: 1}")), fromjson("{$set: {b: 1}}"), false, true); });
    EXPECT_EQ(50, updated.getField("n").numberInt()) << updated.toString();
    EXPECT_TRUE(updated.getField("updatedExisting").trueValue());
    EXPECT_EQ(50u, countMatching(fromjson("{b: 1}")));

    const BSONObj removed = write([](DBClientBase& c) { c.remove(kPortNs, Query(fromjson("{a: 2}"))); });
    EXPECT_EQ(50, removed.getField("n").numberInt()) << removed.toString();
    EXPECT_EQ(100u, countMatching());

    const BSONObj duplicate = write([](DBClientBase& c) { c.insert(kPortNs, fromjson("{_id: 0}")); });
    EXPECT_EQ(11000, duplicate.getField("code").numberInt()) << duplicate.toString();
}

TEST_P(DispatcherPortTest, MalformedRequestsAreAnsweredAndTheServerGoesOn) {
    write([](DBClientBase& c) {
        c.insert(kPortNs, std::vector<BSONObj>{fromjson("{_id: 1}"), fromjson("{_id: 2}"), fromjson("{_id: 3}")});
    });
    const unittest::ReplyFields open = queryFirstBatch(2);
    ASSERT_EQ(2u, open.docs.size());
    ASSERT_NE(0, open.cursorId);

    const unittest::MalformedBodies bad(open.cursorId);
    // Kill-cursors requests leave the last error alone: a refused one shows
    // in the cursor that stays alive and, for a message assertion, in the
    // operation's log line with its code (0: no line).
    enum Answer { kReply, kLastError, kLogged };
    const struct {
        const char* name;
        int op;
        std::string body;
        Answer answer;
        int code;
    } cases[] = {
        {"short kill-cursors", dbKillCursors, std::string(2, '\0'), kLogged, 0},
        {"kill-cursors length not 24 + 8n", dbKillCursors, bad.killTwoWithOneId, kLogged, 13658},
        {"kill-cursors count overflowing 32 bits", dbKillCursors, bad.hugeCount, kLogged, 13658},
        {"insert without a namespace terminator", dbInsert, bad.noNsTerminator, kLastError, 16257},
        {"insert on an invalid namespace", dbInsert, std::string(4, '\0') + "nodot" + std::string(1, '\0'),
         kLastError, 16257},
        {"short query", dbQuery, std::string(3, '\0'), kReply, 18633},
        {"query without a namespace terminator", dbQuery, bad.noNsTerminator, kReply, 18634},
        {"get-more without its cursor id", dbGetMore, std::string(4, '\0') + kPortNs + std::string(5, '\0'), kReply,
         18633},
        {"an opcode without a handler", 9999, std::string(4, '\0') + kPortNs + std::string(1, '\0'), kLogged, 0},
        {"the unused opcode 2003", 2003, std::string(4, '\0') + kPortNs + std::string(1, '\0'), kLogged, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Message request;
        request.setData(c.op, c.body.data(), c.body.size());
        const unittest::LogCapture logged;
        if (c.answer == kReply) {
            const unittest::ReplyFields reply = call(request);
            EXPECT_NE(0, reply.flags & ResultFlag_ErrSet);
            ASSERT_EQ(1u, reply.docs.size());
            EXPECT_EQ(c.code, reply.docs[0].getField("code").numberInt());
        } else {
            const BSONObj recorded = say(request);
            if (c.answer == kLastError) {
                EXPECT_EQ(c.code, recorded.getField("code").numberInt()) << recorded.toString();
            } else if (c.code) {
                EXPECT_EQ(1, logged.count("code:" + std::to_string(c.code)));
            }
        }
    }

    // The cursor named by the malformed kill-cursors requests is alive, and
    // the server answers the next requests.
    EXPECT_EQ(1u, getMore(open.cursorId).docs.size());
    EXPECT_EQ(3u, countMatching());
}

INSTANTIATE_TEST_SUITE_P(BothPaths, DispatcherPortTest, ::testing::Values(Path::kDirect, Path::kPort),
                         [](const ::testing::TestParamInfo<Path>& info) {
                             return info.param == Path::kDirect ? "InProcessClient" : "LoopbackPort";
                         });

}  // namespace
}  // namespace telvo
