/*
 * Tests the write path where it can be followed without a cluster: requests refused by its checks,
 * its small conversions, and the dispatcher and shard resolver beneath it. The refusal tests need
 * no server because clusterWrite returns before it dispatches. The dispatcher tests add a command,
 * send it and collect the answer with recvAny, against a port expected to be closed, a scripted
 * loopback server and an acceptor that stays silent. Shard registry and connection pool are shared
 * by the process, so the tests that fill them empty them again.
 */
#include "telvo/s/cluster_write/cluster_write.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "telvo/bson/json.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/timer.h"
#include "telvo/s/catalog/cluster_write_face.h"
#include "telvo/s/cluster_write/batch_downconvert.h"
#include "telvo/s/cluster_write/batch_write_test_support.h"
#include "telvo/s/cluster_write/dbclient_multi_command.h"
#include "telvo/s/cluster_write/dbclient_shard_resolver.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/same_document.h"
#include "telvo/util/net/message.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

// Requests refused before any server is asked.
TEST(ClusterWriteTest, MalformedRequestsAreRefusedBeforeAnyServerIsContacted) {
    // The namespace is given apart from the request because the command document names just the
    // collection, not its database.
    struct Case {
        std::string request;
        std::string ns;
        std::string reply;
    };
    // One row for each refusal, in the order clusterWrite checks: two indexes at once, a '$' in
    // the indexed collection, a space in the database name, two updates to config, and a write
    // concern of w 2. The two namespace errors carry n.
    const std::vector<Case> cases = {
        {"{insert: 'system.indexes', documents: [{ns: 'test.a', key: {a: 1}, name: 'a_1'}, {ns: 'test.b', key: {b: 1}, "
         "name: 'b_1'}]}",
         "test.system.indexes", "{ok: 0, code: 72, errmsg: 'invalid batch request for index creation'}"},
        {"{insert: 'system.indexes', documents: [{ns: 'test.a$b', key: {a: 1}, name: 'a_1'}]}", "test.system.indexes",
         "{ok: 0, code: 73, errmsg: 'test.a$b is not a valid namespace to index', n: 0}"},
        {"{insert: 'c', documents: [{a: 1}]}", "te st.c", "{ok: 0, code: 73, errmsg: 'te st.c is not a valid namespace', n: 0}"},
        {"{update: 'chunks', updates: [{q: {}, u: {a: 1}}, {q: {}, u: {a: 2}}]}", "config.chunks",
         "{ok: 0, code: 72, errmsg: 'invalid batch request for config write'}"},
        {"{insert: 'foo', documents: [{a: 1}], writeConcern: {w: 2}}", "admin.foo",
         "{ok: 0, code: 72, errmsg: 'invalid batch request for config write'}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto request = cluster_write_test::parseRequest(c.request, c.ns);
        BatchedCommandResponse response;
        clusterWrite(*request, &response, false);
        BSONObjBuilder expected;
        const BSONObj parsed = fromjson(c.reply);
        // The reply's own field order: ok, code, errmsg, n.
        expected.append(parsed.getField("ok"));
        expected.append(parsed.getField("code"));
        expected.append(parsed.getField("errmsg"));
        // Left out where the row has none, so the comparison also shows that a reply has no n, as
        // opposed to an n of 0.
        if (parsed.hasFieldNamed("n"))
            expected.appendAs(parsed.getField("n"), "n");
        // The expected document goes through the same parse and toBSON as a real reply, so both
        // sides are written by the same code and differ just in content.
        BatchedCommandResponse expectedResponse;
        std::string errMsg;
        ASSERT_TRUE(expectedResponse.parseBSON(expected.obj(), &errMsg));
        EXPECT_TRUE(unittest::sameDocument(expectedResponse.toBSON(), response.toBSON()));
    }
}

// The rows at the edges are 1.9, cut down to 1, and 4294967297, whose low 32 bits are 1. A boolean
// is not a number here, so true is refused, and no string but "majority" passes.
TEST(ClusterWriteTest, ConfigWriteConcernsAreAtMostOne) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{}", true},          {"{j: true}", true},         {"{w: 0}", true},       {"{w: 1}", true},
        {"{w: 1.9}", true},    {"{w: 'majority'}", true},   {"{w: 2}", false},      {"{w: 'tagged'}", false},
        {"{w: true}", false},  {"{w: NumberLong(4294967297)}", true}, {"{w: NumberLong(2)}", false},
    };
    for (const auto& [writeConcern, acceptable] : cases)
        EXPECT_EQ(isAcceptableConfigWriteConcern(fromjson(writeConcern)), acceptable) << writeConcern;
}

