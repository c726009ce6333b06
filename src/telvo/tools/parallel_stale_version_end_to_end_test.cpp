// End-to-end test of the parallel sorted cursor's retry on a stale version:
// one test server plays the config server and two play shards (started with
// --shardsvr); the test plays the router in-process, its routing read from
// the config server through the grid. A version manager of the test versions
// each shard connection with the router's chunk manager (setShardVersion).
// When the layout changes behind the router, the shard answers the router's
// query as stale; the cursor reloads its routing, retries and returns what
// the shards hold, each document once, in sort order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/version_manager.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/routing/parallel.h"
#include "telvo/s/routing/shard.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/s/routing/shard_version.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/s/catalog/types/type_shard.h"
#include "telvo/tools/router_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"

namespace telvo {
namespace {

using unittest::TestCluster;
using unittest::WriteLedger;

constexpr std::size_t kPsvConfig = 0;
constexpr std::size_t kPsvShard0 = 1;
constexpr std::size_t kPsvShard1 = 2;
constexpr char kPsvNs[] = "test.c";
const OID kPsvEpoch("0123456789abcdef0badf00d");

class ParallelStaleVersionEndToEndTest : public ::testing::Test {
protected:
    ParallelStaleVersionEndToEndTest() {
        sharding_test::clearShardRegistry();
        grid.clearDatabases();
        std::string reason;
        EXPECT_TRUE(configServer.init(configHost(), &reason)) << reason;
        _config = _cluster.connect(kPsvConfig);
        for (std::size_t member : {kPsvShard0, kPsvShard1}) {
            ShardType shard;
            shard.setName(shardName(member));
            shard.setHost(_cluster.host(member));
            EXPECT_TRUE(_ledgers[kPsvConfig].insert(*_config, "config.shards", shard.toBSON()));
        }
        Shard::reloadShardInfo();
        EXPECT_TRUE(_ledgers[kPsvConfig].insert(*_config, "config.databases",
                                                fromjson("{_id: 'test', partitioned: true, primary: 'shard0'}")));
        CollectionType collection;
        collection.setNs(kPsvNs);
        collection.setKeyPattern(fromjson("{x: 1}"));
        collection.setUnique(false);
        collection.setUpdatedAt(Date_t(1));
        collection.setEpoch(kPsvEpoch);
        EXPECT_TRUE(_ledgers[kPsvConfig].insert(*_config, "config.collections", collection.toBSON()));
    }
    ~ParallelStaleVersionEndToEndTest() override {
        ShardConnection::clearPools();
        ScopedDbConnection::clearGlobalPool();
        grid.clearDatabases();
        sharding_test::clearShardRegistry();
    }

    std::string configHost() const {
        return _cluster.host(kPsvConfig);
    }
    static std::string shardName(std::size_t member) {
        return member == kPsvShard0 ? "shard0" : "shard1";
    }
    static BSONObj lowMin() {
        return BSONObjBuilder().appendMinKey("x").obj();
    }
    static BSONObj highMax() {
        return BSONObjBuilder().appendMaxKey("x").obj();
    }
    static BSONObj key(int x) {
        return BSONObjBuilder().append("x", x).obj();
    }
    static BSONObj cut() {
        return key(0);
    }

    // count generated documents, fixed seed: x in [-500, 500), on shard0
    // below 0 and on shard1 from 0; y (the sort's first key) repeats.
    // Returns their ids; each goes into _acknowledged.
    std::set<int> insertDocuments(int count) {
        std::mt19937 random(20261217);
        std::set<int> ids;
        auto shard0 = _cluster.connect(kPsvShard0);
        auto shard1 = _cluster.connect(kPsvShard1);
        for (int id = 0; id < count; ++id) {
            const int x = static_cast<int>(random() % 1000) - 500;
            const BSONObj doc =
                BSONObjBuilder().append("_id", id).append("x", x).append("y", static_cast<int>(random() % 40)).obj();
            DBClientConnection& owner = x < 0 ? *shard0 : *shard1;
            owner.insert(kPsvNs, doc);
            EXPECT_EQ("", owner.getLastError()) << doc;
            _acknowledged[id] = doc;
            ids.insert(id);
        }
        EXPECT_TRUE(shard0->ensureIndex(kPsvNs, fromjson("{x: 1}")));
        EXPECT_TRUE(shard1->ensureIndex(kPsvNs, fromjson("{x: 1}")));
        return ids;
    }

