// End-to-end tests of a shard's sharding state over test servers: one plays
// the config server and two are --shardsvr shards; the test plays the router,
// writing the collection's catalog on the config server and talking to the
// shards over the wire as a router would. Covered: setShardVersion's first
// contact and the config-server string it fixes, the version check's texts
// in the stale-configuration reply to a legacy query, a stale legacy write
// turned into a writeback that writebacklisten hands to the router, and a
// config-server string that cannot be set up leaving sharding off.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/util/net/message.h"

namespace telvo {
namespace shard_state_end_to_end_test {

using unittest::TestCluster;
using unittest::WriteLedger;

// The fixture seeds the config server with a collection split into two chunks, and each test then
// opens connections to the shards and declares versions on them with setShardVersion. A declared
// version belongs to its connection, so a test makes a router stale by changing the catalog and
// letting a different connection bring the shard up to date. Config writes pass through
// upsertConfig, which also notes them in _configWrites; the destructor compares that map with what
// the config server holds. A change to the catalog that bypasses the map therefore has to adjust
// it, as removeChunks does.
constexpr std::size_t kConfigMember = 0;
constexpr std::size_t kShard0 = 1;
constexpr std::size_t kShard1 = 2;
constexpr char kNs[] = "test.c";
const OID kEpoch("5a00000000000000000000e1");
const OID kRecreatedEpoch("5a00000000000000000000e2");
// A stale reply must carry exactly these two bits, so the tests compare for equality. For a
// current version they only mask with them, since other result flags may be set then.
constexpr int kStaleFlags = ResultFlag_ErrSet | ResultFlag_ShardConfigStale;
// setShardVersion sends this id as serverID on each connection, and the writeback test passes the
// same id to writebacklisten. With differing ids the listener would not be asking for the queue
// that the stale write went to.
const OID kRouterId("5a0000000000000000000a01");

BSONObj keyBound(int a) {
    return BSONObjBuilder().append("a", a).obj();
}
BSONObj minBound() {
    BSONObjBuilder b;
    b.appendMinKey("a");
    return b.obj();
}
BSONObj maxBound() {
    BSONObjBuilder b;
    b.appendMaxKey("a");
    return b.obj();
}

// When the reply holds no document, first stays an empty object and only flags tells the outcome.
struct LegacyReply {
    int flags = 0;
    BSONObj first;
};

// A legacy query of ns and the reply's flags and first document.
LegacyReply legacyQuery(DBClientConnection& connection, const std::string& ns) {
    // The request is built and sent as a raw message because the tests need the reply's result
    // flags next to its document. It asks for one document, skips none, and sets no field
    // selection or options.
    Message request;
    assembleQueryRequest(ns, BSONObj(), 1, 0, nullptr, 0, request);
    Message response;
    EXPECT_TRUE(connection.call(request, response));
    LegacyReply reply;
    QueryResult result(response.singleData());
    reply.flags = result.resultFlags();
    // An empty result has no document to read at data(). The copy must be owned because the data
    // lies in response, which is gone once this function returns.
    if (result.nReturned() > 0)
        reply.first = BSONObj(result.data()).getOwned();
    return reply;
}

class ShardStateEndToEndTest : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so the cluster is up and _config is connected
    // when the first catalog document is written.
    ShardStateEndToEndTest() {
        writeCollection(kEpoch);
        // shard0000 holds [MinKey, 0) at 1|0, shard0001 [0, MaxKey) at 1|1.
        writeChunk(0, minBound(), keyBound(0), ChunkVersion(1, 0, kEpoch), "shard0000");
        writeChunk(1, keyBound(0), maxBound(), ChunkVersion(1, 1, kEpoch), "shard0001");
    }
    // The body runs before the members are destroyed, so the servers are still up. The check reads
    // through a new connection and covers the last document written under each _id, not the ones
    // it replaced.
    ~ShardStateEndToEndTest() override {
        WriteLedger configLedger;
        for (const auto& [key, doc] : _configWrites)
            configLedger.record(key.first, doc);
        auto config = _cluster.connect(kConfigMember);
        EXPECT_TRUE(configLedger.heldBy(*config));
    }

