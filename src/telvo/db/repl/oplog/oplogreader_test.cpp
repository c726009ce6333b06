#include "telvo/db/repl/oplog/oplogreader.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/auth/authorization_manager_test_support.h"
#include "telvo/db/auth/security_key.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using client_test::Asked;
using client_test::commandReply;
using client_test::replyFrame;

const BSONObj kIdentity = fromjson("{_id: {$oid: '0123456789abcdef01234567'}, host: 'slave'}");

// A source that accepts every command except the handshake, which it does
// not know, and answers every query with one entry.
LoopbackAnswer answer(const LoopbackRequest& request) {
    LoopbackAnswer a;
    const Asked asked = client_test::readRequest(request);
    if (asked.ns == "admin.$cmd" && asked.command() == "handshake")
        a.replies.push_back(commandReply("{ok: 0, errmsg: 'no such cmd: handshake'}"));
    else if (asked.ns == "admin.$cmd")
        a.replies.push_back(commandReply("{ok: 1}"));
    else
        a.replies.push_back(replyFrame({fromjson("{ts: {$timestamp: {t: 5, i: 1}}, op: 'n', ns: '', o: {}}")}, 0,
                                       8));
    return a;
}

class OplogReaderTest : public ::testing::Test {
protected:
    std::vector<Asked> handshakes() const {
        std::vector<Asked> out;
        for (const Asked& a : client_test::asked(source))
            if (a.command() == "handshake")
                out.push_back(a);
        return out;
    }

    LoopbackTestServer source{answer};
    OplogReader reader;
};

TEST_F(OplogReaderTest, ConnectingTwiceHandshakesOnceAndAnUnknownHandshakeStillLetsTheReaderGoOn) {
    ASSERT_TRUE(reader.connectAndHandshake(source.hostText(), kIdentity));
    ASSERT_TRUE(source.waitForRequests(1));
    EXPECT_TRUE(reader.connectAndHandshake(source.hostText(), kIdentity));
    EXPECT_TRUE(reader.connect(source.hostText()));
    const std::vector<Asked> sent = handshakes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query.toString(), "{ handshake: ObjectId('0123456789abcdef01234567') }");
    EXPECT_EQ(source.connectionsAccepted(), 1);

    reader.tailingQueryFrom("local.oplog.$main", OpTime(5, 1));
    ASSERT_TRUE(reader.more());
    EXPECT_EQ(reader.next().getField("op").str(), "n");
}

TEST_F(OplogReaderTest, AMemberOfAReplicaSetNamesItselfAndItsConfigurationInTheHandshake) {
    unittest::ScopedReplSet rs;
    rs->id = 2;
    rs->self = fromjson("{_id: 2, host: 'me:1'}");
    ASSERT_TRUE(reader.connectAndHandshake(source.hostText(), kIdentity));
    OplogReader chained;
    const OID rid = kIdentity.getField("_id").oid();
    EXPECT_FALSE(chained.connectAsChainedMember(rid, 2, source.hostText()));  // the source refuses handshakes
    ASSERT_TRUE(source.waitForRequests(2));
    const std::vector<Asked> sent = handshakes();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].query.toString(),
              "{ handshake: ObjectId('0123456789abcdef01234567'), member: 2, config: { _id: 2, host: \"me:1\" } }");
    EXPECT_EQ(sent[1].query.toString(),
              "{ handshake: ObjectId('0123456789abcdef01234567'), config: { _id: 2, host: \"me:1\" }, member: 2 }");
    EXPECT_EQ(sent[0].query.getField("member").type(), NumberInt);
}

TEST_F(OplogReaderTest, TailingQueriesAskFromATimeWithTheTailingOptions) {
    ASSERT_TRUE(reader.connect(source.hostText()));
    EXPECT_EQ(reader.tailingQueryOptions(), 46);
    reader.tailingQueryFrom("local.oplog.$main", OpTime(7, 3));
    ASSERT_TRUE(reader.more());
    EXPECT_TRUE(reader.awaitCapable());

    const std::vector<Asked> sent = client_test::asked(source);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ns, "local.oplog.$main");
    EXPECT_EQ(sent[0].options, 46);
    BSONObjBuilder gte;
    gte.appendTimestamp("$gte", OpTime(7, 3).asULL());
    EXPECT_EQ(sent[0].query.toString(), BSONObjBuilder().append("ts", gte.obj()).obj().toString());

    // A second tailing query needs the first cursor gone.
    EXPECT_THROW(reader.tailingQueryFrom("local.oplog.$main", OpTime(7, 3)), AssertionException);
    reader.resetCursor();
    reader.tailingQueryTimestampsFrom("local.oplog.$main", OpTime(7, 3));
    EXPECT_TRUE(reader.haveCursor());
}

TEST_F(OplogReaderTest, ReadingWithoutACursorIsRefused) {
    ASSERT_TRUE(reader.connect(source.hostText()));
    EXPECT_EQ(unittest::thrownException([&] { reader.more(); })->code, 15910);
    EXPECT_EQ(unittest::thrownException([&] { reader.moreInCurrentBatch(); })->code, 15911);
    EXPECT_EQ(unittest::thrownException([&] { reader.awaitCapable(); })->code, 13348);
    std::vector<BSONObj> none;
    reader.peek(none, 3);
    EXPECT_TRUE(none.empty());
}

TEST_F(OplogReaderTest, PutBackReturnsTheDocumentFirstAndPeekDoesNotConsume) {
    ASSERT_TRUE(reader.connect(source.hostText()));
    reader.query("local.oplog.$main", BSONObj(), 0, 0);
    std::vector<BSONObj> peeked;
    reader.peek(peeked, 5);
    ASSERT_EQ(peeked.size(), 1u);
    const BSONObj first = reader.nextSafe();
    EXPECT_EQ(first.toString(), peeked[0].toString());
    reader.putBack(first);
    EXPECT_TRUE(reader.moreInCurrentBatch());
    EXPECT_EQ(reader.next().toString(), first.toString());
    EXPECT_EQ(client_test::asked(source).at(0).options, 4);
}

TEST_F(OplogReaderTest, AnUnreachableSourceLeavesNoConnection) {
    const RefusingLoopbackPort refusing;
    const std::string host = refusing.hostText();
    EXPECT_FALSE(reader.connect(host));
    EXPECT_EQ(reader.conn(), nullptr);
}

TEST_F(OplogReaderTest, WithAuthorizationOnAndNoInternalCredentialsConnectingFails) {
    unittest::ScopedGlobalAuthorizationManager authorization{true};
    ASSERT_FALSE(isInternalAuthSet());
    EXPECT_FALSE(reader.connect(source.hostText()));
    EXPECT_EQ(reader.conn(), nullptr);
    EXPECT_TRUE(source.waitForConnections(1));
}

TEST_F(OplogReaderTest, EveryReaderIsCounted) {
    const long long before = OplogReader::readersCreated().get();
    { OplogReader another; }
    EXPECT_EQ(OplogReader::readersCreated().get(), before + 1);
}

}  // namespace
}  // namespace telvo
