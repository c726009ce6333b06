/*
 * Checks what client calls put on the wire and how they treat replies, without a network. A fake
 * connection records each message sent and hands out queued reply frames in order, so a test
 * queues its replies first, makes the call, then inspects the recorded requests, the documents
 * returned or the code of the error thrown. Once the queue is used up, the next call that needs a
 * reply sees a dead transport, which several tests use on purpose. Cursor tests also look at the
 * ids the fake was told to kill.
 */
#include "telvo/client/dbclientinterface.h"

#include <gtest/gtest.h>

#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using client_test::FakeDBClient;
using client_test::replyFrame;
using unittest::thrownException;

TEST(DBClientBaseTest, ConnectionIdsComeFromOneCounter) {
    FakeDBClient a;
    FakeDBClient b;
    // Holds only because nothing else makes a connection between the two constructions.
    EXPECT_EQ(b.getConnectionId(), a.getConnectionId() + 1);
    EXPECT_EQ(a.getWriteConcern(), 1);
    EXPECT_EQ(a.getSockCreationMicroSec(), ~std::uint64_t{0});
}

TEST(DBClientBaseTest, WritesSayOneMessageWithTheirFlags) {
    struct Case {
        std::function<void(FakeDBClient&)> write;
        int op;
        // The leading word of the message body, which SentRequest reports as flags.
        int reserved;
        int flags;  // the flags word after the namespace (updates, deletes)
        std::size_t docs;
    };
    // Bit 31, passed in the same argument as the operation's own low bits.
    const int writeback = static_cast<int>(0x80000000u);
    // The writeback bit travels differently by operation. An insert folds it into bit 1 of the
    // leading word, so writeback | 1 becomes 2 + 1 = 3. An update puts 2 in the leading word and
    // keeps 3 after the namespace. A delete leaves bit 31 where it is in the leading word and
    // sends 1 after the namespace. With the bool overload of update, the first bool adds 1 and the
    // second adds 2.
    const std::vector<Case> cases = {
        {[](FakeDBClient& c) { c.insert("d.c", fromjson("{a:1}")); }, dbInsert, 0, 0, 1},
        {[](FakeDBClient& c) {
             c.insert("d.c", std::vector<BSONObj>{fromjson("{a:1}"), fromjson("{a:2}")}, 1);
         },
         dbInsert, 1, 0, 2},
        {[&](FakeDBClient& c) { c.insert("d.c", fromjson("{a:1}"), writeback | 1); }, dbInsert, 3, 0, 1},
        {[](FakeDBClient& c) { c.remove("d.c", fromjson("{a:1}"), true); }, dbDelete, 0, 1, 1},
        {[](FakeDBClient& c) { c.remove("d.c", fromjson("{a:1}")); }, dbDelete, 0, 0, 1},
        {[&](FakeDBClient& c) { c.remove("d.c", fromjson("{a:1}"), writeback | 1); }, dbDelete, writeback, 1, 1},
        {[](FakeDBClient& c) { c.update("d.c", fromjson("{a:1}"), fromjson("{b:1}"), true, true); }, dbUpdate, 0, 3, 2},
        {[](FakeDBClient& c) { c.update("d.c", fromjson("{a:1}"), fromjson("{b:1}"), false, true); }, dbUpdate, 0, 2,
         2},
        {[&](FakeDBClient& c) { c.update("d.c", fromjson("{a:1}"), fromjson("{b:1}"), writeback | 3); }, dbUpdate, 2, 3,
         2},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh client per case keeps request(0) the message of this write alone.
        FakeDBClient c;
        cases[i].write(c);
        ASSERT_EQ(c.sent.size(), 1u) << i;
        const client_test::SentRequest r = c.request(0);
        EXPECT_EQ(r.op, cases[i].op) << i;
        EXPECT_EQ(r.ns, "d.c") << i;
        EXPECT_EQ(r.flags, cases[i].reserved) << i;
        // SentRequest names its words after the query layout, so a write's flags word after the
        // namespace is read as ntoskip.
        EXPECT_EQ(r.ntoskip, cases[i].flags) << i;
        EXPECT_EQ(r.docs.size(), cases[i].docs) << i;
    }
}