    // Calling this again with another epoch is how a test recreates the collection; the other
    // fields stay the same.
    void writeCollection(const OID& epoch) {
        CollectionType collection;
        collection.setNs(kNs);
        collection.setKeyPattern(fromjson("{a: 1}"));
        collection.setUnique(false);
        collection.setUpdatedAt(Date_t(1000));
        collection.setEpoch(epoch);
        collection.setDropped(false);
        upsertConfig(CollectionType::ConfigNS, collection.toBSON());
    }
    // The id makes the chunk's name, so 0 gives test.c-0. Tests reuse an id to move a chunk or
    // raise its version, and take a new one, such as 10, for a chunk of the recreated collection.
    void writeChunk(int id, const BSONObj& min, const BSONObj& max, const ChunkVersion& version,
                    const std::string& shard) {
        ChunkType chunk;
        chunk.setName(std::string(kNs) + "-" + std::to_string(id));
        chunk.setNs(kNs);
        chunk.setMin(min);
        chunk.setMax(max);
        chunk.setVersion(version);
        chunk.setShard(shard);
        upsertConfig(ChunkType::ConfigNS, chunk.toBSON());
    }
    void removeChunks() {
        _config->remove(ChunkType::ConfigNS, Query(BSONObjBuilder().append("ns", kNs).obj()));
        EXPECT_EQ("", _config->getLastError());
        // Without this the destructor would still expect the removed chunks. Dropping every chunk
        // entry is right because all chunks written here belong to kNs; the entry of the
        // collection document stays.
        std::erase_if(_configWrites, [](const auto& write) { return write.first.first == ChunkType::ConfigNS; });
    }
    // Replaces the document of its _id on the config server; the last
    // acknowledged one of each _id is checked at the end.
    void upsertConfig(const std::string& ns, const BSONObj& doc) {
        // The query names only the _id, so an existing document is matched whatever its other
        // fields hold, and the upsert inserts one when there is none.
        BSONObjBuilder byId;
        byId.append(doc.getField("_id"));
        _config->update(ns, Query(byId.obj()), doc, true);
        // A failed assertion returns from here, so a write that was not acknowledged never enters
        // _configWrites.
        ASSERT_EQ("", _config->getLastError()) << doc;
        _configWrites[{ns, doc.getField("_id").str()}] = doc.getOwned();
    }

    std::string configdb() const {
        return _cluster.host(kConfigMember);
    }
    // The result of runCommand is dropped on purpose: several tests expect a command to fail and
    // read ok and errmsg from the reply themselves.
    BSONObj command(DBClientConnection& connection, const BSONObj& cmd) {
        BSONObj reply;
        connection.runCommand("admin", cmd, reply);
        return reply.getOwned();
    }
    // A null version sends the init form, with an empty collection name and init: true, which
    // concerns the shard as a whole. A non-null one declares that version for kNs. An empty
    // configString means the cluster's real config server.
    BSONObj setShardVersion(DBClientConnection& connection, const std::string& shard, const ChunkVersion* version,
                            bool authoritative, const std::string& configString = std::string()) {
        BSONObjBuilder cmd;
        cmd.append("setShardVersion", version ? std::string(kNs) : std::string());
        cmd.append("configdb", configString.empty() ? configdb() : configString);
        cmd.append("serverID", kRouterId);
        cmd.append("shard", shard);
        if (version)
            version->appendTo(cmd, "version");
        else
            cmd.append("init", true);
        cmd.append("authoritative", authoritative);
        return command(connection, cmd.obj());
    }
    // A connection of this router that declared version for kNs.
    std::unique_ptr<DBClientConnection> versionedConnection(std::size_t member, const std::string& shard,
                                                            const ChunkVersion& version) {
        auto connection = _cluster.connect(member);
        const BSONObj reply = setShardVersion(*connection, shard, &version, true);
        // This expectation is not fatal, so the caller gets the connection even after a refused
        // declaration.
        EXPECT_TRUE(reply.getField("ok").trueValue()) << reply;
        return connection;
    }