// Three hosts are split into one MASTER string each, in the order given; a single host gives one
// MASTER string too, so callers need not tell the two apart.
TEST(ClusterWriteTest, TheConfigHostListHasOneHostPerConfigServer) {
    const std::vector<ConnectionString> three = configHostList("a:1,b:2,c:3");
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[1].toString(), "b:2");
    EXPECT_EQ(three[2].type(), ConnectionString::MASTER);
    const std::vector<ConnectionString> one = configHostList("a:1");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].type(), ConnectionString::MASTER);
}

TEST(ClusterWriteTest, AReplyBecomesTheStatusOfItsFirstFailure) {
    // The first two rows hold several failures at once, to show which one wins: the command's own
    // over a write error, and the first write error over both the second and the write-concern
    // error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{ok: 0, code: 13, errmsg: 'denied', writeErrors: [{index: 0, code: 11000, errmsg: 'dup'}]}",
         "Unauthorized denied"},
        {"{ok: 1, n: 0, writeErrors: [{index: 0, code: 11000, errmsg: 'dup'}, {index: 1, code: 2, errmsg: 'x'}], "
         "writeConcernError: {code: 64, errmsg: 'wc'}}",
         "DuplicateKey dup"},
        {"{ok: 1, n: 1, writeConcernError: {code: 64, errmsg: 'waited too long'}}", "WriteConcernFailed waited too long"},
        {"{ok: 1, n: 1}", "OK"},
    };
    for (const auto& [reply, status] : cases) {
        BatchedCommandResponse response;
        std::string errMsg;
        ASSERT_TRUE(response.parseBSON(fromjson(reply), &errMsg)) << errMsg;
        EXPECT_EQ(responseToStatus(response).toString(), status) << reply;
    }
}

// The catalog's one-write calls run through this write path: a config write
// with too strong a write concern is refused by its checks.
TEST(ClusterWriteTest, TheCatalogsWritesGoThroughTheClusterWritePath) {
    BatchedCommandResponse response;
    // The refusal for w 3 is worded by clusterWrite, so getting it back proves the call went that
    // way. No config server is needed, as the check comes before any is contacted.
    const Status status = clusterInsert("config.settings", fromjson("{_id: 'x'}"), fromjson("{w: 3}"), &response);
    EXPECT_EQ(status.code(), ErrorCode::InvalidOptions);
    EXPECT_EQ(status.reason(), "invalid batch request for config write");
    EXPECT_EQ(response.getErrCode(), ErrorCode::InvalidOptions);
    // A null response is allowed: the outcome then comes back through the Status alone.
    EXPECT_EQ(clusterDelete("te st.c", BSONObj(), 0, BSONObj(), nullptr).code(), ErrorCode::InvalidNamespace);
}

