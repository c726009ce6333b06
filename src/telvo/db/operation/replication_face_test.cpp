/*
 * Pins down what a default-constructed ReplicationFace answers in a process that does not
 * replicate: questions about mode, role and progress get fixed neutral values, while applying an
 * oplog entry throws.
 */
#include "telvo/db/operation/replication_face.h"

#include <gtest/gtest.h>

#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

TEST(ReplicationFaceTest, WithoutReplicationEveryDatabaseTakesWritesAndNoOneIsWaitedFor) {
    ReplicationFace none;
    EXPECT_EQ(none.mode(), ReplicationMode::kNone);
    EXPECT_FALSE(none.isReplicating());
    EXPECT_FALSE(none.isReplicaSetMember());
    EXPECT_TRUE(none.isMasterForDatabase("test"));
    EXPECT_FALSE(none.setMaintenanceMode(true));
    EXPECT_FALSE(none.isConfiguredMember("localhost:27017"));

    EXPECT_TRUE(none.getLastErrorDefaults().isEmpty());
    // A count of 1 is already met without any replication and 2 is not, although membersWrittenTo
    // names nobody for the same time.
    EXPECT_TRUE(none.replicatedToNum(OpTime(5, 1), 1));
    EXPECT_FALSE(none.replicatedToNum(OpTime(5, 1), 2));
    EXPECT_TRUE(none.membersWrittenTo(OpTime(5, 1)).empty());
    EXPECT_EQ(none.electionId(), OID());

    EXPECT_FALSE(none.isPrimaryOfSeveralMembers());
    EXPECT_TRUE(none.lastWrittenOpTime().isNull());
    EXPECT_TRUE(none.lastOtherOpTime().isNull());
}

TEST(ReplicationFaceTest, WithoutAnApplierEveryOplogEntryIsRefused) {
    ReplicationFace none;
    const auto thrown = unittest::thrownException([&] { none.applyOperation(BSONObj(), false, true); });
    // Stops the test here when nothing was thrown, since the next lines dereference thrown.
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, ReplicationFace::kNoApplierCode);
    EXPECT_EQ(thrown->message, "no oplog applier in this process");
}

}  // namespace
}  // namespace telvo