    // The order of the three option lists has to match kConfigMember, kShard0 and kShard1. The
    // cluster is declared before _config because _config connects to it during initialisation and
    // must be destroyed first.
    TestCluster _cluster{{{}, {"--shardsvr"}, {"--shardsvr"}}};
    std::unique_ptr<DBClientConnection> _config = _cluster.connect(kConfigMember);
    // The acknowledged config documents by namespace and _id.
    std::map<std::pair<std::string, std::string>, BSONObj> _configWrites;
};

TEST_F(ShardStateEndToEndTest, FirstContactNeedsAuthorityAndFixesTheConfigServers) {
    auto router = _cluster.connect(kShard0);
    const BSONObj first = setShardVersion(*router, "shard0000", nullptr, false);
    EXPECT_FALSE(first.getField("ok").trueValue()) << first;
    EXPECT_TRUE(first.getField("need_authoritative").trueValue()) << first;
    EXPECT_EQ("first setShardVersion", first.getField("errmsg").str());
    // The refused contact must leave no trace: sharding is still off, so the authoritative init
    // below is again a first one.
    EXPECT_FALSE(command(*router, fromjson("{shardingState: 1}")).getField("enabled").trueValue());

    const BSONObj init = setShardVersion(*router, "shard0000", nullptr, true);
    EXPECT_TRUE(init.getField("ok").trueValue()) << init;
    EXPECT_TRUE(init.getField("initialized").trueValue()) << init;
    EXPECT_EQ(NumberInt, init.getField("minWireVersion").type());
    EXPECT_EQ(0, init.getField("minWireVersion").numberInt());
    EXPECT_EQ(2, init.getField("maxWireVersion").numberInt());

    const BSONObj state = command(*router, fromjson("{shardingState: 1}"));
    EXPECT_TRUE(state.getField("enabled").trueValue()) << state;
    EXPECT_EQ(configdb(), state.getField("configServer").str());
    EXPECT_EQ("shard0000", state.getField("shardName").str());

    auto otherRouter = _cluster.connect(kShard0);
    const std::string otherConfig = "127.0.0.1:1";
    const BSONObj refused = setShardVersion(*otherRouter, "shard0000", nullptr, true, otherConfig);
    EXPECT_FALSE(refused.getField("ok").trueValue()) << refused;
    // binaryEqual compares the bytes, so the order and types of the two fields count as well as
    // their values.
    EXPECT_TRUE(BSONObjBuilder()
                    .append("stored", configdb())
                    .append("given", otherConfig)
                    .obj()
                    .binaryEqual(refused.getField("configdb").Obj()))
        << refused;
    EXPECT_EQ("telvos specified a different config database string : stored : " + configdb() +
                  " vs given : " + otherConfig,
              refused.getField("errmsg").str());
    // The refusal must not replace the string fixed by the first router.
    EXPECT_EQ(configdb(), command(*router, fromjson("{shardingState: 1}")).getField("configServer").str());
}

// Sharding must not be on with config servers the shard cannot set up.
TEST_F(ShardStateEndToEndTest, AConfigServerStringThatCannotBeSetUpLeavesShardingOff) {
    auto router = _cluster.connect(kShard1);
    // The same host listed twice, for example h:1,h:1, is the string that the shard cannot set up.
    const std::string twice = configdb() + "," + configdb();
    const BSONObj refused = setShardVersion(*router, "shard0001", nullptr, true, twice);
    EXPECT_FALSE(refused.getField("ok").trueValue()) << refused;
    const BSONObj state = command(*router, fromjson("{shardingState: 1}"));
    EXPECT_FALSE(state.getField("enabled").trueValue()) << state;

    // The same connection now succeeds with the proper string, which shows that the refused one
    // was not kept; otherwise this would fail as a different config database.
    const BSONObj init = setShardVersion(*router, "shard0001", nullptr, true);
    EXPECT_TRUE(init.getField("initialized").trueValue()) << init;
    EXPECT_EQ(configdb(), command(*router, fromjson("{shardingState: 1}")).getField("configServer").str());
}

TEST_F(ShardStateEndToEndTest, AStaleLegacyQueryIsAnsweredWithTheVersionCheckText) {
    auto declared = versionedConnection(kShard0, "shard0000", ChunkVersion(1, 0, kEpoch));
    EXPECT_EQ(0, legacyQuery(*declared, kNs).flags & kStaleFlags) << "the declared version is current";
    const BSONObj shardVersion = command(*declared, BSONObjBuilder().append("getShardVersion", kNs).obj());
    EXPECT_EQ(ChunkVersion(1, 0, kEpoch).combined(), shardVersion.getField("global").date().millis)
        << shardVersion;
    EXPECT_TRUE(shardVersion.getField("inShardedMode").trueValue());

    // In shard mode without a declaration for the collection.
    auto undeclared = _cluster.connect(kShard0);
    // The init form puts this connection in shard mode but names no collection, so the query that
    // follows has no version for kNs.
    setShardVersion(*undeclared, "shard0000", nullptr, true);
    const LegacyReply noVersion = legacyQuery(*undeclared, kNs);
    EXPECT_EQ(kStaleFlags, noVersion.flags);
    EXPECT_EQ("this shard contains versioned chunks for test.c, but no version set in request",
              noVersion.first.getField("$err").str());
    EXPECT_EQ(kNs, noVersion.first.getField("ns").str());
    std::vector<std::string> fields;
    // The names are gathered in document order, so the comparison fixes the order of the fields as
    // well as their presence.
    for (BSONObjIterator it(noVersion.first); it.hasMore();)
        fields.push_back(it.next().fieldName());
    EXPECT_EQ((std::vector<std::string>{"$err", "ns", "vWanted", "vWantedEpoch", "vReceived", "vReceivedEpoch"}),
              fields);
    EXPECT_EQ(kEpoch, noVersion.first.getField("vWantedEpoch").oid());

    // shard0000's only chunk moves to shard0001; a refresh on another
    // connection leaves shard0000 with no chunk.
    writeChunk(0, minBound(), keyBound(0), ChunkVersion(2, 0, kEpoch), "shard0001");
    // The refresh needs its own connection: sent on declared, it would replace the 1|0 that has to
    // stay stale there.
    auto refresher = _cluster.connect(kShard0);
    const ChunkVersion moved(2, 0, kEpoch);
    const BSONObj refresh = setShardVersion(*refresher, "shard0000", &moved, true);
    // The shard's version for the collection is now zero, as it owns no chunk. The reply to the
    // refresh is not checked, only shown if this fails.
    EXPECT_EQ(0, command(*refresher, BSONObjBuilder().append("getShardVersion", kNs).obj())
                     .getField("global")
                     .date().millis)
        << refresh;
    const LegacyReply noChunks = legacyQuery(*declared, kNs);
    EXPECT_EQ(kStaleFlags, noChunks.flags);
    EXPECT_EQ("this shard no longer contains chunks for test.c, the collection may have been dropped",
              noChunks.first.getField("$err").str());

    // The collection is dropped and recreated under another epoch.
    removeChunks();
    writeCollection(kRecreatedEpoch);
    writeChunk(10, minBound(), maxBound(), ChunkVersion(1, 0, kRecreatedEpoch), "shard0000");
    auto recreated = versionedConnection(kShard0, "shard0000", ChunkVersion(1, 0, kRecreatedEpoch));
    EXPECT_EQ(0, legacyQuery(*recreated, kNs).flags & kStaleFlags);
    // Both sides are at 1|0 here, so the epoch alone makes this query stale.
    const LegacyReply otherEpoch = legacyQuery(*declared, kNs);
    EXPECT_EQ(kStaleFlags, otherEpoch.flags);
    EXPECT_EQ("version epoch mismatch detected for test.c, the collection may have been dropped and recreated",
              otherEpoch.first.getField("$err").str());
    EXPECT_EQ(kRecreatedEpoch, otherEpoch.first.getField("vWantedEpoch").oid());
    EXPECT_EQ(kEpoch, otherEpoch.first.getField("vReceivedEpoch").oid());
}

TEST_F(ShardStateEndToEndTest, AStaleLegacyWriteIsNotAppliedAndReachesItsRouterAsAWriteback) {
    WriteLedger shardLedger;
    // This connection never sends setShardVersion, so its operations are not held to a version.
    // Later it can read the shard's data directly to see whether the stale insert was applied.
    auto unversioned = _cluster.connect(kShard0);
    EXPECT_TRUE(shardLedger.insert(*unversioned, kNs, fromjson("{_id: 1, a: -1}")));

    auto stale = versionedConnection(kShard0, "shard0000", ChunkVersion(1, 0, kEpoch));
    EXPECT_TRUE(shardLedger.insert(*stale, kNs, fromjson("{_id: 2, a: -2}"))) << "current: applied";

    // A migration into shard0000 raises the major version; another router
    // connection makes the shard load it.
    writeChunk(1, keyBound(0), maxBound(), ChunkVersion(2, 0, kEpoch), "shard0000");
    // The returned connection is dropped at once; only its effect on the shard is wanted. The
    // shard then holds chunk 0 at 1|0 and chunk 1 at 2|0, and its version is the higher, 2|0.
    versionedConnection(kShard0, "shard0000", ChunkVersion(2, 0, kEpoch));

    const LegacyReply query = legacyQuery(*stale, kNs);
    EXPECT_EQ(kStaleFlags, query.flags);
    EXPECT_EQ("version mismatch detected for test.c, stored major version 2 does not match received 1",
              query.first.getField("$err").str());

    const BSONObj staleDoc = fromjson("{_id: 3, a: -3}");
    // A legacy insert gets no reply, so its outcome has to be asked for with getlasterror on the
    // same connection. The document is not recorded in shardLedger, as it must not be stored.
    stale->insert(kNs, staleDoc);
    const BSONObj lastError = command(*stale, fromjson("{getlasterror: 1}"));
    // A write turned into a writeback is not reported as an error; the id in writeback is the sign
    // that it was not applied.
    EXPECT_TRUE(lastError.getField("err").type() == Null) << lastError;
    ASSERT_EQ(ObjectId, lastError.getField("writeback").type()) << lastError;
    EXPECT_TRUE(unversioned->findOne(kNs, Query(fromjson("{_id: 3}"))).isEmpty()) << "not applied";

    const BSONObj queued = command(*unversioned, fromjson("{writeBacksQueued: 1}"));
    EXPECT_EQ(1, queued.getField("totalOpsQueued").numberInt()) << queued;

    auto listener = _cluster.connect(kShard0);
    const BSONObj collected = command(*listener, BSONObjBuilder().append("writebacklisten", kRouterId).obj());
    ASSERT_TRUE(collected.getField("ok").trueValue()) << collected;
    const BSONObj data = collected.getField("data").Obj();
    EXPECT_TRUE(data.getField("writeBack").trueValue()) << data;
    EXPECT_EQ(kNs, data.getField("ns").str());
    EXPECT_EQ(NumberLong, data.getField("connectionId").type());
    // version is what the shard holds and yourVersion is what the stale connection declared, 2|0
    // against 1|0.
    EXPECT_EQ(ChunkVersion(2, 0, kEpoch).combined(), data.getField("version").date().millis);
    EXPECT_EQ(ChunkVersion(1, 0, kEpoch).combined(), data.getField("yourVersion").date().millis);
    EXPECT_EQ(lastError.getField("writeback").oid(), data.getField("id").oid());
    int msgLength = 0;
    const char* msg = data.getField("msg").binData(msgLength);
    // A wire message starts with a header of 16 bytes: its total length at offset 0 and its
    // operation code at offset 12. The numbers are copied out with memcpy because msg need not be
    // aligned for an int.
    ASSERT_GT(msgLength, 16);
    int declaredLength;
    std::memcpy(&declaredLength, msg, sizeof declaredLength);
    EXPECT_EQ(msgLength, declaredLength);
    int opCode;
    std::memcpy(&opCode, msg + 12, sizeof opCode);
    EXPECT_EQ(dbInsert, opCode);
    // The length is given explicitly because the message contains zero bytes, which would cut a C
    // string short.
    const std::string message(msg, static_cast<std::size_t>(msgLength));
    EXPECT_NE(std::string::npos, message.find(std::string(staleDoc.bytes(), staleDoc.objsize())))
        << "the whole request, the document included";

    // Collecting the writeback empties the queue, and the shard still holds documents 1 and 2.
    EXPECT_FALSE(command(*unversioned, fromjson("{writeBacksQueued: 1}")).getField("hasOpsQueued").trueValue());
    EXPECT_TRUE(shardLedger.heldBy(*unversioned));
}

}  // namespace shard_state_end_to_end_test
}  // namespace telvo
