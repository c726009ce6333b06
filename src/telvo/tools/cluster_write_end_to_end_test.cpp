// End-to-end test of the router's write path over test servers: one plays
// the config server and two play shards; the test plays the router in
// process. A collection sharded on {a: 1} at a: 10 holds its low chunk on
// the first shard and its high chunk on the second; batched inserts,
// updates and deletes are split over both, and every acknowledged write is
// checked at the end against the shard that owns it, with no document on
// both shards.
//
// The writes carry the shard versions the config server gave the chunks.
// The test asks nothing of the shards' own version checks: it runs once
// with plain data servers and once with servers started as shard servers,
// and expects the same outcome from both.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/catalog/catalog_of_this_process.h"
#include "telvo/s/cluster_write/cluster_write.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/catalog/grid.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/tools/granted_locks_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"

namespace telvo {
namespace {

using unittest::TestCluster;
using unittest::WriteLedger;

constexpr std::size_t kWriteConfigMember = 0;
constexpr std::size_t kLowShardMember = 1;
constexpr std::size_t kHighShardMember = 2;
constexpr char kItemsNs[] = "shop.items";
constexpr int kSplitAt = 10;

using sharding_test::CatalogWithGrantedLocks;

std::unique_ptr<BatchedCommandRequest> writeCommand(const BSONObj& command) {
    const StringData name = command.firstElement().fieldNameSlice();
    auto request = std::make_unique<BatchedCommandRequest>(name == "insert"   ? BatchedCommandRequest::BatchType_Insert
                                                           : name == "update" ? BatchedCommandRequest::BatchType_Update
                                                                              : BatchedCommandRequest::BatchType_Delete);
    std::string errMsg;
    EXPECT_TRUE(request->parseBSON(command, &errMsg)) << errMsg;
    request->setNS(kItemsNs);
    return request;
}

BSONObj item(int id, int a, const std::string& tag) {
    return BSONObjBuilder().append("_id", id).append("a", a).append("tag", tag).obj();
}

class ClusterWriteEndToEndTest : public ::testing::TestWithParam<bool> {
protected:
    ClusterWriteEndToEndTest()
        : _cluster({{}, shardArguments(), shardArguments()}) {
        sharding_test::clearShardRegistry();
        grid.clearDatabases();
        std::string reason;
        EXPECT_TRUE(configServer.init(_cluster.host(kWriteConfigMember), &reason)) << reason;
    }
    ~ClusterWriteEndToEndTest() override {
        grid.clearDatabases();
        sharding_test::clearShardRegistry();
        ShardConnection::clearPools();
        ScopedDbConnection::clearGlobalPool();
    }

    std::vector<std::string> shardArguments() const {
        return GetParam() ? std::vector<std::string>{"--shardsvr"} : std::vector<std::string>{};
    }

    // The reply of one batched write command through the router's path.
    BSONObj write(const std::string& json) {
        const auto request = writeCommand(fromjson(json));
        BatchedCommandResponse response;
        clusterWrite(*request, &response, true);
        return response.toBSON();
    }

    // The documents a shard holds, by _id.
    std::map<int, BSONObj> held(std::size_t member) {
        std::map<int, BSONObj> docs;
        auto connection = _cluster.connect(member);
        auto cursor = connection->query(kItemsNs, Query(BSONObj()));
        while (cursor && cursor->more()) {
            const BSONObj doc = cursor->next().getOwned();
            docs[doc.getField("_id").numberInt()] = doc;
        }
        return docs;
    }

    TestCluster _cluster;
    unittest::ScopedHook<CatalogFace, CatalogWithGrantedLocks> _catalog;
};

TEST_P(ClusterWriteEndToEndTest, BatchedWritesSplitOverTwoShardsAndEveryAcknowledgedWriteIsWhereItBelongs) {
    std::string errmsg;
    std::string lowName;
    std::string highName;
    ASSERT_TRUE(grid.addShard(&lowName, ConnectionString(HostAndPort("127.0.0.1", _cluster.port(kLowShardMember))),
                              0, errmsg))
        << errmsg;
    ASSERT_TRUE(grid.addShard(&highName,
                              ConnectionString(HostAndPort("127.0.0.1", _cluster.port(kHighShardMember))), 0, errmsg))
        << errmsg;
    const DBConfigPtr shop = grid.getDBConfig("shop", true, lowName);
    ASSERT_TRUE(shop);
    shop->enableSharding();
    const std::vector<Shard> initShards = {Shard::findIfExists(lowName), Shard::findIfExists(highName)};
    const ChunkManagerPtr manager =
        shop->shardCollection(kItemsNs, ShardKeyPattern(fromjson("{a: 1}")), false,
                              {BSONObjBuilder().append("a", kSplitAt).obj()}, &initShards);
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->numChunks(), 2);

    // The documents each acknowledged write left, by _id; erased when a
    // delete was acknowledged.
    std::map<int, BSONObj> expected;