    // The merged documents are sorted, are those the plain road reads, and
    // hold every id once; every member holds its acknowledged writes.
    void expectEveryDocumentOnce(const std::vector<BSONObj>& merged, const std::set<int>& ids) {
        const BSONObj sort = sortOrder();
        EXPECT_EQ(texts(readDirectly(sort)), texts(merged));
        EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(), [&](const BSONObj& a, const BSONObj& b) {
            return a.woSortOrder(b, sort, true) < 0;
        }));
        std::vector<int> mergedIds;
        for (const BSONObj& doc : merged)
            mergedIds.push_back(doc.getField("_id").numberInt());
        std::sort(mergedIds.begin(), mergedIds.end());
        EXPECT_EQ(std::vector<int>(ids.begin(), ids.end()), mergedIds);
        // Each acknowledged document, as written, on the shard that owns it.
        std::map<int, std::string> owned;
        for (const BSONObj& doc : readDirectly(sort))
            owned[doc.getField("_id").numberInt()] = doc.toString();
        for (const auto& [id, doc] : _acknowledged)
            EXPECT_EQ(doc.toString(), owned[id]) << id;
        for (auto& [member, ledger] : _ledgers)
            EXPECT_TRUE(ledger.heldBy(*_cluster.connect(member))) << member;
    }

    // The chunk [min, max) on the member at version, inserted or replacing
    // the chunk document of the same min.
    void writeChunk(const BSONObj& min, const BSONObj& max, std::size_t member, const ChunkVersion& version,
                    bool replace) {
        const ChunkManager owner(kPsvNs, ShardKeyPattern(fromjson("{x: 1}")), false);
        const Chunk chunk(&owner, min, max, Shard(shardName(member), _cluster.host(member)), version);
        BSONObjBuilder doc;
        chunk.writeConfigDocument(doc, version);
        if (replace)
            _config->update(ChunkType::ConfigNS, Query(BSONObjBuilder().append("_id", Chunk::idFor(kPsvNs, min)).obj()),
                            doc.obj());
        else
            _config->insert(ChunkType::ConfigNS, doc.obj());
        ASSERT_EQ("", _config->getLastError());
    }

    static BSONObj sortOrder() {
        return fromjson("{y: 1, _id: 1}");
    }
    // The router's chunk manager of the collection as its grid holds it.
    static ChunkManagerPtr routerRouting() {
        return grid.getDBConfig(kPsvNs)->getChunkManagerIfExists(kPsvNs);
    }
    // What the router's parallel query of every document sorted by
    // sortOrder returns, after it set up in tries passes.
    static std::vector<BSONObj> routerQuery(int tries) {
        ParallelSortClusteredCursor cursor(
            QuerySpec(kPsvNs, fromjson("{query: {}, orderby: {y: 1, _id: 1}}"), BSONObj(), 0, 0, 0));
        cursor.init();
        std::vector<BSONObj> merged = drained(cursor);
        EXPECT_EQ(tries, cursor.toBSON().getField("tries").numberInt()) << cursor.toString();
        return merged;
    }

