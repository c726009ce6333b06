#include "telvo/db/operation/replication_face.h"

#include <gtest/gtest.h>

#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

TEST(ReplicationFaceRegistrationTest, ThisNodeReplicatesNothingAndTakesEveryWrite) {
    ReplicationFace& replication = replicationFace();
    EXPECT_EQ(replication.mode(), ReplicationMode::kNone);
    EXPECT_FALSE(replication.isReplicating());
    EXPECT_FALSE(replication.isReplicaSetMember());
    EXPECT_TRUE(replication.isMasterForDatabase("test"));
    EXPECT_TRUE(replication.isMasterForDatabase("local"));
}

TEST(ReplicationFaceRegistrationTest, ADatabaseClosesOnlyUnderTheGlobalWriteLock) {
    const unittest::ClientScope client("closing");
    EXPECT_TRUE(unittest::failsVerify([] { replicationFace().oplogCheckCloseDatabase(nullptr); }, "Lock::isW()"));
    Lock::GlobalWrite lock;
    replicationFace().oplogCheckCloseDatabase(nullptr);
}

}  // namespace
}  // namespace telvo