    // One unordered insert of twenty documents over both shards.
    BSONArrayBuilder documents;
    std::vector<BSONObj> inserted;
    for (int i = 0; i < 20; i++)
        inserted.push_back(item(i, i, "new"));
    BSONObjBuilder insertCommand;
    insertCommand.append("insert", "items");
    insertCommand.appendArrayOfObjects("documents", inserted);
    insertCommand.appendBool("ordered", false);
    const auto insertRequest = writeCommand(insertCommand.obj());
    BatchedCommandResponse insertResponse;
    clusterWrite(*insertRequest, &insertResponse, true);
    ASSERT_EQ(insertResponse.getOk(), 1) << insertResponse.toBSON();
    ASSERT_FALSE(insertResponse.isErrDetailsSet()) << insertResponse.toBSON();
    EXPECT_EQ(insertResponse.getN(), 20);
    for (const BSONObj& doc : inserted)
        expected[doc.getField("_id").numberInt()] = doc;

    // A duplicate _id on the high shard fails that write alone, numbered as
    // the client's write.
    BSONObj reply = write("{insert: 'items', ordered: false, documents: [{_id: 100, a: 1, tag: 'new'}, "
                          "{_id: 15, a: 15, tag: 'dup'}, {_id: 101, a: 12, tag: 'new'}]}");
    EXPECT_EQ(reply.getField("n").numberInt(), 2) << reply;
    ASSERT_EQ(reply.getField("writeErrors").Array().size(), 1u) << reply;
    EXPECT_EQ(reply.getField("writeErrors").Array()[0].Obj().getField("index").numberInt(), 1) << reply;
    EXPECT_EQ(reply.getField("writeErrors").Array()[0].Obj().getField("code").numberInt(), 11000) << reply;
    expected[100] = item(100, 1, "new");
    expected[101] = item(101, 12, "new");

    // A multi-update across the split point reaches both shards.
    reply = write("{update: 'items', updates: [{q: {a: {$gte: 5, $lt: 15}}, u: {$set: {tag: 'mid'}}, multi: true}]}");
    EXPECT_EQ(reply.getField("ok").numberInt(), 1) << reply;
    EXPECT_EQ(reply.getField("n").numberInt(), 11) << reply;
    for (auto& [id, doc] : expected) {
        const int a = doc.getField("a").numberInt();
        if (a >= 5 && a < 15)
            doc = item(id, a, "mid");
    }

    // A replacement by shard key and an upsert with it go to one shard each.
    reply = write("{update: 'items', ordered: true, updates: [{q: {a: 3}, u: {_id: 3, a: 3, tag: 'replaced'}}, "
                  "{q: {a: 25}, u: {$set: {tag: 'upserted', _id: 200}}, upsert: true}]}");
    EXPECT_EQ(reply.getField("n").numberInt(), 2) << reply;
    ASSERT_EQ(reply.getField("upserted").Array().size(), 1u) << reply;
    EXPECT_EQ(reply.getField("upserted").Array()[0].Obj().getField("index").numberInt(), 1) << reply;
    expected[3] = item(3, 3, "replaced");
    expected[200] = BSONObjBuilder().append("_id", 200).append("a", 25).append("tag", "upserted").obj();

    // Deletes: one over both shards, one by _id without the shard key.
    reply = write("{delete: 'items', ordered: false, deletes: [{q: {a: {$in: [0, 19]}}, limit: 0}, "
                  "{q: {_id: 101}, limit: 1}]}");
    EXPECT_EQ(reply.getField("ok").numberInt(), 1) << reply;
    EXPECT_EQ(reply.getField("n").numberInt(), 3) << reply;
    expected.erase(0);
    expected.erase(19);
    expected.erase(101);

    // A single update without shard key or exact _id cannot be targeted.
    reply = write("{update: 'items', updates: [{q: {tag: 'new'}, u: {$set: {tag: 'x'}}}]}");
    ASSERT_EQ(reply.getField("writeErrors").Array().size(), 1u) << reply;
    EXPECT_EQ(reply.getField("writeErrors").Array()[0].Obj().getField("code").numberInt(), 61) << reply;

    WriteLedger lowLedger;
    WriteLedger highLedger;
    for (const auto& [id, doc] : expected)
        (doc.getField("a").numberInt() < kSplitAt ? lowLedger : highLedger).record(kItemsNs, doc);
    auto low = _cluster.connect(kLowShardMember);
    auto high = _cluster.connect(kHighShardMember);
    EXPECT_TRUE(lowLedger.heldBy(*low));
    EXPECT_TRUE(highLedger.heldBy(*high));

    // Nothing else, and nothing on both shards.
    const std::map<int, BSONObj> onLow = held(kLowShardMember);
    const std::map<int, BSONObj> onHigh = held(kHighShardMember);
    EXPECT_EQ(onLow.size(), lowLedger.size());
    EXPECT_EQ(onHigh.size(), highLedger.size());
    for (const auto& [id, doc] : onLow)
        EXPECT_EQ(onHigh.count(id), 0u) << doc;
}

INSTANTIATE_TEST_SUITE_P(PlainAndShardServers, ClusterWriteEndToEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ShardServers" : "PlainServers";
                         });

}  // namespace
}  // namespace telvo
