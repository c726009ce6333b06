// End-to-end tests of a shard's chunk commands: one test server plays the
// config server and two play shards (started with --shardsvr); the test
// plays the router, writing the catalog of a sharded collection itself and
// reading it back through the router's chunk manager. splitChunk and
// mergeChunks are sent to a shard as a router sends them; a map-reduce over
// a collection sharded across both shards, finished with
// mapreduce.shardedfinish, answers what it answers over the same documents
// unsharded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/shard/chunk_merge.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/s/catalog/types/type_shard.h"
#include "telvo/tools/test_cluster_test_support.h"

namespace telvo {
namespace {

using unittest::TestCluster;
using unittest::WriteLedger;

constexpr std::size_t kSsmConfig = 0;
constexpr std::size_t kSsmShard0 = 1;
constexpr std::size_t kSsmShard1 = 2;
const OID kSsmEpoch("0123456789abcdef0badcafe");

BSONObj ssmKey(int x) {
    return BSONObjBuilder().append("x", x).obj();
}
BSONObj ssmMinKey() {
    return BSONObjBuilder().appendMinKey("x").obj();
}
BSONObj ssmMaxKey() {
    return BSONObjBuilder().appendMaxKey("x").obj();
}

// One chunk of the catalog a test writes.
struct SsmChunk {
    BSONObj min;
    BSONObj max;
    std::string shard;
};

class ShardSplitMergeEndToEndTest : public ::testing::Test {
protected:
    ShardSplitMergeEndToEndTest() {
        sharding_test::clearShardRegistry();
        grid.clearDatabases();
        std::string reason;
        EXPECT_TRUE(configServer.init(configHost(), &reason)) << reason;
        _config = _cluster.connect(kSsmConfig);
        for (std::size_t member : {kSsmShard0, kSsmShard1}) {
            ShardType shard;
            shard.setName(shardName(member));
            shard.setHost(_cluster.host(member));
            EXPECT_TRUE(_ledgers[kSsmConfig].insert(*_config, "config.shards", shard.toBSON()));
        }
        Shard::reloadShardInfo();
    }
    ~ShardSplitMergeEndToEndTest() override {
        grid.clearDatabases();
        sharding_test::clearShardRegistry();
        ShardConnection::clearPools();
        ScopedDbConnection::clearGlobalPool();
    }

    std::string configHost() const {
        return _cluster.host(kSsmConfig);
    }
    static std::string shardName(std::size_t member) {
        return member == kSsmShard0 ? "shard0" : "shard1";
    }

    // The catalog of ns sharded on keyPattern: its config.collections
    // document and the chunks at versions 1|0, 1|1, ... in order.
    void shardCollection(const std::string& ns, const std::vector<SsmChunk>& chunks,
                         const BSONObj& keyPattern = fromjson("{x: 1}")) {
        CollectionType collection;
        collection.setNs(ns);
        collection.setKeyPattern(keyPattern);
        collection.setUnique(false);
        collection.setUpdatedAt(Date_t(1));
        collection.setEpoch(kSsmEpoch);
        ASSERT_TRUE(_ledgers[kSsmConfig].insert(*_config, "config.collections", collection.toBSON()));
        const ChunkManager manager(ns, ShardKeyPattern(keyPattern), false);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const ChunkVersion version(1, static_cast<int>(i), kSsmEpoch);
            const Chunk chunk(&manager, chunks[i].min, chunks[i].max,
                              Shard(chunks[i].shard, chunks[i].shard == "shard0" ? _cluster.host(kSsmShard0)
                                                                                 : _cluster.host(kSsmShard1)),
                              version);
            BSONObjBuilder doc;
            chunk.writeConfigDocument(doc, version);
            _config->insert(ChunkType::ConfigNS, doc.obj());
            ASSERT_EQ("", _config->getLastError());
        }
    }

    // Documents {_id, x} for each x, on the member, with the shard key's index.
    void insertOn(std::size_t member, const std::string& ns, const std::vector<int>& xs) {
        auto shard = _cluster.connect(member);
        for (int x : xs) {
            const BSONObj doc = BSONObjBuilder().append("_id", x).append("x", x).append("g", x % 3).obj();
            ASSERT_TRUE(_ledgers[member].insert(*shard, ns, doc)) << doc;
        }
        ASSERT_TRUE(shard->ensureIndex(ns, fromjson("{x: 1}")));
    }

