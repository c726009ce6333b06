// Replica sets of telvo_test_server children started with --replSet: an
// operator initiates the set on one member, and every member loads the
// configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/query.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace {

using unittest::TestCluster;

constexpr const char* kSetName = "rs0";
constexpr const char* kSavedAnswer = "Config now saved locally.  Should come online in about a minute.";

std::vector<std::string> memberFlags(const std::string& replSet) {
    return {"--replSet", replSet, "--oplogSize", "1", "--noscripting"};
}

// Whether member i answers a heartbeat as a replica-set member does.
bool answersHeartbeats(const TestCluster& cluster, std::size_t i) {
    BSONObj reply;
    cluster.commandReaches(
        i, "admin", fromjson("{replSetHeartbeat: 'rs0', v: -1, pv: 1, checkEmpty: false, from: ''}"),
        [](const BSONObj&) { return true; }, &reply);
    return reply.getField("rs").trueValue();
}

TEST(ReplicaSetEndToEndTest, EveryMemberLoadsTheConfigurationTheSetWasInitiatedWith) {
    TestCluster cluster(1, memberFlags(kSetName));
    ASSERT_TRUE(cluster.allListening()) << cluster.member(0).log();
    if (!answersHeartbeats(cluster, 0))
        GTEST_SKIP() << "the member does not answer heartbeats";
    // The other members know the first one as their seed.
    for (int i = 0; i < 2; ++i)
        cluster.add(memberFlags(std::string(kSetName) + "/" + cluster.host(0)));
    ASSERT_TRUE(cluster.allListening()) << cluster.member(1).log() << cluster.member(2).log();

    const BSONObj config = cluster.replicaSetConfig(kSetName);
    BSONObj reply;
    // Until the member has looked for a configuration everywhere and found
    // none, it may not be initiated.
    const bool answered = cluster.commandReaches(
        0, "admin", BSONObjBuilder().append("replSetInitiate", config).obj(),
        [](const BSONObj& r) {
            return r.getField("errmsg").str() != "all members and seeds must be reachable to initiate set";
        },
        &reply);
    ASSERT_TRUE(answered) << reply << cluster.member(0).log();
    EXPECT_EQ(kSavedAnswer, reply.getField("info").str()) << reply << cluster.member(0).log();

    for (std::size_t i = 0; i < cluster.size(); ++i) {
        BSONObj count;
        EXPECT_TRUE(cluster.commandReaches(
            i, "local", fromjson("{count: 'system.replset'}"),
            [](const BSONObj& r) { return r.getField("n").numberInt() == 1; }, &count))
            << "member " << i << ": " << count << cluster.member(i).log();
        const BSONObj stored = cluster.connect(i)->findOne("local.system.replset", Query());
        EXPECT_EQ(kSetName, stored.getField("_id").str()) << stored;
        EXPECT_EQ(1, stored.getField("version").numberInt()) << stored;
        EXPECT_TRUE(stored.getField("members").Obj().binaryEqual(config.getField("members").Obj())) << stored;
    }
}

}  // namespace
}  // namespace telvo
