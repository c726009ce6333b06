// End-to-end test of a range removal under secondary throttle on a shard
// that is a two-member replica set: member 1 is the primary, member 2 a
// secondary without a vote (so that the primary keeps its majority while the
// secondary is stopped). A config server (member 0) holds the catalog of
// test.foo sharded on {a: 1}, none of whose chunks is on the set. The test
// plays a donor: _recvChunkStart makes the set's primary receive the range
// [0, 100), whose documents it first removes with secondary throttle, and
// then fails when the donor it names (the config server) has nothing to
// clone.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/oid.h"
#include "telvo/client/query.h"
#include "telvo/foundation/time_support.h"
#include "telvo/tools/replica_set_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace throttled_range_removal_end_to_end_test {

using namespace std::chrono_literals;
using unittest::TestCluster;
using unittest::WriteLedger;

constexpr std::size_t kConfig = 0;
constexpr std::size_t kPrimary = 1;
constexpr std::size_t kSecondary = 2;
constexpr char kNs[] = "test.foo";

const std::vector<std::string> kShardFlags = {"--shardsvr", "--setParameter", "enableTestCommands=1"};

class ThrottledRangeRemovalEndToEndTest : public ::testing::Test {
protected:
    ThrottledRangeRemovalEndToEndTest() {
        BSONObjBuilder set;
        set.append("_id", unittest::kSetName);
        BSONArrayBuilder members(set.subarrayStart("members"));
        members.append(BSONObjBuilder().append("_id", 0).append("host", _cluster.host(kPrimary)).obj());
        members.append(BSONObjBuilder()
                           .append("_id", 1)
                           .append("host", _cluster.host(kSecondary))
                           .append("priority", 0)
                           .append("votes", 0)
                           .obj());
        members.done();
        const BSONObj initiated = unittest::initiate(_cluster, kPrimary, set.obj());
        EXPECT_EQ(unittest::kSavedAnswer, initiated.getField("info").str()) << initiated;
        EXPECT_EQ(unittest::settledPrimary(_cluster, unittest::kElectionWait, {kConfig}), std::optional(kPrimary))
            << _cluster.member(kPrimary).log();

        OID epoch;
        epoch.init();
        auto config = _cluster.connect(kConfig);
        config->insert("config.shards", BSONObjBuilder()
                                            .append("_id", unittest::kSetName)
                                            .append("host", std::string(unittest::kSetName) + "/" +
                                                                _cluster.host(kPrimary) + "," + _cluster.host(kSecondary))
                                            .obj());
        config->insert("config.collections", BSONObjBuilder()
                                                 .append("_id", kNs)
                                                 .appendDate("lastmod", jsTime())
                                                 .append("dropped", false)
                                                 .append("key", fromjson("{a: 1}"))
                                                 .append("unique", false)
                                                 .append("lastmodEpoch", epoch)
                                                 .obj());
        BSONObjBuilder chunk;
        chunk.append("_id", std::string(kNs) + "-a_MinKey");
        chunk.appendTimestamp("lastmod", 1ULL << 32);
        chunk.append("lastmodEpoch", epoch);
        chunk.append("ns", kNs);
        chunk.append("min", BSONObjBuilder().appendMinKey("a").obj());
        chunk.append("max", BSONObjBuilder().appendMaxKey("a").obj());
        chunk.append("shard", "elsewhere");
        config->insert("config.chunks", chunk.obj());
        EXPECT_EQ(config->getLastError(), "");
    }

    long long countOnPrimary(const BSONObj& query) {
        auto conn = _cluster.connect(kPrimary);
        BSONObj reply;
        EXPECT_TRUE(conn->runCommand("test", BSONObjBuilder().append("count", "foo").append("query", query).obj(), reply))
            << reply;
        return reply.getField("n").numberLong();
    }
    BSONObj receiveStatus() {
        BSONObj reply;
        _cluster.connect(kPrimary)->runCommand("admin", fromjson("{_recvChunkStatus: 1}"), reply);
        return reply.getOwned();
    }

    TestCluster _cluster{{{"--configsvr"},
                          unittest::memberFlags(unittest::kSetName, kShardFlags),
                          unittest::memberFlags(unittest::kSetName, kShardFlags)}};
    WriteLedger _ledger;
};

// With the secondary stopped, the delete of the incoming range's document
// waits for it, as long as the bound allows, and then goes on.
TEST_F(ThrottledRangeRemovalEndToEndTest, TheDeleteWaitsForAStoppedSecondaryAndGivesUpAtTheBound) {
    const BSONObj inRange = fromjson("{_id: 1, a: 50}");
    const BSONObj outside = fromjson("{_id: 2, a: 500}");
    {
        auto primary = _cluster.connect(kPrimary);
        ASSERT_TRUE(primary->ensureIndex(kNs, fromjson("{a: 1}")));
        primary->insert(kNs, inRange);
        ASSERT_TRUE(_ledger.insert(*primary, kNs, outside, fromjson("{w: 2, wtimeout: 60000}")));
    }
    ASSERT_TRUE(_cluster.stop(kSecondary));

    BSONObj started;
    ASSERT_TRUE(_cluster.connect(kPrimary)->runCommand(
        "admin",
        BSONObjBuilder()
            .append("_recvChunkStart", kNs)
            .append("from", _cluster.host(kConfig))
            .append("fromShardName", "elsewhere")
            .append("toShardName", unittest::kSetName)
            .append("min", fromjson("{a: 0}"))
            .append("max", fromjson("{a: 100}"))
            .append("shardKeyPattern", fromjson("{a: 1}"))
            .append("configServer", _cluster.host(kConfig))
            .append("secondaryThrottle", true)
            .obj(),
        started))
        << started;

    // The document is deleted, and the removal then waits: the migration
    // has not left its clean-up.
    ASSERT_TRUE(unittest::waitUntilPaced([&] { return countOnPrimary(fromjson("{a: 50}")) == 0; }, 60s));
    const BSONObj waiting = receiveStatus();
    EXPECT_EQ(waiting.getField("state").str(), "ready") << waiting << _cluster.member(kPrimary).log();

    // At the bound the removal goes on; the migration then fails on the
    // donor that has nothing to send.
    BSONObj failed;
    EXPECT_TRUE(_cluster.commandReaches(kPrimary, "admin", fromjson("{_recvChunkStatus: 1}"),
                                        [](const BSONObj& r) { return r.getField("state").str() == "fail"; }, &failed,
                                        180s))
        << failed;
    const std::string log = _cluster.member(kPrimary).log();
    EXPECT_NE(log.find("replication to secondaries for removeRange at least 60 seconds behind"), std::string::npos)
        << log;
    const std::string spent = "Helpers::removeRangeUnlocked time spent waiting for replication: ";
    const std::size_t at = log.find(spent);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::stoll(log.substr(at + spent.size())), 60000) << log.substr(at, 120);

    ASSERT_TRUE(_cluster.resume(kSecondary));
    EXPECT_TRUE(_ledger.heldBy(*_cluster.connect(kPrimary)));
    EXPECT_TRUE(unittest::heldOnceApplied(_cluster, kSecondary, _ledger));
    EXPECT_FALSE(_cluster.member(kPrimary).hasEnded());
}

}  // namespace throttled_range_removal_end_to_end_test
}  // namespace telvo