    // The router loads its routing, and a first query, which versions both
    // shards, returns what the plain road reads; null when nothing loaded.
    ChunkManagerPtr loadAndQuery() {
        const ChunkManagerPtr loaded = grid.getDBConfig(kPsvNs)->getChunkManager(kPsvNs);
        if (loaded)
            EXPECT_EQ(texts(readDirectly(sortOrder())), texts(routerQuery(1)));
        return loaded;
    }
    // The router, its routing still loaded, queries after shard0's version
    // moved to 2|x behind it: merged holds what the query returns, which
    // reloaded the routing in its retry; the reloaded routing.
    ChunkManagerPtr queryAfterTheChange(const ChunkManagerPtr& loaded, std::vector<BSONObj>& merged) {
        EXPECT_EQ(2, shardVersion(kPsvShard0).majorNumber());
        EXPECT_EQ(loaded, routerRouting());
        merged = routerQuery(2);
        const ChunkManagerPtr reloaded = routerRouting();
        if (reloaded)
            EXPECT_NE(loaded->getSequenceNumber(), reloaded->getSequenceNumber());
        return reloaded;
    }
    // The versions the router sent to the member, in order.
    std::vector<std::string> sent(std::size_t member) {
        return _versions->sentTo(_cluster.host(member));
    }

    // Everything the cursor returns, drained.
    static std::vector<BSONObj> drained(ParallelSortClusteredCursor& cursor) {
        std::vector<BSONObj> out;
        while (cursor.more())
            out.push_back(cursor.next().getOwned());
        return out;
    }
    // The plain road: the documents each shard holds in the chunks the
    // config server gives it (a donor's orphans left out), read from each
    // shard directly, merged and sorted here.
    std::vector<BSONObj> readDirectly(const BSONObj& sort) {
        auto shard0 = _cluster.connect(kPsvShard0);
        auto shard1 = _cluster.connect(kPsvShard1);
        return sharding_test::plainRoad(
            sharding_test::readShards(configHost(), kPsvNs, fromjson("{x: 1}"),
                                      {{shardName(kPsvShard0), shard0.get()}, {shardName(kPsvShard1), shard1.get()}}),
            sort);
    }
    static std::vector<std::string> texts(const std::vector<BSONObj>& docs) {
        std::vector<std::string> out;
        for (const BSONObj& doc : docs)
            out.push_back(doc.toString());
        return out;
    }
    // The shard's collection version as its getShardVersion tells it.
    ChunkVersion shardVersion(std::size_t member) {
        auto shard = _cluster.connect(member);
        BSONObj reply;
        shard->runCommand("admin", BSONObjBuilder().append("getShardVersion", kPsvNs).obj(), reply);
        return ChunkVersion::fromBSON(reply, "global");
    }

    TestCluster _cluster{std::vector<std::vector<std::string>>{
        {"--configsvr"}, {"--shardsvr"}, {"--shardsvr"}}};
    std::unique_ptr<DBClientConnection> _config;
    // The acknowledged catalog writes on the config server.
    std::map<std::size_t, WriteLedger> _ledgers;
    // The acknowledged documents of the collection by _id; a migration
    // moves them between the shards.
    std::map<int, BSONObj> _acknowledged;
    unittest::ScopedHook<VersionManager, sharding_test::RouterVersionManager> _versions;
};