    // The router's view of ns, loaded afresh from the config server.
    ChunkManagerPtr routing(const std::string& ns) {
        auto manager = std::make_shared<ChunkManager>(ns, ShardKeyPattern(fromjson("{x: 1}")), false);
        manager->loadExistingRanges(configHost());
        return manager;
    }
    // Each chunk as "<min> -> <max> on <shard> at <major>|<minor>"; every
    // chunk document of ns carries the collection's epoch.
    std::vector<std::string> chunkTexts(const ChunkManager& manager) {
        std::vector<std::string> texts;
        for (const auto& entry : manager.getChunkMap()) {
            const Chunk& chunk = *entry.second;
            const ChunkVersion version = chunk.lastmodVersion();
            texts.push_back(chunk.getMin().toString() + " -> " + chunk.getMax().toString() + " on " +
                            chunk.getShard().getName() + " at " + std::to_string(version.majorNumber()) + "|" +
                            std::to_string(version.minorNumber()));
        }
        auto cursor = _config->query(ChunkType::ConfigNS, Query(BSONObjBuilder().append("ns", manager.getns()).obj()));
        while (cursor && cursor->more()) {
            const BSONObj doc = cursor->next();
            EXPECT_EQ(kSsmEpoch, doc.getField("lastmodEpoch").oid()) << doc;
        }
        return texts;
    }
    static std::string chunkText(const BSONObj& min, const BSONObj& max, const char* shard, int minor) {
        return min.toString() + " -> " + max.toString() + " on " + shard + " at 1|" + std::to_string(minor);
    }

    // The reply of cmd on the member; a lost connection fails the test with
    // the member's log.
    BSONObj runOn(std::size_t member, const BSONObj& cmd, const std::string& db = "admin") {
        auto connection = _cluster.connect(member);
        BSONObj reply;
        try {
            connection->runCommand(db, cmd, reply);
        } catch (const DBException& e) {
            unittest::waitUntil([&] { return _cluster.member(member).hasEnded(); }, std::chrono::milliseconds(3000));
            const bool ended = _cluster.member(member).hasEnded();
            ADD_FAILURE() << e.toString() << (ended ? "\nended with " + std::to_string(_cluster.member(member).wait()) : "")
                          << "\n" << _cluster.member(member).log();
        }
        return reply.getOwned();
    }
    // A connection to shard0 that declared version for ns, as a router's
    // does before it sends a versioned request.
    std::unique_ptr<DBClientConnection> declaringConnection(const std::string& ns, const ChunkVersion& version) {
        auto connection = _cluster.connect(kSsmShard0);
        BSONObjBuilder cmd;
        cmd.append("setShardVersion", ns);
        cmd.append("configdb", configHost());
        cmd.append("shard", "shard0");
        cmd.append("shardHost", _cluster.host(kSsmShard0));
        version.appendTo(cmd, "version");
        cmd.append("authoritative", true);
        BSONObj reply;
        EXPECT_TRUE(connection->runCommand("admin", cmd.obj(), reply)) << reply;
        return connection;
    }
    // The catalog raises the major version of ns's chunk that starts at min
    // to major: a declaration of an earlier major is stale once the shard
    // has read the catalog again.
    void raiseMajor(const std::string& ns, const BSONObj& min, int major) {
        BSONObjBuilder set;
        set.appendTimestamp("lastmod", static_cast<unsigned long long>(major) << 32);
        _config->update(ChunkType::ConfigNS, Query(BSONObjBuilder().append("_id", Chunk::idFor(ns, min)).obj()),
                        BSONObjBuilder().append("$set", set.obj()).obj());
        ASSERT_EQ("", _config->getLastError());
    }
    // cmd's reply on connection; a lost connection fails the test with
    // shard0's log.
    BSONObj runOnConnection(DBClientConnection& connection, const BSONObj& cmd) {
        BSONObj reply;
        try {
            connection.runCommand("admin", cmd, reply);
        } catch (const DBException& e) {
            ADD_FAILURE() << e.toString() << "\n" << _cluster.member(kSsmShard0).log();
        }
        return reply.getOwned();
    }
    BSONObj splitChunkCommand(const std::string& ns, const BSONObj& min, const BSONObj& max,
                              const std::vector<BSONObj>& splitKeys) {
        BSONObjBuilder cmd;
        cmd.append("splitChunk", ns);
        cmd.append("keyPattern", fromjson("{x: 1}"));
        cmd.append("min", min);
        cmd.append("max", max);
        cmd.append("from", "shard0");
        cmd.appendArrayOfObjects("splitKeys", splitKeys);
        cmd.append("shardId", Chunk::idFor(ns, min));
        cmd.append("configdb", configHost());
        return cmd.obj();
    }
    BSONObj splitChunk(const std::string& ns, const BSONObj& min, const BSONObj& max,
                       const std::vector<BSONObj>& splitKeys) {
        return runOn(kSsmShard0, splitChunkCommand(ns, min, max, splitKeys));
    }
    BSONObj mergeChunks(const std::string& ns, const BSONObj& min, const BSONObj& max) {
        BSONObjBuilder cmd;
        cmd.append("mergeChunks", ns);
        cmd.appendArrayOfObjects("bounds", {min, max});
        cmd.append("config", configHost());
        cmd.append("shardName", "shard0");
        return runOn(kSsmShard0, cmd.obj());
    }
    // The reply of shard0 to the finish of the map-reduce request over the
    // first-phase results both shards left in firstPhase; inputDB is sent
    // when not empty.
    BSONObj finishOnShard0(const BSONObj& mapReduce, const std::string& firstPhase, const std::string& inputDB = "") {
        BSONObjBuilder finish;
        finish.append("mapreduce.shardedfinish", mapReduce);
        finish.append("shardedOutputCollection", firstPhase);
        if (!inputDB.empty())
            finish.append("inputDB", inputDB);
        finish.append("shardCounts", BSONObjBuilder()
                                         .append(_cluster.host(kSsmShard0), BSONObj())
                                         .append(_cluster.host(kSsmShard1), BSONObj())
                                         .obj());
        finish.append("counts", BSONObj());
        return runOn(kSsmShard0, finish.obj(), "test");
    }
    std::vector<BSONObj> changeLog(const std::string& what) {
        std::vector<BSONObj> entries;
        auto cursor = _config->query("config.changelog", Query(BSONObjBuilder().append("what", what).obj()));
        while (cursor && cursor->more())
            entries.push_back(cursor->next().getOwned());
        return entries;
    }

