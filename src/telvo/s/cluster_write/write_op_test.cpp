/*
 * Drives a WriteOp through targeting and shard replies with a fake targeter, and checks the state,
 * children and history it is left with. A test parses a client command, targets one of its items
 * by index, then feeds results back through the TargetedWrite references that targeting filled in.
 * The op stays Pending until its last outstanding child answers, then becomes Completed, Error, or
 * Ready for another round when stale versions were the only failures. Where the tests look after
 * an op has finished or been cancelled, its children have moved from children() to history().
 */
#include "telvo/s/cluster_write/write_op.h"

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>

#include "telvo/bson/json.h"
#include "telvo/s/cluster_write/batch_write_test_support.h"

namespace telvo {
namespace {

using cluster_write_test::FakeTargeter;

// Shards A, B and C hold x < 10, 10 <= x < 20 and x >= 20.
FakeTargeter threeShardTargeter() {
    // Each entry is a chunk's lower bound, shard and version, and a chunk ends where the next
    // begins. The distinct major versions 1, 2 and 3 let a test tell from the version alone which
    // shard was chosen.
    return FakeTargeter("test.c", {{-1000000, "A", ChunkVersion(1, 0, cluster_write_test::kTestEpoch)},
                                   {10, "B", ChunkVersion(2, 0, cluster_write_test::kTestEpoch)},
                                   {20, "C", ChunkVersion(3, 0, cluster_write_test::kTestEpoch)}});
}

// The index plays the part of a position within the shard's own command. Tests pass one that
// differs from the expected value, except where 0 is expected, to see it replaced.
WriteErrorDetail childError(int index, int code, const std::string& message) {
    WriteErrorDetail error;
    error.setIndex(index);
    error.setErrCode(code);
    error.setErrMessage(message);
    return error;
}

TEST(WriteOpTest, AnInsertTargetsOneShardWithItsVersion) {
    const auto request = cluster_write_test::parseRequest("{insert: 'c', documents: [{x: 15}]}");
    WriteOp op(0);
    std::vector<TargetedWrite> writes;
    ASSERT_TRUE(op.targetWrites(*request, threeShardTargeter(), &writes).isOK());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].endpoint->shardName, "B");
    EXPECT_EQ(writes[0].endpoint->shardVersion.majorNumber(), 2);
    EXPECT_EQ(op.getWriteState(), WriteOpState_Pending);
    // This was the only child, so one success completes the op and moves the child to the history.
    op.noteWriteComplete(writes[0]);
    EXPECT_EQ(op.getWriteState(), WriteOpState_Completed);
    EXPECT_TRUE(op.children().empty());
    EXPECT_EQ(op.history().size(), 1u);
}

TEST(WriteOpTest, AWriteSpreadOverShardsIgnoresVersionsAndCombinesItsErrors) {
    const auto request = cluster_write_test::parseRequest("{update: 'c', updates: [{q: {}, u: {$set: {y: 1}}, multi: true}]}");
    WriteOp op(0);
    std::vector<TargetedWrite> writes;
    ASSERT_TRUE(op.targetWrites(*request, threeShardTargeter(), &writes).isOK());
    ASSERT_EQ(writes.size(), 3u);
    for (int i = 0; i < 3; i++) {
        // 'A' + i gives "A", "B", "C" for 0, 1, 2: children come in chunk order.
        EXPECT_EQ(writes[i].endpoint->shardName, std::string(1, static_cast<char>('A' + i)));
        EXPECT_TRUE(ChunkVersion::isIgnored(writes[i].endpoint->shardVersion));
        EXPECT_EQ(writes[i].writeOpRef.childIndex, i);
    }
    // The replies arrive in the order C, A, B, while the combined message below names B before C,
    // so errors are joined in child order and not by arrival.
    op.noteWriteError(writes[2], childError(4, 11000, "dup C"));
    EXPECT_EQ(op.getWriteState(), WriteOpState_Pending);
    op.noteWriteComplete(writes[0]);
    // This last reply settles the op. A stale error sends a write round again only when no other
    // kind stands beside it, and "dup C" does.
    op.noteWriteError(writes[1], childError(0, 63, "stale B"));
    ASSERT_EQ(op.getWriteState(), WriteOpState_Error);
    const WriteErrorDetail& error = op.getOpError();
    // Two failures give one error with a code of its own; the originals are kept under causedBy.
    EXPECT_EQ(error.getErrCode(), 65);
    EXPECT_EQ(error.getIndex(), 0);
    EXPECT_EQ(error.getErrMessage(), "multiple errors for op : stale B :: and :: dup C");
    const std::vector<BSONElement> causedBy = error.getErrInfo().getField("causedBy").Array();
    ASSERT_EQ(causedBy.size(), 2u);
    EXPECT_EQ(causedBy[0].Obj().getField("code").numberInt(), 63);
    EXPECT_EQ(causedBy[1].Obj().getField("errmsg").str(), "dup C");
}