// A peer's reply message is checked against its own length before its
// document is read.
TEST(DBClientMultiCommandTest, AReplyMessageIsCheckedBeforeItsDocumentIsRead) {
    // An undamaged reply is read first, so the failures below are due to the damage and not to the
    // way the message is built.
    Message good;
    makeQueryReply(0, good, fromjson("{ok: 1, n: 2}"));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1, n: 2}"), replyDocumentOf(good)));

    struct Case {
        const char* what;
        std::function<void(char* frame, int size)> damage;
        int code;
    };
    // The frame begins with the message's own length, and the document with its length at
    // kReplyPrefixSize. Each row overwrites one of these or the byte after the document's length,
    // and names the error code the reader must throw.
    const std::vector<Case> cases = {
        {"a document longer than the message",
         [](char* frame, int) {
             const int huge = 1000;
             std::memcpy(frame + kReplyPrefixSize, &huge, 4);
         },
         10334},
        {"a negative document size",
         [](char* frame, int) {
             // A check against an upper limit alone would let this through, since -7 is below any
             // limit.
             const int negative = -7;
             std::memcpy(frame + kReplyPrefixSize, &negative, 4);
         },
         10334},
        {"a damaged element", [](char* frame, int) { frame[kReplyPrefixSize + 4] = 0x33; }, 17256},
        {"a message too short for any document",
         [](char* frame, int) {
             // Shortens the message itself: two bytes remain after the prefix, fewer than the four
             // of a document's length, so even reading that length would run past the end.
             const int shortLength = kReplyPrefixSize + 2;
             std::memcpy(frame, &shortLength, 4);
         },
         10334},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row so that one row's damage does not carry over into the next.
        Message reply;
        makeQueryReply(0, reply, fromjson("{ok: 1, n: 2}"));
        c.damage(reply.singleData(), reply.size());
        const auto thrown = unittest::thrownException([&] { replyDocumentOf(reply); });
        // Stops here when nothing was thrown, as the next line reads the exception's code.
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, c.code);
    }
}

TEST(DBClientShardResolverTest, AShardNameResolvesToItsWriteHost) {
    sharding_test::clearShardRegistry();
    sharding_test::registerShard("s0", "h:1");
    // The part before the slash names a replica set, so this shard has no fixed write host; it has
    // to be found through the set's monitor.
    sharding_test::registerShard("s1", "rsWrites/h:2,h:3");
    const DBClientShardResolver resolver;
    ConnectionString host;
    ASSERT_TRUE(resolver.chooseWriteHost("s0", &host).isOK());
    EXPECT_EQ(host.toString(), "h:1");
    EXPECT_EQ(host.type(), ConnectionString::MASTER);
    // A name missing from the registry fails with ShardNotFound, whereas s1 below is registered
    // and fails one step later, because no monitor knows its set. The two codes tell the caller
    // which lookup failed.
    const Status unknown = resolver.chooseWriteHost("s9", &host);
    EXPECT_EQ(unknown.code(), ErrorCode::ShardNotFound);
    EXPECT_EQ(unknown.reason(), "unknown shard name s9");
    const Status noMonitor = resolver.chooseWriteHost("s1", &host);
    EXPECT_EQ(noMonitor.code(), ErrorCode::ReplicaSetNotFound);
    EXPECT_EQ(noMonitor.reason(), "unknown replica set rsWrites");
    sharding_test::clearShardRegistry();
}

// Commands that cannot be sent come back as the failure of their host,
// in the order they were added, and the others are unaffected.
TEST(DBClientMultiCommandTest, AHostThatCannotBeReachedFailsItsOwnCommandOnly) {
    DBClientMultiCommand dispatch;
    // Relies on nothing listening on port 1 of the loopback address, so that the connection is
    // refused.
    const ConnectionString nowhere(HostAndPort("127.0.0.1", 1));
    dispatch.addCommand(nowhere, "test", RawBSONSerializable(fromjson("{ping: 1}")));
    dispatch.sendAll();
    // sendAll returns no error. A command that could not be sent stays pending until recvAny
    // collects its failure, so callers must drain the dispatcher to learn of it.
    ASSERT_EQ(dispatch.numPending(), 1);
    ConnectionString host;
    RawBSONSerializable reply;
    const Status status = dispatch.recvAny(&host, &reply);
    EXPECT_FALSE(status.isOK());
    EXPECT_EQ(host.toString(), "127.0.0.1:1");
    // A failed command leaves the pending count like an answered one, so a loop that runs until
    // the count is 0 comes to an end.
    EXPECT_EQ(dispatch.numPending(), 0);
}

