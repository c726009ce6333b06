#include "telvo/db/operation/node_replication.h"

#include <gtest/gtest.h>

#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

TEST(NodeReplicationRegistrationTest, ThisNodeReplicatesNothingAndTakesEveryWrite) {
    NodeReplication& replication = nodeReplication();
    EXPECT_EQ(replication.mode(), ReplicationMode::kNone);
    EXPECT_FALSE(replication.isReplicating());
    EXPECT_FALSE(replication.isReplicaSetMember());
    EXPECT_TRUE(replication.isMasterForDatabase("test"));
    EXPECT_TRUE(replication.isMasterForDatabase("local"));
}

TEST(NodeReplicationRegistrationTest, ADatabaseClosesOnlyUnderTheGlobalWriteLock) {
    const unittest::ClientScope client("closing");
    EXPECT_TRUE(unittest::failsVerify([] { nodeReplication().oplogCheckCloseDatabase(nullptr); }, "Lock::isW()"));
    Lock::GlobalWrite lock;
    nodeReplication().oplogCheckCloseDatabase(nullptr);
}

}  // namespace
}  // namespace telvo
