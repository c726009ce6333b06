// End-to-end tests of the cluster client over test servers: the config
// servers' sync connection against three plain servers acting as config
// servers, and the parallel sorted cursor over two servers that each hold
// part of a collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/client/syncclusterconnection.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/s/routing/parallel.h"
#include "telvo/s/routing/shard_connection.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::TestCluster;
using unittest::WriteLedger;
using unittest::thrownException;

constexpr char kConfigSyncNs[] = "config.settings";

// The ledger records each document only after its insert returned, so it holds exactly the writes
// the sync connection accepted. Each server is then asked directly, not through the sync
// connection, so a document missing from one of them cannot be hidden by the other two.
TEST(ConfigSyncEndToEndTest, WritesReachEveryConfigServerAndAStoppedOneWritesNothing) {
    TestCluster cluster(3);
    SyncClusterConnection sync(cluster.host(0), cluster.host(1), cluster.host(2));
    WriteLedger ledger;
    for (int id = 0; id < 3; id++) {
        const BSONObj doc = BSONObjBuilder().append("_id", id).append("value", id * 10).obj();
        sync.insert(kConfigSyncNs, doc);
        ledger.record(kConfigSyncNs, doc);
    }
    for (std::size_t i = 0; i < 3; i++)
        EXPECT_TRUE(ledger.heldBy(*cluster.connect(i))) << i;

    // The middle server of the three is stopped, so the refusal is tested with a live server on
    // either side of it in the connection's order.
    cluster.kill(1);
    const auto refused = thrownException(
        [&] { sync.insert(kConfigSyncNs, BSONObjBuilder().append("_id", 99).obj()); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 8003);
    EXPECT_NE(refused->message.find(cluster.host(1)), std::string::npos) << refused->message;
    // Server 0 comes before the stopped one: a write sent server by server without first finding
    // out that all can be reached would leave _id 99 there. The ledger is compared again to show
    // that the refusal cost none of the three earlier documents.
    for (std::size_t i : {0u, 2u}) {
        auto conn = cluster.connect(i);
        EXPECT_TRUE(conn->findOne(kConfigSyncNs, Query(fromjson("{_id: 99}"))).isEmpty()) << i;
        EXPECT_TRUE(ledger.heldBy(*conn)) << i;
    }
}

TEST(ConfigSyncEndToEndTest, ServersThatChangeDifferentCountsAreReported) {
    TestCluster cluster(3);
    // The third server lacks the document the update matches.
    for (std::size_t i : {0u, 1u}) {
        // The setup goes through a direct connection per server, since an insert through the sync
        // connection would put the document on all three.
        auto conn = cluster.connect(i);
        conn->insert(kConfigSyncNs, fromjson("{_id: 'balancer', stopped: false}"));
        EXPECT_EQ(conn->getLastError(), "");
    }
    SyncClusterConnection sync(cluster.host(0), cluster.host(1), cluster.host(2));
    try {
        sync.update(kConfigSyncNs, fromjson("{_id: 'balancer'}"), fromjson("{$set: {stopped: true}}"));
        // FAIL leaves the test at once, so it passes only through the handler below.
        FAIL() << "no exception";
    } catch (const UpdateNotTheSame& e) {
        EXPECT_EQ(e.getCode(), 8017);
        // An assertion, not an expectation, because the entries are indexed next. They pair a host
        // with its reply and follow the order of the constructor's hosts, so the server without
        // the document is entry 2, with n 0 against 1.
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[2].first, cluster.host(2));
        EXPECT_EQ(e[0].second.getField("n").numberInt(), 1);
        EXPECT_EQ(e[2].second.getField("n").numberInt(), 0);
    }
}

class ParallelCursorEndToEndTest : public ::testing::Test {
protected:
    // The pools outlive a single test. The cluster is a local of the test body and is already gone
    // here, so connections left in the pools would lead the next test to servers that no longer
    // exist.
    ~ParallelCursorEndToEndTest() override {
        ShardConnection::clearPools();
        ScopedDbConnection::clearGlobalPool();
    }
};