// A pooled connection that learned no wire versions asks the server before
// its first write command: a server that takes write commands gets the
// write command, which carries the shard version; only one that names no
// wire versions gets legacy writes with a last-error query.
TEST(DBClientMultiCommandTest, AWriteAsksTheServersWireVersionsBeforeItIsSent) {
    struct Case {
        const char* isMasterReply;
        std::vector<std::string> seen;
    };
    // The first server names its wire versions and gets the insert command. The second names none,
    // so the same insert arrives as a legacy message followed by a getLastError.
    const std::vector<Case> cases = {
        {"{ok: 1, ismaster: true, minWireVersion: 0, maxWireVersion: 2}", {"isMaster", "insert"}},
        {"{ok: 1, ismaster: true}", {"isMaster", "legacy insert", "getLastError"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.isMasterReply);
        // Declared outside the block so that it outlives the server, whose handler writes to it.
        // It is read after the block, when the handler can no longer run, and so needs no lock.
        std::vector<std::string> seen;
        {
            LoopbackTestServer server([&](const LoopbackRequest& request) {
                LoopbackAnswer answer;
                // A legacy insert has no reply in the wire protocol, so the answer stays empty;
                // the client learns the outcome from the getLastError it sends next.
                if (request.op == dbInsert) {
                    seen.push_back("legacy insert");
                    return answer;
                }
                const std::string command = client_test::readRequest(request).command();
                seen.push_back(command);
                answer.replies.push_back(client_test::commandReply(command == "isMaster" ? c.isMasterReply
                                                                   : command == "getLastError"
                                                                       ? "{ok: 1, err: null, n: 0}"
                                                                       : "{ok: 1, n: 1}"));
                return answer;
            });
            ASSERT_TRUE(server.listening());
            DBClientMultiCommand dispatch;
            dispatch.addCommand(ConnectionString(HostAndPort(server.hostText())), "test",
                                RawBSONSerializable(fromjson("{insert: 'c', documents: [{_id: 1}]}")));
            dispatch.sendAll();
            ConnectionString from;
            BatchedCommandResponse reply;
            ASSERT_TRUE(dispatch.recvAny(&from, &reply).isOK());
            EXPECT_EQ(reply.getOk(), 1) << reply.toBSON();
            // Holds for both rows, although the scripted getLastError says n 0: for a legacy
            // insert the count in the reply must not be taken from there.
            EXPECT_EQ(reply.getN(), 1) << reply.toBSON();
            // Drops the pooled connection while its server still runs, so the next row starts with
            // a new connection and has to ask for the wire versions again.
            ScopedDbConnection::clearGlobalPool();
        }
        // The server is gone: its handler no longer runs.
        EXPECT_EQ(seen, c.seen);
    }
}

// A server that takes the connection and never answers fails its command
// once the socket time-out passes, instead of holding the caller; the
// server lets go of the connection only when the caller is back, or after a
// minute.
TEST(DBClientMultiCommandTest, AHostThatNeverAnswersFailsItsCommandAfterTheTimeOut) {
    LoopbackAcceptor acceptor;
    std::promise<void> callerBack;
    std::shared_future<void> callerBackFuture = callerBack.get_future().share();
    // The handler's socket pointer keeps the connection open while it waits. If it returned at
    // once, the caller would see a closed connection and not a time-out. The future is captured by
    // value, so the handler has its own copy.
    acceptor.serveOne([callerBackFuture](std::shared_ptr<Socket>) {
        callerBackFuture.wait_for(std::chrono::minutes(1));
    });

    const long long start = monotonicMillis();
    // Lives outside the block so that it can be checked after the dispatcher is gone. It starts as
    // OK, so the failure expected below must come from recvAny.
    Status status = Status::OK();
    {
        DBClientMultiCommand dispatch(200);
        const ConnectionString silent(HostAndPort("127.0.0.1", acceptor.port()));
        dispatch.addCommand(silent, "test", RawBSONSerializable(fromjson("{ping: 1}")));
        dispatch.sendAll();
        ConnectionString host;
        RawBSONSerializable reply;
        status = dispatch.recvAny(&host, &reply);
    }
    // Taken after the dispatcher's destructor has run, so a wait in there counts as well. The
    // limit of 30 seconds lies below the minute the server holds on, so a caller freed just by the
    // server letting go would fail the test.
    const long long elapsed = monotonicMillis() - start;
    // Must come before join, which would otherwise wait out the handler's full minute.
    callerBack.set_value();
    acceptor.join();
    EXPECT_FALSE(status.isOK());
    EXPECT_LT(elapsed, 30 * 1000) << status.toString();
}

}  // namespace
}  // namespace telvo
