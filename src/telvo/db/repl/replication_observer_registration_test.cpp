/*
 * Checks that the registered observer follows theReplSet at each call: it accepts writes without a
 * set and refuses them while a member is installed.
 */
#include "telvo/db/catalog/replication_observer.h"

#include <gtest/gtest.h>

#include "telvo/db/repl/rs.h"

namespace telvo {
namespace {

struct Member : ReplSet {
    void associateSlave(const BSONObj&, int) override {}
};

TEST(ReplicationObserverRegistrationTest, AMemberAcceptsNoWritesAndMakesReplicaSetsActive) {
    ReplicationObserver& observer = replicationObserver();
    EXPECT_TRUE(observer.isMasterForDatabase("test"));
    EXPECT_FALSE(observer.isReplSetMember());

    Member member;
    theReplSet = &member;
    EXPECT_FALSE(observer.isMasterForDatabase("test"));
    EXPECT_TRUE(observer.isReplSetMember());
    // The set is a local of this test, so the global pointer is cleared before it is destroyed.
    theReplSet = nullptr;
    EXPECT_TRUE(observer.isMasterForDatabase("test"));
}

}  // namespace
}  // namespace telvo
