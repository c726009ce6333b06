// End-to-end test of the router's chunk manager against a test server that
// plays the config server: a collection of 10,000 chunks lives in the
// server's config.chunks, some of them change there as moves and splits
// write them, and a manager reloaded from its predecessor routes as one
// loaded from scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager.h"
#include "telvo/s/routing/chunk_manager_test_support.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"

namespace telvo {
namespace {

using unittest::TestCluster;
using unittest::WriteLedger;

constexpr char kCmEndToEndNs[] = "test.routed";
constexpr char kCmEndToEndChunksNs[] = "config.chunks";
const OID kCmEndToEndEpoch("0123456789abcdef0123cafe");

ShardKeyPattern cmEndToEndKeyPattern() {
    return ShardKeyPattern(fromjson("{a: 1}"));
}

BSONObj cmEndToEndKey(int a) {
    return BSONObjBuilder().append("a", a).obj();
}

// The config.chunks document of [min, max) on shard at version, as the
// chunk manager writes it.
BSONObj cmEndToEndChunkDoc(const BSONObj& min, const BSONObj& max, const Shard& shard, const ChunkVersion& version) {
    const ChunkManager manager(kCmEndToEndNs, cmEndToEndKeyPattern(), false);
    const Chunk chunk(&manager, min, max, shard, version);
    BSONObjBuilder doc;
    chunk.writeConfigDocument(doc, version);
    return doc.obj();
}

ChunkManagerPtr cmEndToEndFullLoad(const std::string& configHost) {
    ChunkManagerPtr manager = std::make_shared<ChunkManager>(kCmEndToEndNs, cmEndToEndKeyPattern(), false);
    manager->loadExistingRanges(configHost);
    return manager;
}

// Writes doc over the config.chunks document of its _id (inserting it when
// absent), as a split or a move records a chunk; answers the server's
// getLastError text.
std::string cmEndToEndWriteChunk(DBClientConnection& config, const BSONObj& doc) {
    config.update(kCmEndToEndChunksNs, Query(BSONObjBuilder().append(doc.getField("_id")).obj()), doc, true, false);
    return config.getLastError();
}

class ChunkManagerEndToEndTest : public ::testing::Test {
protected:
    ChunkManagerEndToEndTest() {
        sharding_test::clearShardRegistry();
    }
    ~ChunkManagerEndToEndTest() override {
        sharding_test::clearShardRegistry();
        ScopedDbConnection::clearGlobalPool();
    }
};

TEST_F(ChunkManagerEndToEndTest, IncrementalReloadFromAConfigServerRoutesAsAFullLoad) {
    constexpr int kChunks = 10000;
    constexpr int kChanged = 100;
    constexpr std::size_t kInsertBatch = 1000;
    TestCluster cluster(1);
    const std::string configHost = cluster.host(0);
    const std::vector<Shard> shards = {sharding_test::registerShard("s0", configHost),
                                       sharding_test::registerShard("s1", "h:2"),
                                       sharding_test::registerShard("s2", "h:3")};
    std::mt19937 random(20261217);
    auto config = cluster.connect(0);
    ASSERT_TRUE(config->ensureIndex(kCmEndToEndChunksNs, fromjson("{ns: 1, lastmod: 1}")));

    // Chunks cut every 10 keys, each on a random shard, the i-th at 1|i.
    const ShardKeyPattern key = cmEndToEndKeyPattern();
    std::vector<BSONObj> docs;
    for (int i = 0; i < kChunks; ++i) {
        const BSONObj min = i == 0 ? key.minBound() : cmEndToEndKey(i * 10);
        const BSONObj max = i == kChunks - 1 ? key.maxBound() : cmEndToEndKey((i + 1) * 10);
        docs.push_back(
            cmEndToEndChunkDoc(min, max, shards[random() % shards.size()], ChunkVersion(1, i, kCmEndToEndEpoch)));
    }
    WriteLedger inserted;
    for (std::size_t from = 0; from < docs.size(); from += kInsertBatch) {
        const std::vector<BSONObj> batch(docs.begin() + from,
                                         docs.begin() + std::min(docs.size(), from + kInsertBatch));
        ASSERT_TRUE(inserted.insertBatch(*config, kCmEndToEndChunksNs, batch)) << from;
    }
    ASSERT_EQ(inserted.size(), static_cast<std::size_t>(kChunks));
    EXPECT_TRUE(inserted.heldBy(*config));

    const ChunkManagerPtr old = cmEndToEndFullLoad(configHost);
    ASSERT_EQ(old->numChunks(), kChunks);
    ASSERT_EQ(old->getVersion().toString(), ChunkVersion(1, kChunks - 1, kCmEndToEndEpoch).toString());
    // Each old chunk carries a written-bytes mark of its own, which only a
    // copy from the old manager keeps.
    constexpr int kCmEndToEndMarkBase = 50000000;
    int mark = kCmEndToEndMarkBase;
    for (const auto& entry : old->getChunkMap())
        entry.second->setDataWritten(mark++);

    // Changes written on the server at versions above every old one: moves
    // to another shard and splits into two.
    ChunkVersion next(2, 0, kCmEndToEndEpoch);
    for (int n = 0; n < kChanged; ++n) {
        for (const std::size_t written :
             sharding_test::changeARandomChunk(docs, shards, random, next, cmEndToEndChunkDoc))
            ASSERT_EQ(cmEndToEndWriteChunk(*config, docs[written]), "") << docs[written];
    }
    ASSERT_EQ(config->count(kCmEndToEndChunksNs), docs.size());

    const ChunkManagerPtr incremental = std::make_shared<ChunkManager>(old);
    incremental->loadExistingRanges(configHost);
    const ChunkManagerPtr full = cmEndToEndFullLoad(configHost);

    ASSERT_EQ(full->numChunks(), static_cast<int>(docs.size()));
    // The chunks no change touched came over from the old manager, the
    // changed ones from their new documents; the reload reads again the
    // documents at the old version itself.
    const auto copiedFromOld = [&](const ChunkVersion& version) {
        return version.majorNumber() == 1 && version.combined() < old->getVersion().combined();
    };
    int carried = 0;
    for (const auto& entry : incremental->getChunkMap()) {
        const Chunk& chunk = *entry.second;
        if (!copiedFromOld(chunk.lastmodVersion()))
            continue;
        ASSERT_EQ(chunk.dataWritten(), kCmEndToEndMarkBase + chunk.lastmodVersion().minorNumber()) << chunk.toString();
        ++carried;
    }
    int unchanged = 0;
    for (const BSONObj& doc : docs)
        unchanged += copiedFromOld(ChunkVersion::fromBSON(doc, "lastmod")) ? 1 : 0;
    EXPECT_EQ(carried, unchanged);
    EXPECT_LT(unchanged, kChunks);

    ASSERT_NO_FATAL_FAILURE(sharding_test::expectSameRouting(*incremental, *full, shards, random, kChunks * 10));

    // Every acknowledged chunk write, the last one of each _id, is on the
    // server as written.
    WriteLedger held;
    for (const BSONObj& doc : docs)
        held.record(kCmEndToEndChunksNs, doc);
    EXPECT_TRUE(held.heldBy(*config));
}

}  // namespace
}  // namespace telvo