TEST(DBClientBaseTest, FindOneAnswersTheFirstDocumentOrEmpty) {
    FakeDBClient c;
    c.queueReply(replyFrame({fromjson("{a:1}")}));
    c.queueReply(replyFrame({}));
    EXPECT_TRUE(c.findOne("d.c", fromjson("{x:1}")).binaryEqual(fromjson("{a:1}")));
    // A reply with no documents is an ordinary miss, reported as an empty object and not as an
    // error.
    EXPECT_TRUE(c.findOne("d.c", fromjson("{x:1}")).isEmpty());
    const client_test::SentRequest r = c.request(0);
    EXPECT_EQ(r.op, dbQuery);
    EXPECT_EQ(r.ntoreturn, 1);
    EXPECT_TRUE(r.docs.at(0).binaryEqual(fromjson("{x:1}")));
}

TEST(DBClientBaseTest, FindOneRefusesErrorsStaleRepliesAndDeadTransports) {
    FakeDBClient c;
    c.queueReply(replyFrame({fromjson("{$err:\"bad\", code:2}")}, 0, ResultFlag_ErrSet));
    auto e = thrownException([&] { c.findOne("d.c", BSONObj()); });
    ASSERT_TRUE(e);
    // The client's own code is thrown; the code 2 inside the error document does not become the
    // exception's code.
    EXPECT_EQ(e->code, 13106);
    EXPECT_NE(e->message.find("nextSafe(): "), std::string::npos);

    c.queueReply(replyFrame({fromjson("{$err:\"stale\", ns:\"d.c\"}")}, 0, ResultFlag_ShardConfigStale));
    // The stale flag on the reply selects this exception type in place of the general query error
    // above.
    EXPECT_THROW(c.findOne("d.c", BSONObj()), RecvStaleConfigException);
    // A stale reply without its error document: the same coded error,
    // never an internal check.
    c.queueReply(replyFrame({}, 0, ResultFlag_ShardConfigStale | ResultFlag_ErrSet));
    e = thrownException([&] { c.findOne("d.c", BSONObj()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, RecvStaleConfigException::kCode);

    // The three queued replies are spent, so this query gets none. The message must name the host,
    // namespace and query.
    e = thrownException([&] { c.findOne("d.c", fromjson("{q:1}")); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 10276);
    EXPECT_EQ(e->message, "DBClientBase::findN: transport error: fake:27017 ns: d.c query: { q: 1 }");
}

TEST(DBClientBaseTest, FindNWithZeroStillQueries) {
    FakeDBClient c;
    c.queueReply(replyFrame({fromjson("{a:1}")}));
    std::vector<BSONObj> out;
    c.findN(out, "d.c", BSONObj(), 0);
    // The reply carries a document, yet a limit of zero keeps it out of the result; the request is
    // sent all the same.
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.request(0).ntoreturn, 0);
}

TEST(DBClientCursorTest, ReadsBatchesWithGetMore) {
    FakeDBClient c;
    c.queueReply(replyFrame({fromjson("{i:0}"), fromjson("{i:1}")}, 77));
    c.queueReply(replyFrame({fromjson("{i:2}")}, 77));
    c.queueReply(replyFrame({}, 0));
    {
        // Cursor id 77 in a reply means more can be fetched, and id 0 ends the cursor. Reading
        // goes query (0 and 1), get-more (2), then a second get-more that returns nothing.
        std::unique_ptr<DBClientCursor> cursor = c.query("d.c", BSONObj(), 0, 0, nullptr, 0, 1);
        ASSERT_TRUE(cursor);
        EXPECT_EQ(c.request(0).ntoreturn, 2);  // a batch size of 1 asks for 2
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(cursor->more());
            EXPECT_EQ(cursor->next().getField("i").numberInt(), i);
        }
        EXPECT_FALSE(cursor->more());
        // One query and two get-mores; the second was sent by the last more().
        ASSERT_EQ(c.sent.size(), 3u);
        const client_test::SentRequest more = c.request(1);
        EXPECT_EQ(more.op, dbGetMore);
        // The get-more repeats the adjusted batch size of 2, not the 1 that was asked for.
        EXPECT_EQ(more.ntoreturn, 2);
    }
    EXPECT_TRUE(c.killedCursors.empty());  // the server closed it
}

TEST(DBClientCursorTest, KillsACursorItStillOwnsAndReportsADeadConnection) {
    FakeDBClient c;
    c.queueReply(replyFrame({fromjson("{i:0}")}, 88));
    {
        std::unique_ptr<DBClientCursor> cursor = c.query("d.c", BSONObj());
        ASSERT_TRUE(cursor);
        // Uses up the only document of the batch, so that more() has to go to the server.
        cursor->next();
        const auto e = thrownException([&] { cursor->more(); });  // no reply to the get-more
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 13348);
    }
    EXPECT_TRUE(c.killedCursors.empty());  // the dead connection forgot it

    c.queueReply(replyFrame({fromjson("{i:0}")}, 88));
    // The cursor is destroyed while id 88 is still open on the server, so its destructor must send
    // the kill.
    c.query("d.c", BSONObj()).reset();
    // Exactly one entry also shows that the earlier cursor with the same id added none.
    EXPECT_EQ(c.killedCursors, std::vector<long long>{88});
}

