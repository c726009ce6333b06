// End-to-end test of writes to the config database over three test servers
// playing the config servers; the test plays the router in process. A
// config write goes to every config server in step: a request of more than
// one write is refused before any server is asked, a config server that
// cannot be reached for the fsync check stops the write before any server
// receives it, and config servers that answer differently are reported as
// needing manual intervention.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/batched_command_response.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/s/cluster_write/cluster_write.h"
#include "telvo/s/catalog/config.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/tools/test_cluster_test_support.h"

namespace telvo {
namespace {

using unittest::TestCluster;

constexpr char kChunksNs[] = "config.chunks";
constexpr std::size_t kConfigServers = 3;

std::unique_ptr<BatchedCommandRequest> configCommand(const std::string& json) {
    const BSONObj command = fromjson(json);
    const StringData name = command.firstElement().fieldNameSlice();
    auto request = std::make_unique<BatchedCommandRequest>(name == "insert"   ? BatchedCommandRequest::BatchType_Insert
                                                           : name == "update" ? BatchedCommandRequest::BatchType_Update
                                                                              : BatchedCommandRequest::BatchType_Delete);
    std::string errMsg;
    EXPECT_TRUE(request->parseBSON(command, &errMsg)) << errMsg;
    request->setNS(kChunksNs);
    return request;
}

class ConfigWriteEndToEndTest : public ::testing::Test {
protected:
    ConfigWriteEndToEndTest() : _cluster(kConfigServers) {
        std::vector<std::string> hosts;
        for (std::size_t i = 0; i < kConfigServers; i++)
            hosts.push_back(_cluster.host(i));
        std::string reason;
        EXPECT_TRUE(configServer.init(hosts, &reason)) << reason;
    }
    ~ConfigWriteEndToEndTest() override {
        ShardConnection::clearPools();
        ScopedDbConnection::clearGlobalPool();
    }

    std::unique_ptr<BatchedCommandResponse> write(const std::string& json) {
        const auto request = configCommand(json);
        auto response = std::make_unique<BatchedCommandResponse>();
        clusterWrite(*request, response.get(), false);
        return response;
    }

    // The chunk entries a config server holds.
    std::vector<BSONObj> chunksOn(std::size_t member) {
        std::vector<BSONObj> docs;
        auto connection = _cluster.connect(member);
        auto cursor = connection->query(kChunksNs, Query(BSONObj()));
        while (cursor && cursor->more())
            docs.push_back(cursor->next().getOwned());
        return docs;
    }

    TestCluster _cluster;
};

TEST_F(ConfigWriteEndToEndTest, AWriteOfTwoStatementsIsRefusedBeforeAnyServerIsAsked) {
    const auto response =
        write("{update: 'chunks', updates: [{q: {_id: 'a'}, u: {_id: 'a', n: 1}, upsert: true}, "
              "{q: {_id: 'b'}, u: {_id: 'b', n: 1}, upsert: true}]}");
    EXPECT_EQ(response->getOk(), 0);
    EXPECT_EQ(response->getErrCode(), 72);
    EXPECT_EQ(response->getErrMessage(), "invalid batch request for config write");
    for (std::size_t i = 0; i < kConfigServers; i++)
        EXPECT_TRUE(chunksOn(i).empty()) << "config server " << i;
}

TEST_F(ConfigWriteEndToEndTest, AConfigServerThatFailsTheFsyncCheckStopsTheWriteEverywhere) {
    _cluster.shutdown(2);
    const auto response = write("{insert: 'chunks', documents: [{_id: 'a', n: 1}]}");
    EXPECT_EQ(response->getOk(), 0);
    EXPECT_EQ(response->getErrCode(), 25);
    EXPECT_EQ(response->getErrMessage(), "could not verify config servers were active and reachable before write");
    for (std::size_t i = 0; i < 2; i++)
        EXPECT_TRUE(chunksOn(i).empty()) << "config server " << i;
}

TEST_F(ConfigWriteEndToEndTest, ConfigServersThatAnswerDifferentlyNeedManualIntervention) {
    // The first two servers hold the entry, the third does not: the update
    // matches 1, 1 and 0 documents.
    for (std::size_t i = 0; i < 2; i++) {
        auto connection = _cluster.connect(i);
        connection->insert(kChunksNs, fromjson("{_id: 'a', n: 1}"));
        ASSERT_EQ(connection->getLastError(), "");
    }
    const auto response =
        write("{update: 'chunks', updates: [{q: {_id: 'a'}, u: {$set: {n: 2}}}]}");
    EXPECT_EQ(response->getOk(), 0);
    EXPECT_EQ(response->getErrCode(), 51);
    EXPECT_EQ(response->getErrMessage(), "config write was not consistent, manual intervention may be required");
    for (std::size_t i = 0; i < 2; i++) {
        const std::vector<BSONObj> chunks = chunksOn(i);
        ASSERT_EQ(chunks.size(), 1u) << "config server " << i;
        EXPECT_EQ(chunks[0].getField("n").numberInt(), 2) << "config server " << i;
    }
    EXPECT_TRUE(chunksOn(2).empty());
}

}  // namespace
}  // namespace telvo