TEST_F(ParallelCursorEndToEndTest, ASortedQueryOverTwoServersIsTheMergeOfBoth) {
    TestCluster cluster(2);
    const std::string ns = "test.parts";
    // The fixed seed gives the same documents and the same split on each run, so a failure can be
    // repeated.
    std::mt19937 random(20261217);
    std::vector<BSONObj> all;
    {
        auto first = cluster.connect(0);
        auto second = cluster.connect(1);
        for (int id = 0; id < 60; id++) {
            // With 60 documents and only six values of a, 0 to 5, ties on a are certain and the
            // merge has to go on to b.
            const BSONObj doc = BSONObjBuilder()
                                    .append("_id", id)
                                    .append("a", static_cast<int>(random() % 6))
                                    .append("b", static_cast<int>(random() % 1000))
                                    .obj();
            all.push_back(doc);
            // Each document goes to one server only, so the union of both parts holds no
            // duplicates.
            DBClientConnection& part = random() % 2 ? *first : *second;
            part.insert(ns, doc);
            EXPECT_EQ(part.getLastError(), "");
        }
    }

    // The unique _id as last key leaves no ties, so there is a single right order and the results
    // can be compared position by position.
    const BSONObj sort = fromjson("{a: -1, b: 1, _id: 1}");
    Query q(fromjson("{b: {$gte: 100}}"));
    q.sort(sort);
    const std::set<ServerQuerySpec> servers = {ServerQuerySpec(cluster.host(0), BSONObj(), BSONObj()),
                                               ServerQuerySpec(cluster.host(1), BSONObj(), BSONObj())};
    // The projection names only b, yet the comparison below expects a as well: a is part of the
    // sort key, which the merge needs from both servers.
    ParallelSortClusteredCursor cursor(servers, ns, q, 0, fromjson("{b: 1}"));
    cursor.init();
    std::vector<BSONObj> merged;
    while (cursor.more())
        merged.push_back(cursor.next().getOwned());

    // The plain road: filter, sort and project the union here.
    std::vector<BSONObj> truth;
    // The bound is inclusive like $gte: b of 100 stays, 99 is dropped.
    for (const BSONObj& doc : all)
        if (doc.getField("b").numberInt() >= 100)
            truth.push_back(doc);
    std::stable_sort(truth.begin(), truth.end(),
                     [&](const BSONObj& x, const BSONObj& y) { return x.woSortOrder(y, sort, true) < 0; });
    std::vector<BSONObj> projected;
    for (const BSONObj& doc : truth)
        projected.push_back(BSONObjBuilder()
                                .append(doc.getField("_id"))
                                .append(doc.getField("a"))
                                .append(doc.getField("b"))
                                .obj());
    // The servers keep their own field order: compare by value.
    ASSERT_EQ(merged.size(), projected.size());
    for (std::size_t i = 0; i < merged.size(); i++) {
        EXPECT_EQ(merged[i].getField("_id").numberInt(), projected[i].getField("_id").numberInt()) << i;
        EXPECT_EQ(merged[i].getField("a").numberInt(), projected[i].getField("a").numberInt()) << i;
        EXPECT_EQ(merged[i].getField("b").numberInt(), projected[i].getField("b").numberInt()) << i;
    }
}

// Routes every namespace to one primary shard.
class SingleServerRouting : public ParallelCursorRouting {
public:
    explicit SingleServerRouting(const std::string& address) : _primary(std::make_shared<Shard>("s0", address)) {}
    // Clearing the manager and setting the primary presents the collection as unsharded, whatever
    // the caller's pointers held before.
    bool getChunkManagerOrPrimary(const std::string&, std::shared_ptr<const ChunkManager>& manager,
                                  std::shared_ptr<Shard>& primary) override {
        manager.reset();
        primary = _primary;
        return true;
    }

private:
    std::shared_ptr<Shard> _primary;
};

TEST_F(ParallelCursorEndToEndTest, AnExplainedQueryOnAnUnshardedCollectionIsTheServersExplain) {
    TestCluster cluster(1);
    const std::string ns = "test.explained";
    {
        auto conn = cluster.connect(0);
        for (int id = 0; id < 5; id++)
            conn->insert(ns, BSONObjBuilder().append("_id", id).obj());
        EXPECT_EQ(conn->getLastError(), "");
    }
    // The routing is installed before the cursor is built, as this cursor gets no server list and
    // has to ask where the collection lives. Declared after the cluster and before the cursor, it
    // is removed only once the cursor is destroyed.
    unittest::ScopedHook<ParallelCursorRouting, SingleServerRouting> routing(cluster.host(0));
    ParallelSortClusteredCursor cursor(QuerySpec(ns, fromjson("{query: {}, $explain: true}"), BSONObj(), 0, 0, 0));
    cursor.init();
    BSONObjBuilder b;
    cursor.explain(b);
    const BSONObj explained = b.obj();
    // The empty query matches all five documents. Finding n, cursor and nscanned at the top level
    // shows the server's own explain.
    EXPECT_EQ(explained.getField("n").numberInt(), 5) << explained;
    EXPECT_TRUE(explained.hasFieldNamed("cursor")) << explained;
    EXPECT_TRUE(explained.hasFieldNamed("nscanned")) << explained;
}

}  // namespace
}  // namespace telvo