TEST(DBClientCursorTest, RefusesRepliesThatRunPastTheirFrame) {
    std::string shortFrame = replyFrame({});
    shortFrame.resize(30);
    // The low byte of the little-endian length is set to match the cut, so the frame is consistent
    // but ends before the 36 bytes that the message header and reply fields take.
    shortFrame[0] = 30;
    std::string overCount = replyFrame({fromjson("{a:1}")});
    overCount[32] = 5;  // nReturned 5, one document present
    std::string overSize = replyFrame({fromjson("{a:1}")});
    overSize[36] = 100;  // the document claims 100 bytes
    for (const std::string& frame : {shortFrame, overCount, overSize}) {
        FakeDBClient c;
        c.queueReply(frame);
        // The refusal comes from query itself, before any document is read from the cursor.
        const auto e = thrownException([&] { c.query("d.c", BSONObj()); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, ErrorCode::ProtocolError) << e->message;
    }
}

TEST(DBClientBaseTest, CallbackQueriesCountDocumentsAndRefuseADeadTransport) {
    FakeDBClient c;
    c.queueReply(replyFrame({fromjson("{i:0}"), fromjson("{i:1}")}, 5));
    c.queueReply(replyFrame({fromjson("{i:2}")}));
    std::vector<int> seen;
    // The first reply leaves cursor 5 open, so the call fetches the second batch by itself and
    // returns the total over both, 2 + 1 = 3.
    const unsigned long long n =
        c.query(std::function<void(const BSONObj&)>(
                    [&](const BSONObj& o) { seen.push_back(o.getField("i").numberInt()); }),
                "d.c", BSONObj(), nullptr, QueryOption_SlaveOk | QueryOption_Exhaust);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(c.request(0).flags, QueryOption_SlaveOk);  // only slaveOk and noTimeout are kept

    // Both replies are spent. A callback query reports the missing reply with its own code, unlike
    // findOne's 10276.
    const auto e = thrownException(
        [&] { c.query(std::function<void(const BSONObj&)>([](const BSONObj&) {}), "d.c", BSONObj()); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 16090);
}

TEST(DBClientCursorTest, BatchIteratorCountsAndRefusesAnEmptyBatch) {
    FakeDBClient c;
    c.queueReply(replyFrame({fromjson("{i:0}")}));
    std::unique_ptr<DBClientCursor> cursor = c.query("d.c", BSONObj());
    ASSERT_TRUE(cursor);
    DBClientCursorBatchIterator i(*cursor);
    ASSERT_TRUE(i.moreInCurrentBatch());
    EXPECT_EQ(i.nextObject().getField("i").numberInt(), 0);
    EXPECT_EQ(i.n(), 1);
    // The single document has been taken, so a further read is refused with a coded error; callers
    // check moreInCurrentBatch() first.
    const auto e = thrownException([&] { i.nextObject(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 13383);
    EXPECT_EQ(e->message, "BatchIterator empty");
}

}  // namespace
}  // namespace telvo
