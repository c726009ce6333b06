// Failover of a three-member set whose primary hangs (SIGSTOP): a secondary
// that wins the election takes writes once it has applied what it fetched,
// without waiting for the read it had under way on the hung primary to run
// into the oplog reader's socket time-out. Once a majority holds the
// successor's writes, the old primary, resumed, rejoins as a secondary and
// holds every acknowledged write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/replset/consensus.h"
#include "telvo/tools/replica_set_test_support.h"
#include "telvo/tools/test_cluster_test_support.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using unittest::heldOnceApplied;
using unittest::InitiatedSet;
using unittest::kMajority;
using unittest::rejoinsAsSecondary;
using unittest::settledPrimary;
using unittest::TestCluster;
using unittest::WriteLedger;

// A read from a source that hangs ends on the socket time-out, at the
// earliest that long after the read began; the source holds an await-data
// read up to 4 seconds before it answers, so the read under way when the
// primary hangs began at most that long before. A successor that waits
// for that read is writable no sooner than this after the hang.
constexpr std::chrono::milliseconds kHungReadEndsAfter =
    std::chrono::milliseconds(static_cast<long long>(OplogReader::kSocketTimeoutSeconds * 1000)) - 4s;
// About ten seconds of failed heartbeats pass before the survivors see the
// primary down, and the election's rounds follow: a successor that does not
// wait for the hung read is writable well within this (in 11 to 18 seconds
// here), which stays below kHungReadEndsAfter.
constexpr std::chrono::milliseconds kWritableWithin = 24s;
static_assert(kWritableWithin + 2s <= kHungReadEndsAfter);

// The member other than hung that accepts an acknowledged write first,
// within the limit; the write goes into the ledger.
std::optional<std::size_t> firstWritable(TestCluster& cluster, std::size_t hung, WriteLedger& ledger,
                                         std::chrono::milliseconds limit) {
    std::optional<std::size_t> writable;
    int attempt = 0;
    unittest::waitUntilPaced(
        [&] {
            for (std::size_t i = 0; i < cluster.size(); ++i) {
                if (i == hung)
                    continue;
                try {
                    DBClientConnection connection(false, nullptr, 2);
                    std::string errmsg;
                    if (!connection.connect(HostAndPort("127.0.0.1", cluster.port(i)), errmsg))
                        continue;
                    BSONObj isMaster;
                    connection.runCommand("admin", fromjson("{isMaster: 1}"), isMaster);
                    if (!isMaster.getField("ismaster").trueValue())
                        continue;
                    const BSONObj doc = BSONObjBuilder().append("_id", ++attempt).append("after", "hang").obj();
                    if (ledger.insert(connection, "test.c", doc)) {
                        writable = i;
                        return true;
                    }
                } catch (const DBException&) {
                }
            }
            return false;
        },
        limit);
    return writable;
}

TEST(ReplicaSetFailoverEndToEndTest, ASuccessorOfAHungPrimaryIsWritableWithoutWaitingForItsReadFromIt) {
    InitiatedSet set;
    TestCluster& cluster = set.cluster;
    const std::optional<std::size_t> primary = set.startAndElect();
    if (!primary)
        return;
    const auto electedBy = std::chrono::steady_clock::now();

    // Writes a majority acknowledged, until the votes of the first election
    // no longer bind the secondaries to the primary (before that neither
    // may stand): both have fetched them and read on from the primary when
    // it hangs.
    WriteLedger ledger;
    {
        auto connection = cluster.connect(*primary);
        const auto votesFree = electedBy + std::chrono::seconds(Consensus::kVoteLeaseSecs);
        const auto votesAreFree = [&] { return std::chrono::steady_clock::now() >= votesFree; };
        for (int id = 0; id == 0 || !votesAreFree(); --id) {
            BSONObj reply;
            const BSONObj doc = BSONObjBuilder().append("_id", id).append("before", "hang").obj();
            ASSERT_TRUE(ledger.insert(*connection, "test.c", doc, kMajority, &reply)) << reply;
            unittest::waitUntil(votesAreFree, 1s);
        }
    }

    const auto hungAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(cluster.stop(*primary));
    const std::optional<std::size_t> successor = firstWritable(cluster, *primary, ledger, kWritableWithin);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hungAt).count();
    std::printf("a successor of the hung primary took writes after %lld ms\n", static_cast<long long>(tookMs));
    ASSERT_TRUE(successor) << "no member took writes within " << kWritableWithin.count() << " ms of the hang\n"
                           << cluster.member((*primary + 1) % 3).log() << cluster.member((*primary + 2) % 3).log();
    EXPECT_TRUE(cluster.member(*primary).suspended());

    // A write a majority acknowledged after it: the successor's writes are
    // then on a majority, and the old primary's return rolls none back.
    {
        auto connection = cluster.connect(*successor);
        BSONObj reply;
        ASSERT_TRUE(ledger.insert(*connection, "test.c", fromjson("{_id: 'last', after: 'hang'}"), kMajority, &reply))
            << reply;
    }
    ASSERT_TRUE(cluster.resume(*primary));
    ASSERT_TRUE(rejoinsAsSecondary(cluster, *primary));
    EXPECT_EQ(*successor, settledPrimary(cluster, unittest::kElectionWait));
    EXPECT_TRUE(ledger.heldBy(*cluster.connect(*successor)));
    EXPECT_TRUE(heldOnceApplied(cluster, *primary, ledger));
}

}  // namespace
}  // namespace telvo
