// End-to-end test of batched writes to a server without write commands. A
// fake stands in front of a test server and plays a server of wire version
// 1: it answers isMaster with maxWireVersion 1, refuses the insert, update
// and delete commands as such a server would, and forwards everything else.
// The router's executor, over the real shard resolver and the real
// dispatch, must then fall back to legacy writes with last-error queries,
// and its reply must be the one the same server gives when spoken to
// directly with write commands.
//
// A table of generated batches (fixed seed) runs twice from the same
// starting documents: once through the fake, once directly. The replies
// agree on ok, n, upserted, the index and code of every write error and the
// write-concern error; the legacy road cannot know nModified and reports 0.
// Both roads leave the same documents. The fake counts the legacy writes
// and last-error queries it forwards, so the test cannot pass on the
// command road by accident. The dispatch asks each server for its wire
// versions before the first write command goes on a connection.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/platform/socket_calls.h"
#include "telvo/s/cluster_write/batch_write_exec.h"
#include "telvo/s/cluster_write/batch_write_test_support.h"
#include "telvo/s/cluster_write/dbclient_multi_command.h"
#include "telvo/s/cluster_write/dbclient_shard_resolver.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/tools/loopback_proxy_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace legacy_write_end_to_end {
namespace {

using unittest::TestCluster;

constexpr char kDb[] = "legacy_test";
constexpr char kNs[] = "legacy_test.items";
constexpr char kLegacyShard[] = "legacyShard";
constexpr char kDirectShard[] = "directShard";
constexpr int kFakeMaxWireVersion = 1;
constexpr int kStartingDocuments = 10;

std::int32_t readInt32(const char* at) {
    std::int32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

void appendInt32(std::string* bytes, std::int32_t value) {
    bytes->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// A server of an old wire version in front of a real one. Each accepted
// connection is served by one thread that reads a whole request, answers
// it itself (isMaster, a write command) or forwards it and, for a query or
// get-more, relays the one reply. Destroying the fake ends every connection
// and joins every thread. The counts are safe from any thread.
class LegacyWireFake {
public:
    LegacyWireFake(int targetPort, int maxWireVersion)
        : _maxWireVersion(maxWireVersion),
          _proxy(targetPort, [this](int clientFd, int targetFd) { serve(clientFd, targetFd); }) {}
    LegacyWireFake(const LegacyWireFake&) = delete;
    LegacyWireFake& operator=(const LegacyWireFake&) = delete;

    std::string host() const {
        return _proxy.host();
    }

    // Legacy insert, update and delete messages forwarded; last-error
    // queries forwarded; write commands refused.
    int legacyWrites() const {
        return _legacyWrites.load();
    }
    int lastErrorQueries() const {
        return _lastErrorQueries.load();
    }
    int refusedWriteCommands() const {
        return _refusedWriteCommands.load();
    }
    void resetCounts() {
        _legacyWrites = 0;
        _lastErrorQueries = 0;
        _refusedWriteCommands = 0;
    }

private:
    static bool readExactly(int fd, char* buffer, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t received = platform::recvSome(fd, buffer + done, length - done);
            if (received <= 0)
                return false;
            done += static_cast<std::size_t>(received);
        }
        return true;
    }
    static bool writeAll(int fd, const char* data, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t sent = platform::sendSome(fd, data + done, length - done);
            if (sent <= 0)
                return false;
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }
    // One whole message, its header included; false when the peer ended or
    // sent a length outside the frame limits.
    static bool readMessage(int fd, std::string* message) {
        char header[kMsgHeaderSize];
        if (!readExactly(fd, header, sizeof(header)))
            return false;
        const std::int32_t length = readInt32(header);
        if (length < kMsgHeaderSize || length > kMaxMessageSizeBytes)
            return false;
        message->assign(header, sizeof(header));
        message->resize(static_cast<std::size_t>(length));
        return readExactly(fd, message->data() + kMsgHeaderSize, static_cast<std::size_t>(length) - kMsgHeaderSize);
    }

    // The command of a query on a "$cmd" collection, unwrapped from $query;
    // the empty document for any other query or a malformed body.
    static BSONObj commandOf(const std::string& message) {
        const char* const end = message.data() + message.size();
        const char* at = message.data() + kMsgHeaderSize + 4;
        const char* const nsEnd = static_cast<const char*>(std::memchr(at, '\0', end > at ? end - at : 0));
        if (!nsEnd)
            return BSONObj();
        const std::string ns(at, nsEnd);
        at = nsEnd + 1 + 8;
        if (ns.size() < 5 || ns.compare(ns.size() - 5, 5, ".$cmd") != 0 || end - at < 5)
            return BSONObj();
        const std::int32_t size = readInt32(at);
        if (size < 5 || size > end - at || !validateBSON(at, static_cast<std::uint64_t>(size)).isOK())
            return BSONObj();
        const BSONObj query(at);
        const BSONElement wrapped = query.getField("$query");
        return (wrapped.type() == Object ? wrapped.Obj() : query).getOwned();
    }

    static std::string replyTo(const std::string& request, const BSONObj& document) {
        std::string reply;
        appendInt32(&reply, kReplyPrefixSize + document.objsize());
        appendInt32(&reply, nextMessageId());
        appendInt32(&reply, readInt32(request.data() + 4));
        appendInt32(&reply, opReply);
        appendInt32(&reply, 0);
        reply.append(8, '\0');
        appendInt32(&reply, 0);
        appendInt32(&reply, 1);
        reply.append(document.bytes(), static_cast<std::size_t>(document.objsize()));
        return reply;
    }

    // The answer of a server of this wire version, or the empty document
    // when the request goes on to the real server.
    BSONObj ownAnswer(const BSONObj& command) {
        const std::string name = command.isEmpty() ? std::string() : std::string(command.firstElement().fieldName());
        if (name == "isMaster" || name == "ismaster") {
            return BSONObjBuilder()
                .appendBool("ismaster", true)
                .append("maxBsonObjectSize", 16 * 1024 * 1024)
                .append("maxMessageSizeBytes", kMaxMessageSizeBytes)
                .append("maxWireVersion", _maxWireVersion)
                .append("minWireVersion", 0)
                .append("ok", 1.0)
                .obj();
        }
        if (name == "insert" || name == "update" || name == "delete") {
            _refusedWriteCommands++;
            return BSONObjBuilder()
                .append("ok", 0.0)
                .append("errmsg", "no such cmd: " + name)
                .append("code", 59)
                .append("bad cmd", command)
                .obj();
        }
        if (name == "getLastError" || name == "getlasterror")
            _lastErrorQueries++;
        return BSONObj();
    }

    void serve(int clientFd, int targetFd) {
        std::string request;
        while (readMessage(clientFd, &request)) {
            const int op = readInt32(request.data() + 12);
            if (op == dbQuery) {
                const BSONObj answer = ownAnswer(commandOf(request));
                if (!answer.isEmpty()) {
                    const std::string reply = replyTo(request, answer);
                    if (!writeAll(clientFd, reply.data(), reply.size()))
                        break;
                    continue;
                }
            }
            if (op == dbInsert || op == dbUpdate || op == dbDelete)
                _legacyWrites++;
            if (!writeAll(targetFd, request.data(), request.size()))
                break;
            if (op == dbQuery || op == dbGetMore) {
                std::string reply;
                if (!readMessage(targetFd, &reply) || !writeAll(clientFd, reply.data(), reply.size()))
                    break;
            }
        }
        platform::shutdownSocket(clientFd);
        platform::shutdownSocket(targetFd);
    }

    const int _maxWireVersion;
    std::atomic<int> _legacyWrites{0};
    std::atomic<int> _lastErrorQueries{0};
    std::atomic<int> _refusedWriteCommands{0};
    // Last: its connections' threads use the counts, and it joins them.
    unittest::LoopbackProxy _proxy;
};

BSONObj startingDocument(int id) {
    return BSONObjBuilder().append("_id", id).append("x", id).append("v", id % 3).append("tag", "start").obj();
}

// One generated batch: its command and how many writes it holds.
struct GeneratedBatch {
    BSONObj command;
    int numWrites;
};

// Ordered and unordered inserts with duplicate _ids; updates by _id (with
// upsert, so the upserted _id is the query's and both roads agree on it),
// by a field over several documents (multi), replacements and updates that
// fail on a string field; deletes of one or many; write concerns a lone
// server can satisfy.
GeneratedBatch generateBatch(std::mt19937& random) {
    const auto pick = [&random](int bound) { return static_cast<int>(random() % static_cast<unsigned>(bound)); };
    const int kind = pick(3);
    const int numWrites = 1 + pick(5);
    BSONObjBuilder command;
    BSONArrayBuilder writes;
    for (int i = 0; i < numWrites; i++) {
        if (kind == 0) {
            const int id = pick(kStartingDocuments + 5);
            writes.append(BSONObjBuilder().append("_id", id).append("x", id).append("tag", "inserted").obj());
            continue;
        }
        BSONObjBuilder write;
        const int id = pick(kStartingDocuments + 5);
        const bool byId = pick(2) == 0;
        const BSONObj query = byId ? BSONObjBuilder().append("_id", id).obj()
                                   : BSONObjBuilder().append("v", pick(4)).obj();
        write.append("q", query);
        if (kind == 1) {
            const int form = pick(4);
            if (form == 0)
                write.append("u", BSONObjBuilder().append("x", id).append("tag", "replaced").obj());
            else if (form == 1)
                write.append("u", fromjson("{$inc: {tag: 1}}"));
            else if (form == 2)
                write.append("u", fromjson("{$set: {tag: 'same'}}"));
            else
                write.append("u", BSONObjBuilder().append("$set", BSONObjBuilder().append("tag", "set" + std::to_string(i)).obj()).obj());
            write.appendBool("multi", form != 0 && pick(2) == 0);
            write.appendBool("upsert", byId && pick(2) == 0);
        } else {
            write.append("limit", pick(2));
        }
        writes.append(write.obj());
    }
    command.append(kind == 0 ? "insert" : kind == 1 ? "update" : "delete", "items");
    command.appendArray(kind == 0 ? "documents" : kind == 1 ? "updates" : "deletes", writes.arr());
    command.appendBool("ordered", pick(2) == 0);
    const int concern = pick(3);
    if (concern == 1)
        command.append("writeConcern", fromjson("{w: 1}"));
    else if (concern == 2)
        command.append("writeConcern", fromjson("{w: 1, wtimeout: 5000}"));
    return {command.obj(), numWrites};
}

std::unique_ptr<BatchedCommandRequest> requestOf(const BSONObj& command) {
    return cluster_write_test::requestFromCommand(command, kNs);
}

// The fields both roads must agree on: ok, n, upserted (index and _id),
// the index and code of every write error, and the write-concern error's
// code.
BSONObj comparable(const BatchedCommandResponse& response) {
    BSONObjBuilder fields;
    fields.append("ok", response.getOk());
    fields.append("n", response.getN());
    BSONArrayBuilder upserted(fields.subarrayStart("upserted"));
    for (const BatchedUpsertDetail* detail : response.isUpsertDetailsSet() ? response.getUpsertDetails()
                                                                           : std::vector<BatchedUpsertDetail*>{})
        upserted.append(BSONObjBuilder().append("index", detail->getIndex()).appendElements(detail->getUpsertedID()).obj());
    upserted.done();
    BSONArrayBuilder errors(fields.subarrayStart("writeErrors"));
    for (const WriteErrorDetail* error : response.isErrDetailsSet() ? response.getErrDetails()
                                                                    : std::vector<WriteErrorDetail*>{})
        errors.append(BSONObjBuilder().append("index", error->getIndex()).append("code", error->getErrCode()).obj());
    errors.done();
    if (response.isWriteConcernErrorSet())
        fields.append("writeConcernError", response.getWriteConcernError()->getErrCode());
    return fields.obj();
}

class LegacyWriteEndToEndTest : public ::testing::Test {
protected:
    LegacyWriteEndToEndTest() : _cluster(1), _fake(_cluster.port(0), kFakeMaxWireVersion) {
        sharding_test::clearShardRegistry();
        sharding_test::registerShard(kLegacyShard, _fake.host());
        sharding_test::registerShard(kDirectShard, _cluster.host(0));
        _data = _cluster.connect(0);
    }
    ~LegacyWriteEndToEndTest() override {
        sharding_test::clearShardRegistry();
        ShardConnection::clearPools();
    }

    void resetDocuments() {
        _data->dropCollection(kNs);
        for (int id = 0; id < kStartingDocuments; id++)
            _data->insert(kNs, startingDocument(id));
        ASSERT_EQ(_data->getLastError(std::string(kDb)), "");
    }

    std::vector<BSONObj> documents() {
        std::vector<BSONObj> docs;
        auto cursor = _data->query(kNs, Query(BSONObj()).sort("_id"));
        while (cursor && cursor->more())
            docs.push_back(cursor->next().getOwned());
        return docs;
    }

    // The client reply of the batch through the executor, with every write
    // routed to one shard.
    void execute(const BatchedCommandRequest& request, const std::string& shardName,
                 BatchedCommandResponse* response) {
        cluster_write_test::FakeTargeter targeter(kNs, {{INT_MIN, shardName, ChunkVersion::ignored()}});
        DBClientShardResolver resolver;
        DBClientMultiCommand dispatcher;
        BatchWriteExec exec(&targeter, &resolver, &dispatcher);
        exec.executeBatch(request, response);
    }

    TestCluster _cluster;
    LegacyWireFake _fake;
    std::unique_ptr<DBClientConnection> _data;
};

TEST_F(LegacyWriteEndToEndTest, ServerWithoutWriteCommandsGetsLegacyWritesAndAnswersAsOneWithThem) {
    std::mt19937 random(20140401);
    constexpr int kBatches = 60;
    int legacyWritesSeen = 0;
    for (int round = 0; round < kBatches; round++) {
        const GeneratedBatch batch = generateBatch(random);
        SCOPED_TRACE(batch.command.toString());
        const auto request = requestOf(batch.command);

        resetDocuments();
        BatchedCommandResponse direct;
        execute(*request, kDirectShard, &direct);
        const std::vector<BSONObj> directDocuments = documents();

        resetDocuments();
        _fake.resetCounts();
        BatchedCommandResponse legacy;
        execute(*request, kLegacyShard, &legacy);
        const std::vector<BSONObj> legacyDocuments = documents();

        ASSERT_EQ(direct.getOk(), 1) << direct.toBSON();
        EXPECT_EQ(comparable(legacy).toString(), comparable(direct).toString()) << "legacy " << legacy.toBSON() << "\ndirect "
                                                          << direct.toBSON();
        if (request->getBatchType() == BatchedCommandRequest::BatchType_Update) {
            EXPECT_EQ(legacy.getNModified(), 0) << legacy.toBSON();
            EXPECT_LE(direct.getNModified(), direct.getN()) << direct.toBSON();
        }
        EXPECT_EQ(legacyDocuments.size(), directDocuments.size());
        for (std::size_t i = 0; i < std::min(legacyDocuments.size(), directDocuments.size()); i++)
            EXPECT_EQ(legacyDocuments[i].toString(), directDocuments[i].toString());

        // One legacy message and one last-error query per write the server
        // was given: all of an unordered batch, an ordered one up to its
        // first error.
        int sent = batch.numWrites;
        if (request->getOrdered() && direct.isErrDetailsSet())
            sent = direct.getErrDetails().front()->getIndex() + 1;
        EXPECT_EQ(_fake.refusedWriteCommands(), 0);
        EXPECT_EQ(_fake.legacyWrites(), sent);
        EXPECT_GE(_fake.lastErrorQueries(), sent);
        legacyWritesSeen += _fake.legacyWrites();
    }
    EXPECT_GT(legacyWritesSeen, kBatches);
}

// A write concern a lone server refuses is where the roads part: the write
// command checks it first and refuses the batch with nothing written; the
// legacy road learns of it from the last write's last-error query, after
// the writes, which stay done. Both replies are the same failure.
TEST_F(LegacyWriteEndToEndTest, AWriteConcernALoneServerRefusesFailsBothRoadsButTheLegacyWritesStayDone) {
    const auto request = requestOf(fromjson("{insert: 'items', ordered: false, writeConcern: {w: 2, wtimeout: 200}, "
                                            "documents: [{_id: 20, x: 20}, {_id: 21, x: 21}]}"));
    resetDocuments();
    BatchedCommandResponse direct;
    execute(*request, kDirectShard, &direct);
    EXPECT_EQ(direct.getOk(), 0) << direct.toBSON();
    EXPECT_EQ(direct.getErrCode(), ErrorCode::BadValue) << direct.toBSON();
    EXPECT_EQ(documents().size(), static_cast<std::size_t>(kStartingDocuments));

    resetDocuments();
    _fake.resetCounts();
    BatchedCommandResponse legacy;
    execute(*request, kLegacyShard, &legacy);
    EXPECT_EQ(legacy.getOk(), 0) << legacy.toBSON();
    EXPECT_EQ(legacy.getErrCode(), ErrorCode::BadValue) << legacy.toBSON();
    EXPECT_EQ(_fake.legacyWrites(), 2);
    EXPECT_EQ(documents().size(), static_cast<std::size_t>(kStartingDocuments + 2));
}

}  // namespace
}  // namespace legacy_write_end_to_end
}  // namespace telvo