// The shard numbers errors by its own command; the write op by the client's.
TEST(WriteOpTest, OneFailedChildGivesItsErrorNumberedAsTheClientWrite) {
    const auto request = cluster_write_test::parseRequest(
        "{insert: 'c', documents: [{x: 1}, {x: 2}, {x: 3}, {x: 4}, {x: 5}, {x: 6}, {x: 7}, {x: 8}]}");
    // Index 7 picks the eighth document, x: 8, which is below 10 and goes to A. The child reports
    // index 2, so neither number can be mistaken for a default of 0.
    WriteOp op(7);
    std::vector<TargetedWrite> writes;
    ASSERT_TRUE(op.targetWrites(*request, threeShardTargeter(), &writes).isOK());
    op.noteWriteError(writes[0], childError(2, 11000, "dup"));
    ASSERT_EQ(op.getWriteState(), WriteOpState_Error);
    EXPECT_EQ(op.getOpError().getIndex(), 7);
    EXPECT_EQ(op.getOpError().getErrCode(), 11000);
    EXPECT_EQ(op.getOpError().getErrMessage(), "dup");
}

TEST(WriteOpTest, StaleVersionsAloneSendTheWriteRoundAgain) {
    const auto request = cluster_write_test::parseRequest("{delete: 'c', deletes: [{q: {}, limit: 0}]}");
    WriteOp op(0);
    std::vector<TargetedWrite> writes;
    ASSERT_TRUE(op.targetWrites(*request, threeShardTargeter(), &writes).isOK());
    op.noteWriteComplete(writes[0]);
    op.noteWriteError(writes[1], childError(0, 63, "stale"));
    op.noteWriteComplete(writes[2]);
    // A and C succeeded and B was merely stale, so the op has no error and can be targeted again
    // as a whole.
    EXPECT_EQ(op.getWriteState(), WriteOpState_Ready);
    EXPECT_TRUE(op.children().empty());
    EXPECT_EQ(op.history().size(), 3u);

    // Emptied so that writes[0] below cannot be left over from the first round.
    writes.clear();
    ASSERT_TRUE(op.targetWrites(*request, threeShardTargeter(), &writes).isOK());
    EXPECT_EQ(writes[0].writeOpRef.childIndex, 0);
}

