// The pure steps of a chunk merge: which chunks of this shard a range joins
// (and every refusal, in the order the checks run), and the applyOps commit
// built from them. The merge against config servers is tested end to end in
// src/telvo/tools/shard_split_merge_end_to_end_test.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/shard/chunk_merge.h"
#include "telvo/s/shard/collection_metadata_test_support.h"

namespace telvo {
namespace {

using sharding_test::keyA;
using sharding_test::maxKeyA;
using sharding_test::minKeyA;

constexpr char kMergeNs[] = "test.m";
// Differs from a default OID, so an epoch lost on the way into the command would fail the
// comparisons below.
const OID kMergeEpoch("00000000000000000000beef");

// This shard's chunks: [MinKey, 0), [0, 10), [10, 20), then another shard's
// [20, 30), then [30, 40) and [40, MaxKey); the collection is at 5|9.
std::unique_ptr<CollectionMetadata> mergeTestMetadata() {
    // The other shard's range appears only as the gap between 20 and 30. That gap feeds both the
    // hole case and the cases with a bound of 25.
    const RangeList chunks = {{minKeyA(), keyA(0)},  {keyA(0), keyA(10)},  {keyA(10), keyA(20)},
                              {keyA(30), keyA(40)}, {keyA(40), maxKeyA()}};
    return CollectionMetadataFiller::make(fromjson("{a: 1}"), chunks, {}, ChunkVersion(5, 8, kMergeEpoch),
                                          ChunkVersion(5, 9, kMergeEpoch));
}

// Compares the full refusal text, which also pins the check that fires first when a range breaks
// several rules.
TEST(CollectMergedChunks, TwoAdjacentChunksOfThisShardOrTheFirstRefusal) {
    const std::unique_ptr<CollectionMetadata> metadata = mergeTestMetadata();
    const std::string prefix = std::string("could not merge chunks, collection ") + kMergeNs;
    // For [0, 25) the walk gathers [0, 10), [10, 20) and [30, 40); the last one starts above 25,
    // so the range end is reported as not owned, ahead of the count of three. For [10, 40) it
    // gathers [10, 20) and [30, 40), which pass the ownership, alignment and count checks and fail
    // only where 20 does not meet 30.
    const struct {
        BSONObj min;
        BSONObj max;
        std::string refusal;  // empty: joined
    } cases[] = {
        {keyA(0), keyA(20), ""},
        {minKeyA(), keyA(10), ""},
        {keyA(30), maxKeyA(), ""},
        {keyA(10), keyA(10), prefix + " range starting at { a: 10 } and ending at { a: 10 } does not belong to shard s0"},
        {keyA(10), keyA(5), prefix + " range starting at { a: 10 } and ending at { a: 5 } does not belong to shard s0"},
        {keyA(25), keyA(40), prefix + " range starting at { a: 25 } does not belong to shard s0"},
        {keyA(0), keyA(25), prefix + " range ending at { a: 25 } does not belong to shard s0"},
        {keyA(5), keyA(20), prefix + " does not contain a chunk starting at { a: 5 }"},
        {keyA(0), keyA(15), prefix + " does not contain a chunk ending at { a: 15 }"},
        {keyA(5), keyA(15), prefix + " does not contain a chunk starting at { a: 5 } or ending at { a: 15 }"},
        {keyA(0), keyA(10), prefix + " already contains chunk for [{ a: 0 }, { a: 10 })"},
        {minKeyA(), keyA(20), prefix + " has more than 2 chunks between [{ a: MinKey }, { a: 20 })"},
        {keyA(10), keyA(40), prefix + " has a hole in the range [{ a: 10 }, { a: 40 }) at [{ a: 20 }, { a: 30 })"},
        {fromjson("{b: 0}"), keyA(10),
         "could not merge chunks, the range [{ b: 0 }, { a: 10 }) is not valid for collection test.m with key "
         "pattern { a: 1 }"},
        {keyA(0), fromjson("{a: 10, b: 1}"),
         "could not merge chunks, the range [{ a: 0 }, { a: 10, b: 1 }) is not valid for collection test.m with "
         "key pattern { a: 1 }"},
    };
    for (const auto& c : cases) {
        // Both must be fresh for each case: the function appends to the vector, and it leaves the
        // reason untouched on success, where an empty text is expected.
        std::vector<std::unique_ptr<ChunkType>> chunks;
        std::string reason;
        const bool joined = collectMergedChunks(*metadata, kMergeNs, "s0", c.min, c.max, &chunks, &reason);
        EXPECT_EQ(c.refusal.empty(), joined) << c.min << " " << c.max << ": " << reason;
        EXPECT_EQ(c.refusal, reason) << c.min << " " << c.max;
        // A refused case may leave gathered chunks in the vector, so its contents are not checked.
        if (!joined)
            continue;
        // Stops the test on a wrong count, because the lines below index both elements.
        ASSERT_EQ(2u, chunks.size());
        EXPECT_EQ(c.min.toString(), chunks[0]->getMin().toString());
        // Together with the two outer bounds, this shows that the pair covers the requested range
        // without a gap.
        EXPECT_EQ(chunks[0]->getMax().toString(), chunks[1]->getMin().toString());
        EXPECT_EQ(c.max.toString(), chunks[1]->getMax().toString());
        for (const auto& chunk : chunks) {
            // The fixture's ranges hold bounds only, so the namespace and shard can come only from
            // the arguments.
            EXPECT_EQ(kMergeNs, chunk->getNs());
            EXPECT_EQ("s0", chunk->getShard());
        }
    }

    // An unsharded collection's metadata has no key pattern.
    const std::unique_ptr<CollectionMetadata> unsharded =
        CollectionMetadataFiller::make(BSONObj(), {}, {}, ChunkVersion(), ChunkVersion());
    std::vector<std::unique_ptr<ChunkType>> chunks;
    std::string reason;
    // The missing key pattern is the first check, so this refusal does not depend on the keys or
    // on the empty chunk list.
    EXPECT_FALSE(collectMergedChunks(*unsharded, kMergeNs, "s0", keyA(0), keyA(10), &chunks, &reason));
    EXPECT_EQ(prefix + " is not sharded", reason);
}

TEST(MergeCommitCommand, RewritesTheFirstChunkRemovesTheSecondAndNamesTheVersionItSaw) {
    std::vector<std::unique_ptr<ChunkType>> chunks;
    std::string reason;
    // The metadata is a temporary that ends with this statement, so the rest of the test relies on
    // the collected chunks standing on their own.
    ASSERT_TRUE(collectMergedChunks(*mergeTestMetadata(), kMergeNs, "s0", keyA(0), keyA(20), &chunks, &reason));
    // Stands for a shard last seen at 5|8 and a collection version of 5|9 bumped to 5|10, the way
    // mergeChunks derives it.
    const BSONObj cmd = mergeCommitCommand(chunks, ChunkVersion(5, 8, kMergeEpoch), ChunkVersion(5, 10, kMergeEpoch));

    // The elements point into cmd, which therefore has to outlive them.
    const std::vector<BSONElement> ops = cmd.getField("applyOps").Array();
    ASSERT_EQ(2u, ops.size()) << cmd;
    const BSONObj update = ops[0].Obj();
    EXPECT_EQ("u", update.getField("op").str());
    EXPECT_FALSE(update.getField("b").trueValue());
    // trueValue() is also false for an absent field, so the type check proves that the field is
    // there and is a real boolean.
    EXPECT_EQ(Bool, update.getField("b").type());
    EXPECT_EQ("config.chunks", update.getField("ns").str());
    ChunkType merged;
    std::string parseError;
    // Reads the document back through ChunkType, which shows that the rewritten record is still a
    // parseable chunk document.
    ASSERT_TRUE(merged.parseBSON(update.getObjectField("o"), &parseError)) << parseError;
    EXPECT_EQ("test.m-a_0", merged.getName());
    EXPECT_EQ(keyA(0).toString(), merged.getMin().toString());
    EXPECT_EQ(keyA(20).toString(), merged.getMax().toString());
    EXPECT_TRUE(merged.getVersion().sameVersion(ChunkVersion(5, 10, kMergeEpoch)));
    // The epoch is compared on its own, so the test does not lean on sameVersion covering it.
    EXPECT_EQ(kMergeEpoch, merged.getVersion().epoch());
    EXPECT_EQ("s0", merged.getShard());
    EXPECT_EQ(fromjson("{_id: 'test.m-a_0'}").toString(), update.getObjectField("o2").toString());
    const BSONObj removal = ops[1].Obj();
    // Comparing the whole entry also fixes its field order and rules out extra fields. The id
    // comes from the second chunk's lower bound, 10.
    EXPECT_EQ(fromjson("{op: 'd', ns: 'config.chunks', o: {_id: 'test.m-a_10'}}").toString(), removal.toString());
    // The id must also reach the caller's record, since mergeChunks logs that record after the
    // commit.
    EXPECT_EQ("test.m-a_10", chunks[1]->getName());

    // The precondition travels as an array, the only form the config servers
    // evaluate: a lone document there would let a commit overwrite a
    // concurrent change of the collection's chunks.
    ASSERT_EQ(Array, cmd.getField("preCondition").type()) << cmd;
    const std::vector<BSONElement> preconditions = cmd.getField("preCondition").Array();
    ASSERT_EQ(1u, preconditions.size());
    BSONObjBuilder expected;
    expected.append("ns", "config.chunks");
    // Descending order puts the chunk with the highest version first, and that is the one the
    // expected result describes.
    expected.append("q", fromjson("{query: {ns: 'test.m'}, orderby: {lastmod: -1}}"));
    BSONObjBuilder res(expected.subobjStart("res"));
    // This is the version seen before the merge, 5|8, not the new 5|10: the guard describes the
    // state the commit expects to find.
    res.appendTimestamp("lastmod", ChunkVersion(5, 8, kMergeEpoch).combined());
    res.append("lastmodEpoch", kMergeEpoch);
    res.done();
    EXPECT_EQ(expected.obj().toString(), preconditions[0].Obj().toString());
    // Printed text need not tell a 32-bit integer from a 64-bit one, so the type of the sort
    // direction is checked separately.
    EXPECT_EQ(NumberInt, preconditions[0].Obj().getObjectField("q").getObjectField("orderby").firstElement().type());
}

}  // namespace
}  // namespace telvo
