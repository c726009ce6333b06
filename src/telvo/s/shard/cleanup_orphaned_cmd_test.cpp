/*
 * Runs the cleanupOrphaned command against a collection of 50 documents and checks its replies,
 * the documents left over and its log. The fixture swaps the shard's metadata load for one with a
 * fixed layout, so the ownership the command sees is known in advance. A test fills the
 * collection, passes a request to the command object and compares what comes back. A caller walks
 * the key space by feeding the stoppedAtKey of one reply in as the startingFromKey of the next,
 * until a reply comes without it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/chunk_version.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/ops/keyed_collection_test_support.h"
#include "telvo/s/shard/collection_metadata_test_support.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

using sharding_test::keyA;
using sharding_test::maxKeyA;
using sharding_test::minKeyA;

constexpr const char* kOrphansNs = "test.orphans";

// A shard that owns [10, 20) of test.orphans, sharded on {a: 1}, and is
// receiving [30, 40); every other namespace is not sharded.
class CleanupOrphanedTest : public unittest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        shardingState.enable("localhost:1");
        ASSERT_TRUE(shardingState.setShardName("shard0000"));
        shardingState.setMetadataLoadForTesting(
            [](const std::string& ns, const std::string&, const CollectionMetadata*,
               std::shared_ptr<CollectionMetadata>* loaded) {
                // An error for other namespaces is what makes test.plain count as unsharded below;
                // the command still answers ok for it.
                if (ns != kOrphansNs)
                    return Status(ErrorCode::NamespaceNotFound, ns + " is not sharded");
                OID epoch;
                epoch.init();
                *loaded = CollectionMetadataFiller::make(DOC("a" << 1), {{keyA(10), keyA(20)}},
                                                         {{keyA(30), keyA(40)}}, ChunkVersion(1, 0, epoch),
                                                         ChunkVersion(1, 0, epoch));
                return Status::OK();
            });
    }

    // The hook and the sharding state go before the base class tears down, so neither carries over
    // into the next test.
    void TearDown() override {
        shardingState.setMetadataLoadForTesting(nullptr);
        shardingState.resetShardingState();
        DatabaseTest::TearDown();
    }

    void fill() {
        unittest::fillKeyedCollection(kOrphansNs, 50);
    }

    std::vector<int> remainingIds() {
        return unittest::remainingIds(kOrphansNs);
    }

    // The command's reply, with "ok" and "errmsg" as the dispatcher adds them.
    BSONObj run(BSONObj request) {
        Command* const command = Command::findCommand("cleanupOrphaned");
        EXPECT_NE(nullptr, command);
        std::string errmsg;
        BSONObjBuilder result;
        const bool ok = command->run("admin", request, 0, errmsg, result, false);
        // Added only when there is a message, so a successful reply can be compared whole with a
        // document lacking that field.
        if (!errmsg.empty())
            result.append("errmsg", errmsg);
        result.append("ok", ok ? 1.0 : 0.0);
        return result.obj();
    }

    // Half-open like the chunk bounds: ids(10, 13) gives 10, 11 and 12.
    static std::vector<int> ids(int from, int to) {
        std::vector<int> out;
        for (int i = from; i < to; ++i)
            out.push_back(i);
        return out;
    }
};

// Owned [10, 20) and pending [30, 40) leave three gaps: below 10, [20, 30) and from 40 up. Three
// calls clear one gap each and a fourth finds nothing.
TEST_F(CleanupOrphanedTest, EachCallDeletesOneOrphanedRangeAndSaysWhereToGoOn) {
    fill();
    // Without startingFromKey the search begins at the bottom of the key space: ids 0 to 9 go, and
    // the reply names 10, the upper end of the cleared gap.
    BSONObj reply = run(DOC("cleanupOrphaned" << kOrphansNs));
    EXPECT_TRUE(unittest::sameDocument(DOC("stoppedAtKey" << keyA(10) << "ok" << 1.0), reply));
    EXPECT_EQ(ids(10, 50), remainingIds());

    // Key 10 lies in the owned chunk, so the search moves on to 20; that gap ends where the
    // pending range starts, at 30.
    reply = run(DOC("cleanupOrphaned" << kOrphansNs << "startingFromKey" << keyA(10) << "secondaryThrottle" << false));
    EXPECT_TRUE(unittest::sameDocument(DOC("stoppedAtKey" << keyA(30) << "ok" << 1.0), reply));
    std::vector<int> expected = ids(10, 20);
    for (int i : ids(30, 50))
        expected.push_back(i);
    EXPECT_EQ(expected, remainingIds());

    // The pending range is no orphan.
    reply = run(DOC("cleanupOrphaned" << kOrphansNs << "startingFromKey" << keyA(30)));
    // From 30 the search passes the pending range and clears 40 to 49. No range lies above this
    // gap, so it ends at MaxKey.
    EXPECT_TRUE(unittest::sameDocument(DOC("stoppedAtKey" << maxKeyA() << "ok" << 1.0), reply));
    expected = ids(10, 20);
    for (int i : ids(30, 40))
        expected.push_back(i);
    EXPECT_EQ(expected, remainingIds());

    // At MaxKey no gap remains, and the missing stoppedAtKey tells the caller to stop.
    reply = run(DOC("cleanupOrphaned" << kOrphansNs << "startingFromKey" << maxKeyA()));
    EXPECT_TRUE(unittest::sameDocument(DOC("ok" << 1.0), reply));
}

TEST_F(CleanupOrphanedTest, BadRequestsAreRefused) {
    fill();
    struct Case {
        BSONObj request;
        std::string errmsg;
    };
    for (const Case& c : std::vector<Case>{
             {DOC("cleanupOrphaned" << kOrphansNs << "startingFromKey" << DOC("b" << 1)),
              "could not cleanup orphaned data, start key { b: 1 } does not match shard key pattern { a: 1 }"},
             {DOC("cleanupOrphaned" << kOrphansNs << "startingFromKey" << DOC("a" << 1 << "b" << 1)),
              "could not cleanup orphaned data, start key { a: 1, b: 1 } does not match shard key pattern { a: 1 }"},
             {DOC("cleanupOrphaned" << ""), "no collection name specified"},
             {DOC("other" << 1), "no collection name specified"},
             {DOC("cleanupOrphaned" << 1), "wrong type for 'cleanupOrphaned' field, expected string, found "
                                           "cleanupOrphaned: 1"},
             {DOC("cleanupOrphaned" << kOrphansNs << "startingFromKey" << 1),
              "wrong type for 'startingFromKey' field, expected object, found startingFromKey: 1"},
             {DOC("cleanupOrphaned" << kOrphansNs << "secondaryThrottle" << 1),
              "wrong type for 'secondaryThrottle' field, expected boolean, found secondaryThrottle: 1"},
         }) {
        SCOPED_TRACE(c.request.toString());
        const BSONObj reply = run(c.request);
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
        EXPECT_EQ(c.errmsg, reply.getField("errmsg").str());
        // A refusal gives no key to go on from, so a caller cannot take it for progress.
        EXPECT_TRUE(reply.getField("stoppedAtKey").eoo());
    }
    // Checked once after the loop: had one of the requests deleted a range, an id from 0 to 49
    // would be missing here.
    EXPECT_EQ(ids(0, 50), remainingIds());
}

TEST_F(CleanupOrphanedTest, AnUnshardedCollectionHasNothingToCleanUp) {
    unittest::LogCapture capture;
    EXPECT_TRUE(unittest::sameDocument(DOC("ok" << 1.0), run(DOC("cleanupOrphaned" << "test.plain"))));
    EXPECT_EQ(1, capture.count("skipping orphaned data cleanup for test.plain, collection is not sharded"));
}

TEST_F(CleanupOrphanedTest, AShardWithoutANameCannotRefresh) {
    // Drops the shard name given in SetUp; without it the refresh fails and the command reports
    // why.
    shardingState.resetShardingState();
    const BSONObj reply = run(DOC("cleanupOrphaned" << kOrphansNs));
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
    // rfind(prefix, 0) can match at position 0 alone, so it returns 0 exactly when the message
    // begins with the prefix. The rest of the message is left open.
    EXPECT_EQ(0u, reply.getField("errmsg").str().rfind("failed to refresh shard metadata: ", 0))
        << reply.toString();
}

}  // namespace
}  // namespace telvo