// A write first sent to one shard, found stale there, and then spread over
// three: its first child stays retired, with its error, before the three,
// which are numbered from 0 again; each child keeps its own error.
TEST(WriteOpTest, ARetiredOnlyChildStaysInTheHistoryOfTheWriteSpreadOnItsNextTargeting) {
    const auto request = cluster_write_test::parseRequest(
        "{delete: 'c', deletes: [{q: {x: 1}, limit: 0}, {q: {x: 2}, limit: 0}, {q: {x: 3}, limit: 0}, "
        "{q: {}, limit: 0}]}");
    // With a single chunk even an empty query reaches just one shard, which gives the first round
    // its only child.
    const FakeTargeter oneShard("test.c", {{-1000000, "A", ChunkVersion(1, 0, cluster_write_test::kTestEpoch)}});
    // Index 3 picks the delete with the empty query, the one the second targeter spreads over all
    // three shards.
    WriteOp op(3);
    std::vector<TargetedWrite> writes;
    ASSERT_TRUE(op.targetWrites(*request, oneShard, &writes).isOK());
    ASSERT_EQ(writes.size(), 1u);
    op.noteWriteError(writes[0], childError(0, 63, "stale A"));
    ASSERT_EQ(op.getWriteState(), WriteOpState_Ready);

    writes.clear();
    ASSERT_TRUE(op.targetWrites(*request, threeShardTargeter(), &writes).isOK());
    ASSERT_EQ(writes.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(writes[i].writeOpRef.childIndex, i);
    ASSERT_EQ(op.history().size(), 1u);
    ASSERT_EQ(op.children().size(), 3u);
    EXPECT_EQ(op.history()[0].state, WriteOpState_Error);
    ASSERT_TRUE(op.childError(op.history()[0]));
    EXPECT_EQ(op.childError(op.history()[0])->getErrMessage(), "stale A");
    EXPECT_EQ(op.children()[2].endpoint->shardName, "C");

    op.noteWriteComplete(writes[0]);
    op.noteWriteError(writes[1], childError(0, 11000, "dup B"));
    EXPECT_EQ(op.getWriteState(), WriteOpState_Pending);
    // C alone is still pending, so it alone becomes Cancelled; A and B keep their results.
    op.cancelWrites(nullptr);
    EXPECT_EQ(op.getWriteState(), WriteOpState_Ready);
    EXPECT_TRUE(op.children().empty());
    const std::span<const ChildWriteOp> history = op.history();
    ASSERT_EQ(history.size(), 4u);
    // Entry 0 is the child of the first round; entries 1 to 3 are A, B and C of the second.
    const WriteOpState states[] = {WriteOpState_Error, WriteOpState_Completed, WriteOpState_Error,
                                   WriteOpState_Cancelled};
    const char* const messages[] = {"stale A", nullptr, "dup B", nullptr};
    for (std::size_t i = 0; i < history.size(); i++) {
        EXPECT_EQ(history[i].state, states[i]) << i;
        const WriteErrorDetail* const error = op.childError(history[i]);
        // A null message means that no error is expected.
        ASSERT_EQ(error != nullptr, messages[i] != nullptr) << i;
        if (error) {
            EXPECT_EQ(error->getErrMessage(), messages[i]) << i;
            EXPECT_EQ(error->getIndex(), 3) << i;
        }
    }
}

TEST(WriteOpTest, CancellingRetiresPendingChildrenAndAnOldReferenceIsOutOfRange) {
    const auto request = cluster_write_test::parseRequest("{delete: 'c', deletes: [{q: {}, limit: 0}]}");
    WriteOp op(0);
    std::vector<TargetedWrite> writes;
    ASSERT_TRUE(op.targetWrites(*request, threeShardTargeter(), &writes).isOK());
    op.noteWriteComplete(writes[0]);
    op.cancelWrites(nullptr);
    EXPECT_EQ(op.getWriteState(), WriteOpState_Ready);
    ASSERT_EQ(op.history().size(), 3u);
    EXPECT_EQ(op.history()[0].state, WriteOpState_Completed);
    EXPECT_EQ(op.history()[1].state, WriteOpState_Cancelled);
    EXPECT_FALSE(op.childError(op.history()[1]));
    EXPECT_EQ(op.history()[2].endpoint->shardName, "C");
    // Cancelling emptied children(), so child index 1 names nothing and a late reply throws
    // instead of altering a retired child.
    EXPECT_THROW(op.noteWriteComplete(writes[1]), std::out_of_range);
}

TEST(WriteOpTest, ATargetingFailureLeavesTheOpReadyAndSetOpErrorNumbersIt) {
    // The documents have no x, so the targeter cannot place them.
    const auto request = cluster_write_test::parseRequest("{insert: 'c', documents: [{y: 1}, {y: 2}]}");
    WriteOp op(1);
    std::vector<TargetedWrite> writes;
    const Status status = op.targetWrites(*request, threeShardTargeter(), &writes);
    EXPECT_EQ(status.code(), ErrorCode::ShardKeyNotFound);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(op.getWriteState(), WriteOpState_Ready);
    // The caller turns the status into an error itself; its index 0 becomes the op's index 1.
    op.setOpError(childError(0, status.code(), status.reason()));
    EXPECT_EQ(op.getWriteState(), WriteOpState_Error);
    EXPECT_EQ(op.getOpError().getIndex(), 1);
}

}  // namespace
}  // namespace telvo
