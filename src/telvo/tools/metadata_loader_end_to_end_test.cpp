// End-to-end test of a shard's metadata loader against a test server that
// plays the config server: a sharded collection's entry and 2,000 chunks
// live in the server's config.collections and config.chunks, rounds of
// splits, migrations and merges rewrite them there, and after each round
// every shard's metadata loaded on top of its previous one equals a full
// load.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/connection_string.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/s/shard/collection_metadata.h"
#include "telvo/s/shard/collection_metadata_test_support.h"
#include "telvo/s/shard/metadata_loader.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/tools/test_cluster_test_support.h"

namespace telvo {
namespace metadata_loader_end_to_end_test {

using unittest::TestCluster;
using unittest::WriteLedger;

const std::string kLoadedNs = "test.loaded";
const OID kLoadedEpoch("0123456789abcdef0123beef");

std::map<std::string, BSONObj> byId(const std::vector<BSONObj>& docs) {
    std::map<std::string, BSONObj> ids;
    for (const BSONObj& doc : docs)
        ids[doc.getField("_id").str()] = doc;
    return ids;
}

class MetadataLoaderEndToEndTest : public ::testing::Test {
protected:
    ~MetadataLoaderEndToEndTest() override {
        ScopedDbConnection::clearGlobalPool();
    }
};

TEST_F(MetadataLoaderEndToEndTest, IncrementalLoadsFromAConfigServerEqualFullLoads) {
    constexpr int kChunks = 2000;
    constexpr int kRounds = 5;
    constexpr int kChangesPerRound = 60;
    TestCluster cluster(1);
    auto config = cluster.connect(0);
    ASSERT_TRUE(config->ensureIndex(ChunkType::ConfigNS, fromjson("{ns: 1, lastmod: 1}")));

    CollectionType entry;
    entry.setNs(kLoadedNs);
    entry.setKeyPattern(fromjson("{a: 1}"));
    entry.setUpdatedAt(Date_t(1000));
    entry.setEpoch(kLoadedEpoch);
    WriteLedger ledger;
    ASSERT_TRUE(ledger.insert(*config, CollectionType::ConfigNS, entry.toBSON()));

    std::mt19937 random(20261217);
    sharding_test::GeneratedChunkLayout layout(kLoadedNs, kLoadedEpoch, random, kChunks);
    std::vector<BSONObj> written = layout.documents();
    ASSERT_TRUE(WriteLedger().insertBatch(*config, ChunkType::ConfigNS, written));

    const MetadataLoader loader(ConnectionString(HostAndPort("127.0.0.1", cluster.port(0))));
    const std::vector<std::string> shards = {"s0", "s1", "s2"};
    std::map<std::string, std::unique_ptr<CollectionMetadata>> previous;
    for (const std::string& shard : shards) {
        previous[shard] = std::make_unique<CollectionMetadata>();
        ASSERT_TRUE(loader.loadCollectionMetadata(kLoadedNs, shard, nullptr, previous[shard].get()).isOK());
    }
    std::size_t loadedChunks = 0;
    for (const std::string& shard : shards)
        loadedChunks += previous[shard]->getNumChunks();
    EXPECT_EQ(written.size(), loadedChunks);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int n = 0; n < kChangesPerRound; ++n)
            layout.change();
        // The changed documents are rewritten by _id, the merged-away ones
        // removed, as the cluster's commits leave config.chunks.
        const std::vector<BSONObj> now = layout.documents();
        const std::map<std::string, BSONObj> before = byId(written);
        const std::map<std::string, BSONObj> after = byId(now);
        for (const auto& [id, doc] : after) {
            const auto old = before.find(id);
            if (old != before.end() && old->second.binaryEqual(doc))
                continue;
            config->update(ChunkType::ConfigNS, Query(BSONObjBuilder().append("_id", id).obj()), doc, true, false);
            ASSERT_EQ("", config->getLastError()) << doc;
        }
        for (const auto& [id, doc] : before) {
            if (after.count(id))
                continue;
            config->remove(ChunkType::ConfigNS, Query(BSONObjBuilder().append("_id", id).obj()), true);
            ASSERT_EQ("", config->getLastError()) << doc;
        }
        written = now;
        ASSERT_EQ(written.size(), config->count(ChunkType::ConfigNS));

        for (const std::string& shard : shards) {
            SCOPED_TRACE(shard);
            auto incremental = std::make_unique<CollectionMetadata>();
            ASSERT_TRUE(
                loader.loadCollectionMetadata(kLoadedNs, shard, previous[shard].get(), incremental.get()).isOK());
            CollectionMetadata full;
            ASSERT_TRUE(loader.loadCollectionMetadata(kLoadedNs, shard, nullptr, &full).isOK());
            ASSERT_EQ(full.toBSON().toString(), incremental->toBSON().toString());
            previous[shard] = std::move(incremental);
        }
    }

    // Every acknowledged write is on the server as written: the entry and
    // the last document of each chunk.
    for (const BSONObj& doc : written)
        ledger.record(ChunkType::ConfigNS, doc);
    EXPECT_TRUE(ledger.heldBy(*config));
}

}  // namespace metadata_loader_end_to_end_test
}  // namespace telvo