    TestCluster _cluster{std::vector<std::vector<std::string>>{{}, {"--shardsvr"}, {"--shardsvr"}}};
    std::unique_ptr<DBClientConnection> _config;
    // The acknowledged writes on each member.
    std::map<std::size_t, WriteLedger> _ledgers;
    // Every member holds the writes it acknowledged.
    void expectLedgersHeld() {
        for (auto& [member, ledger] : _ledgers)
            EXPECT_TRUE(ledger.heldBy(*_cluster.connect(member))) << member;
    }
};

TEST_F(ShardSplitMergeEndToEndTest, SplitChunkShowsInTheRoutersReload) {
    const std::string ns = "test.split";
    shardCollection(ns, {{ssmMinKey(), ssmMaxKey(), "shard0"}});
    std::vector<int> xs;
    for (int x = 0; x < 100; ++x)
        xs.push_back(x);
    insertOn(kSsmShard0, ns, xs);

    const BSONObj reply = splitChunk(ns, ssmMinKey(), ssmMaxKey(), {ssmKey(50)});
    ASSERT_TRUE(reply.getField("ok").trueValue()) << reply;
    EXPECT_FALSE(reply.hasFieldNamed("shouldMigrate")) << reply;
    EXPECT_EQ(chunkTexts(*routing(ns)), std::vector<std::string>({chunkText(ssmMinKey(), ssmKey(50), "shard0", 1),
                                                                   chunkText(ssmKey(50), ssmMaxKey(), "shard0", 2)}));
    const std::vector<BSONObj> splits = changeLog("split");
    ASSERT_EQ(1u, splits.size());
    const BSONObj details = splits[0].getObjectField("details");
    EXPECT_EQ(ssmKey(50).toString(), details.getObjectField("left").getObjectField("max").toString()) << details;
    EXPECT_EQ(ssmKey(50).toString(), details.getObjectField("right").getObjectField("min").toString()) << details;

    // Two keys: three pieces, three "multi-split" entries; the upper piece
    // of one document is suggested for a move.
    const BSONObj multi = splitChunk(ns, ssmKey(50), ssmMaxKey(), {ssmKey(70), ssmKey(80)});
    ASSERT_TRUE(multi.getField("ok").trueValue()) << multi;
    EXPECT_EQ(3u, changeLog("multi-split").size());
    const BSONObj single = splitChunk(ns, ssmKey(80), ssmMaxKey(), {ssmKey(99)});
    ASSERT_TRUE(single.getField("ok").trueValue()) << single;
    EXPECT_EQ(BSONObjBuilder().append("min", ssmKey(99)).append("max", ssmMaxKey()).obj().toString(),
              single.getObjectField("shouldMigrate").toString());
    EXPECT_EQ(chunkTexts(*routing(ns)),
              std::vector<std::string>({chunkText(ssmMinKey(), ssmKey(50), "shard0", 1),
                                        chunkText(ssmKey(50), ssmKey(70), "shard0", 3),
                                        chunkText(ssmKey(70), ssmKey(80), "shard0", 4),
                                        chunkText(ssmKey(80), ssmKey(99), "shard0", 6),
                                        chunkText(ssmKey(99), ssmMaxKey(), "shard0", 7)}));

    // Stale bounds and keys outside the chunk leave the catalog as it is.
    const std::vector<std::string> before = chunkTexts(*routing(ns));
    const BSONObj stale = splitChunk(ns, ssmKey(50), ssmMaxKey(), {ssmKey(60)});
    EXPECT_EQ("chunk boundaries are outdated (likely a split occurred)", stale.getField("errmsg").str()) << stale;
    EXPECT_EQ(ssmKey(70).toString(), stale.getObjectField("currMax").toString()) << stale;
    const BSONObj outside = splitChunk(ns, ssmKey(50), ssmKey(70), {ssmKey(75)});
    EXPECT_FALSE(outside.getField("ok").trueValue()) << outside;
    EXPECT_EQ(before, chunkTexts(*routing(ns)));
    expectLedgersHeld();
}

// The router's connection declared the collection at 1|0 and the catalog
// has since moved to 2|0. The split reads the catalog afresh and commits;
// its own look at the new pieces afterwards is the shard's, not the
// caller's, and the reply tells of the commit.
TEST_F(ShardSplitMergeEndToEndTest, ASplitOnAConnectionWithAStaleDeclaredVersionAnswersItsCommit) {
    const std::string ns = "test.stalesplit";
    shardCollection(ns, {{ssmMinKey(), ssmMaxKey(), "shard0"}});
    insertOn(kSsmShard0, ns, {1, 2, 3, 99});
    auto router = declaringConnection(ns, ChunkVersion(1, 0, kSsmEpoch));
    raiseMajor(ns, ssmMinKey(), 2);

    const BSONObj reply = runOnConnection(*router, splitChunkCommand(ns, ssmMinKey(), ssmMaxKey(), {ssmKey(99)}));
    ASSERT_TRUE(reply.getField("ok").trueValue()) << reply;
    EXPECT_EQ(BSONObjBuilder().append("min", ssmKey(99)).append("max", ssmMaxKey()).obj().toString(),
              reply.getObjectField("shouldMigrate").toString());
    EXPECT_EQ(chunkTexts(*routing(ns)),
              std::vector<std::string>({ssmMinKey().toString() + " -> " + ssmKey(99).toString() + " on shard0 at 2|1",
                                        ssmKey(99).toString() + " -> " + ssmMaxKey().toString() + " on shard0 at 2|2"}));
    expectLedgersHeld();
}

TEST_F(ShardSplitMergeEndToEndTest, MergeJoinsAdjacentChunksAndRefusesAHole) {
    const std::string ns = "test.merge";
    shardCollection(ns, {{ssmMinKey(), ssmKey(10), "shard0"},
                         {ssmKey(10), ssmKey(20), "shard0"},
                         {ssmKey(20), ssmKey(30), "shard1"},
                         {ssmKey(30), ssmMaxKey(), "shard0"}});
    insertOn(kSsmShard0, ns, {1, 2, 3, 35});

    const BSONObj merged = mergeChunks(ns, ssmMinKey(), ssmKey(20));
    ASSERT_TRUE(merged.getField("ok").trueValue()) << merged;
    EXPECT_EQ(chunkTexts(*routing(ns)), std::vector<std::string>({chunkText(ssmMinKey(), ssmKey(20), "shard0", 4),
                                                                   chunkText(ssmKey(20), ssmKey(30), "shard1", 2),
                                                                   chunkText(ssmKey(30), ssmMaxKey(), "shard0", 3)}));
    const std::vector<BSONObj> merges = changeLog("merge");
    ASSERT_EQ(1u, merges.size());
    const BSONObj details = merges[0].getObjectField("details");
    EXPECT_EQ(2u, details.getField("merged").Array().size()) << details;
    EXPECT_EQ(Timestamp, details.getField("prevShardVersion").type()) << details;

    // Two of this shard's chunks with another shard's chunk between them.
    const BSONObj hole = mergeChunks(ns, ssmMinKey(), ssmMaxKey());
    EXPECT_FALSE(hole.getField("ok").trueValue()) << hole;
    EXPECT_EQ("could not merge chunks, collection " + ns + " has a hole in the range [" + ssmMinKey().toString() +
                  ", " + ssmMaxKey().toString() + ") at [" + ssmKey(20).toString() + ", " + ssmKey(30).toString() +
                  ")",
              hole.getField("errmsg").str());
    // A range of one chunk, and two chunks that both hold documents.
    EXPECT_EQ("could not merge chunks, collection " + ns + " already contains chunk for [" + ssmMinKey().toString() +
                  ", " + ssmKey(20).toString() + ")",
              mergeChunks(ns, ssmMinKey(), ssmKey(20)).getField("errmsg").str());
    EXPECT_EQ(changeLog("merge").size(), 1u);
    expectLedgersHeld();
}

// The merge's commit names the version it saw; when the collection's chunks
// changed since, the config servers refuse it and the catalog keeps the
// other change.
TEST_F(ShardSplitMergeEndToEndTest, AMergeCommitOfAStaleVersionIsRefused) {
    const std::string ns = "test.stale";
    shardCollection(ns, {{ssmMinKey(), ssmKey(10), "shard0"}, {ssmKey(10), ssmMaxKey(), "shard0"}});
    const std::vector<std::string> before = chunkTexts(*routing(ns));

    std::vector<std::unique_ptr<ChunkType>> chunks;
    for (const auto& bounds : {std::make_pair(ssmMinKey(), ssmKey(10)), std::make_pair(ssmKey(10), ssmMaxKey())}) {
        auto chunk = std::make_unique<ChunkType>();
        chunk->setNs(ns);
        chunk->setShard("shard0");
        chunk->setMin(bounds.first);
        chunk->setMax(bounds.second);
        chunks.push_back(std::move(chunk));
    }
    // The collection is at 1|1; a merger that saw 1|0 is too late.
    const BSONObj commit = mergeCommitCommand(chunks, ChunkVersion(1, 0, kSsmEpoch), ChunkVersion(1, 2, kSsmEpoch));
    BSONObj reply;
    EXPECT_FALSE(_config->runCommand("config", commit, reply)) << reply;
    EXPECT_EQ(before, chunkTexts(*routing(ns)));

    // At the version it saw the same commit is applied.
    const BSONObj current = mergeCommitCommand(chunks, ChunkVersion(1, 1, kSsmEpoch), ChunkVersion(1, 2, kSsmEpoch));
    EXPECT_TRUE(_config->runCommand("config", current, reply)) << reply;
    EXPECT_EQ(chunkTexts(*routing(ns)),
              std::vector<std::string>({chunkText(ssmMinKey(), ssmMaxKey(), "shard0", 2)}));
    expectLedgersHeld();
}

TEST_F(ShardSplitMergeEndToEndTest, ShardedMapReduceFinishesAsOverTheUnshardedCollection) {
    const std::string ns = "test.mr";
    shardCollection(ns, {{ssmMinKey(), ssmKey(50), "shard0"}, {ssmKey(50), ssmMaxKey(), "shard1"}});
    std::vector<int> low;
    std::vector<int> high;
    std::vector<int> all;
    for (int x = 0; x < 100; ++x) {
        (x < 50 ? low : high).push_back(x);
        all.push_back(x);
    }
    insertOn(kSsmShard0, ns, low);
    insertOn(kSsmShard1, ns, high);
    insertOn(kSsmShard0, "test.unsharded", all);

    const char* const map = "function() { emit(this.g, {n: 1, sum: this.x}); }";
    const char* const reduce =
        "function(k, vs) { var r = {n: 0, sum: 0}; vs.forEach(function(v) { r.n += v.n; r.sum += v.sum; });"
        " return r; }";
    const auto mapReduce = [&](const std::string& collection, const BSONObj& out) {
        return BSONObjBuilder()
            .append("mapreduce", collection)
            .appendCode("map", map)
            .appendCode("reduce", reduce)
            .append("out", out)
            .obj();
    };

    // The first phase on each shard into a collection of its own.
    const BSONObj firstPhaseOut = BSONObjBuilder().append("replace", "mr_first").obj();
    for (std::size_t member : {kSsmShard0, kSsmShard1}) {
        const BSONObj first = runOn(member, mapReduce("mr", firstPhaseOut), "test");
        ASSERT_TRUE(first.getField("ok").trueValue()) << first;
    }
    const BSONObj finished =
        finishOnShard0(mapReduce("mr", BSONObjBuilder().append("inline", 1).obj()), "mr_first", "test");
    ASSERT_TRUE(finished.getField("ok").trueValue()) << finished;
    EXPECT_TRUE(finished.getField("chunkSizes").Array().empty()) << finished;
    EXPECT_EQ(6, finished.getObjectField("counts").getField("input").numberLong()) << finished;
    EXPECT_EQ(3, finished.getObjectField("counts").getField("output").numberLong()) << finished;

    const BSONObj unsharded =
        runOn(kSsmShard0, mapReduce("unsharded", BSONObjBuilder().append("inline", 1).obj()), "test");
    ASSERT_TRUE(unsharded.getField("ok").trueValue()) << unsharded;
    EXPECT_EQ(BSONObj(unsharded.getObjectField("results")).toString(),
              BSONObj(finished.getObjectField("results")).toString());
    expectLedgersHeld();
}

// With a sharded output collection the shard finishes only its own output
// chunks, each read from the shards by its own _id range, and reports what
// each received.
TEST_F(ShardSplitMergeEndToEndTest, ShardedOutputIsFinishedChunkByChunk) {
    const std::string ns = "test.mr";
    shardCollection(ns, {{ssmMinKey(), ssmKey(50), "shard0"}, {ssmKey(50), ssmMaxKey(), "shard1"}});
    const auto idKey = [](int id) { return BSONObjBuilder().append("_id", id).obj(); };
    shardCollection("test.mrout",
                    {{BSONObjBuilder().appendMinKey("_id").obj(), idKey(1), "shard0"},
                     {idKey(1), idKey(2), "shard1"},
                     {idKey(2), BSONObjBuilder().appendMaxKey("_id").obj(), "shard0"}},
                    fromjson("{_id: 1}"));
    ASSERT_TRUE(_ledgers[kSsmConfig].insert(*_config, "config.databases",
                                            fromjson("{_id: 'test', partitioned: true, primary: 'shard0'}")));
    std::vector<int> low;
    std::vector<int> high;
    for (int x = 0; x < 100; ++x)
        (x < 50 ? low : high).push_back(x);
    insertOn(kSsmShard0, ns, low);
    insertOn(kSsmShard1, ns, high);
    // A merge the shard refuses still makes it a shard named shard0.
    EXPECT_FALSE(mergeChunks(ns, ssmMinKey(), ssmKey(50)).getField("ok").trueValue());

    const auto mapReduce = [](const BSONObj& out) {
        return BSONObjBuilder()
            .append("mapreduce", "mr")
            .appendCode("map", "function() { emit(this.g, 1); }")
            .appendCode("reduce", "function(k, vs) { return Array.sum(vs); }")
            .append("out", out)
            .obj();
    };
    for (std::size_t member : {kSsmShard0, kSsmShard1}) {
        const BSONObj first = runOn(member, mapReduce(BSONObjBuilder().append("replace", "mr_first").obj()), "test");
        ASSERT_TRUE(first.getField("ok").trueValue()) << first;
    }
    const BSONObj finished = finishOnShard0(mapReduce(BSONObjBuilder().append("replace", "mrout").obj()), "mr_first");
    ASSERT_TRUE(finished.getField("ok").trueValue()) << finished;
    const std::vector<BSONElement> sizes = finished.getField("chunkSizes").Array();
    ASSERT_EQ(4u, sizes.size()) << finished;
    EXPECT_EQ(BSONObjBuilder().appendMinKey("_id").obj().toString(), sizes[0].Obj().toString());
    EXPECT_EQ(idKey(2).toString(), sizes[2].Obj().toString());
    EXPECT_GT(sizes[1].numberInt(), 0);
    EXPECT_GT(sizes[3].numberInt(), 0);
    // Keys 0 and 2, from both shards; key 1 belongs to the other shard.
    EXPECT_EQ(4, finished.getObjectField("counts").getField("input").numberLong()) << finished;
    EXPECT_EQ(2, finished.getObjectField("counts").getField("output").numberLong()) << finished;
    auto shard0 = _cluster.connect(kSsmShard0);
    // 34 of the keys 0..99 are multiples of 3.
    EXPECT_EQ(34, shard0->findOne("test.mrout", Query(fromjson("{_id: 0}"))).getField("value").numberInt());
    EXPECT_TRUE(shard0->findOne("test.mrout", Query(fromjson("{_id: 1}"))).isEmpty());
    expectLedgersHeld();
}

}  // namespace
}  // namespace telvo