TEST_F(ParallelStaleVersionEndToEndTest, ASortedQueryRetriesAStaleShardAndReturnsEveryDocumentOnce) {
    // x below 0 on shard0 at 1|0, the rest on shard1 at 1|1.
    writeChunk(lowMin(), cut(), kPsvShard0, ChunkVersion(1, 0, kPsvEpoch), false);
    writeChunk(cut(), highMax(), kPsvShard1, ChunkVersion(1, 1, kPsvEpoch), false);
    const std::set<int> ids = insertDocuments(200);
    const ChunkManagerPtr loaded = loadAndQuery();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(std::vector<std::string>{ChunkVersion(1, 0, kPsvEpoch).toString()}, sent(kPsvShard0));
    EXPECT_EQ(std::vector<std::string>{ChunkVersion(1, 1, kPsvEpoch).toString()}, sent(kPsvShard1));

    // Behind the router shard0's chunk is committed at 2|0, as a migration
    // commit bumps the donor's chunk, and shard0 learns it from another
    // router; this router still holds 1|0 for shard0.
    writeChunk(lowMin(), cut(), kPsvShard0, ChunkVersion(2, 0, kPsvEpoch), true);
    {
        auto other = std::make_shared<ChunkManager>(kPsvNs, ShardKeyPattern(fromjson("{x: 1}")), false);
        other->loadExistingRanges(configHost());
        auto refresher = _cluster.connect(kPsvShard0);
        BSONObj reply;
        ASSERT_TRUE(sendShardVersion(*refresher, kPsvNs, ChunkVersion(2, 0, kPsvEpoch), other, true, reply))
            << reply;
    }
    // The router's query meets shard0's stale reply, reloads and retries.
    std::vector<BSONObj> merged;
    const ChunkManagerPtr reloaded = queryAfterTheChange(loaded, merged);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(ChunkVersion(2, 0, kPsvEpoch).toString(), reloaded->getVersion("shard0").toString());
    // shard0 was versioned again at 2|0; shard1's version did not change
    // and its first cursor was kept.
    EXPECT_EQ((std::vector<std::string>{ChunkVersion(1, 0, kPsvEpoch).toString(),
                                        ChunkVersion(2, 0, kPsvEpoch).toString()}),
              sent(kPsvShard0));
    EXPECT_EQ(std::vector<std::string>{ChunkVersion(1, 1, kPsvEpoch).toString()}, sent(kPsvShard1));

    // Every document once, in sort order, as the plain road reads them.
    expectEveryDocumentOnce(merged, ids);
}

// A chunk moved from shard0 to shard1 behind the router: both shards are at
// new versions, and the recipient holds documents the router's routing
// places on the donor.
TEST_F(ParallelStaleVersionEndToEndTest, AfterAChunkMovesBehindTheRouterEachDocumentComesFromItsNewOwner) {
    writeChunk(lowMin(), key(-250), kPsvShard0, ChunkVersion(1, 0, kPsvEpoch), false);
    writeChunk(key(-250), cut(), kPsvShard0, ChunkVersion(1, 1, kPsvEpoch), false);
    writeChunk(cut(), highMax(), kPsvShard1, ChunkVersion(1, 2, kPsvEpoch), false);
    const std::set<int> ids = insertDocuments(200);
    const ChunkManagerPtr loaded = loadAndQuery();
    ASSERT_TRUE(loaded);

    // moveChunk sent to the donor as another router sends it.
    {
        auto donor = _cluster.connect(kPsvShard0);
        BSONObj reply;
        const BSONObj move = BSONObjBuilder()
                                 .append("moveChunk", kPsvNs)
                                 .append("from", "shard0")
                                 .append("to", "shard1")
                                 .append("min", key(-250))
                                 .append("max", cut())
                                 .append("maxChunkSizeBytes", 64LL * 1024 * 1024)
                                 .append("shardId", Chunk::idFor(kPsvNs, key(-250)))
                                 .append("configdb", configHost())
                                 .append("waitForDelete", false)
                                 .obj();
        ASSERT_TRUE(donor->runCommand("admin", move, reply)) << reply;
    }
    // The router's query meets shard0's stale reply, reloads and retries.
    std::vector<BSONObj> merged;
    const ChunkManagerPtr reloaded = queryAfterTheChange(loaded, merged);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(2, reloaded->getVersion("shard0").majorNumber());
    EXPECT_EQ(2, reloaded->getVersion("shard1").majorNumber());
    // Both shards were versioned again, at the reloaded versions.
    EXPECT_EQ((std::vector<std::string>{ChunkVersion(1, 1, kPsvEpoch).toString(),
                                        reloaded->getVersion("shard0").toString()}),
              sent(kPsvShard0));
    EXPECT_EQ((std::vector<std::string>{ChunkVersion(1, 2, kPsvEpoch).toString(),
                                        reloaded->getVersion("shard1").toString()}),
              sent(kPsvShard1));
    expectEveryDocumentOnce(merged, ids);
}

}  // namespace
}  // namespace telvo
