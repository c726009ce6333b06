/*
 * Checks the metadata queries and clone operations over small integer layouts on the key {a: 1}.
 * Instances are built directly from lists of bounds and versions, and ranges are compared as text,
 * which keeps failures readable. Fixed tables cover the edges of ranges and the exact refusal
 * messages, random layouts are compared with a plain linear walk, and random sequences of changes
 * check the versions. A threaded test swaps a shared pointer while readers query what it points
 * to. Several change tests also look at the source instance to see that it stayed as it was.
 */
#include "telvo/s/shard/collection_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/shard/collection_metadata_test_support.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace collection_metadata_test {

using sharding_test::keyA;
using sharding_test::maxKeyA;
using sharding_test::minKeyA;
using unittest::LogCapture;

// Shared by the versions made here, so they differ in major and minor alone. Its hex text turns up
// again in the expected string form.
const OID kEpoch("0123456789abcdef01234567");

ChunkVersion version(int major, int minor) {
    return ChunkVersion(major, minor, kEpoch);
}

// Bounds are taken as given, without sorting or checking: {{0, 10}} becomes [{a: 0}, {a: 10}).
RangeList rangesOf(const std::vector<std::pair<int, int>>& bounds) {
    RangeList ranges;
    for (const auto& [min, max] : bounds)
        ranges.emplace_back(keyA(min), keyA(max));
    return ranges;
}

// {a: 1} sharded; chunks and pending ranges over integer bounds.
std::unique_ptr<CollectionMetadata> sharded(const std::vector<std::pair<int, int>>& chunks,
                                            const std::vector<std::pair<int, int>>& pending = {},
                                            const ChunkVersion& shardVersion = version(1, 0),
                                            const ChunkVersion& collVersion = version(1, 0)) {
    return CollectionMetadataFiller::make(fromjson("{a: 1}"), rangesOf(chunks), rangesOf(pending), shardVersion,
                                          collVersion);
}

ChunkType chunkOf(const BSONObj& min, const BSONObj& max) {
    ChunkType chunk;
    chunk.setMin(min);
    chunk.setMax(max);
    return chunk;
}
ChunkType chunkOf(int min, int max) {
    return chunkOf(keyA(min), keyA(max));
}

std::string text(const RangeList& ranges) {
    return formatRangeList(ranges);
}

TEST(CollectionMetadataTest, ANewInstanceIsUnshardedAtTheZeroVersion) {
    const CollectionMetadata metadata;
    EXPECT_EQ(0u, metadata.getShardVersion().combined());
    EXPECT_EQ(OID(), metadata.getShardVersion().epoch());
    EXPECT_EQ(0u, metadata.getCollVersion().combined());
    EXPECT_TRUE(metadata.getKeyPattern().isEmpty());
    EXPECT_TRUE(metadata.getKeyPatternFields().empty());
    EXPECT_EQ(0u, metadata.getNumChunks());
}

// Without a key pattern no range is looked up, which is why even the empty key belongs to the
// shard. The empty document is then the valid key, and {a: 1} has one field too many.
TEST(CollectionMetadataTest, AnUnshardedCollectionOwnsEveryKeyAndHasNoOrphans) {
    const auto metadata = CollectionMetadataFiller::make(BSONObj(), {}, {}, version(1, 0), version(1, 0));
    EXPECT_TRUE(metadata->keyBelongsToMe(keyA(5)));
    EXPECT_TRUE(metadata->keyBelongsToMe(BSONObj()));
    EXPECT_FALSE(metadata->keyIsPending(keyA(5)));
    NamespaceKeyRange range;
    EXPECT_FALSE(metadata->findNextOrphanRange(BSONObj(), &range));
    EXPECT_TRUE(metadata->getMinKeyDocument().isEmpty());
    EXPECT_TRUE(metadata->getMaxKeyDocument().isEmpty());
    EXPECT_TRUE(metadata->isValidKey(BSONObj()));
    EXPECT_FALSE(metadata->isValidKey(keyA(1)));
}

// A key pattern without chunks is the opposite of no key pattern: nothing is owned, and the one
// gap runs from MinKey to MaxKey.
TEST(CollectionMetadataTest, AShardWithoutChunksOwnsNothingAndAllOfTheKeySpaceIsOrphaned) {
    const auto metadata = sharded({});
    EXPECT_FALSE(metadata->keyBelongsToMe(keyA(5)));
    EXPECT_FALSE(metadata->keyBelongsToMe(minKeyA()));
    NamespaceKeyRange range;
    // Set beforehand to show that the search writes the bounds and leaves the namespace alone.
    range.ns = "test.foo";
    ASSERT_TRUE(metadata->findNextOrphanRange(metadata->getMinKeyDocument(), &range));
    EXPECT_EQ(formatRange(minKeyA(), maxKeyA()), formatRange(range.minKey, range.maxKey));
    EXPECT_EQ("test.foo", range.ns);
    ChunkType chunk;
    EXPECT_FALSE(metadata->getNextChunk(minKeyA(), &chunk));
}

TEST(CollectionMetadataTest, KeyBelongsToMeAndKeyIsPendingTestTheRunsAndThePendingRanges) {
    const auto metadata = sharded({{0, 10}, {10, 20}, {30, 40}}, {{50, 60}});
    // [0, 10) and [10, 20) touch and form one run; [30, 40) stands apart, and the pending range
    // does not enter the runs.
    EXPECT_EQ(text(rangesOf({{0, 20}, {30, 40}})), text(CollectionMetadataFiller::runsOf(*metadata)));
    struct Case {
        BSONObj key;
        bool belongs;
        bool pending;
    };
    // Lower bounds belong to a range and upper bounds do not: 0, 30 and 50 are in, while 20, 40
    // and 60 are out. Key 10 sits on the seam of two joined chunks and must not fall between them.
    const std::vector<Case> cases = {
        {minKeyA(), false, false}, {keyA(-1), false, false}, {keyA(0), true, false},  {keyA(10), true, false},
        {keyA(19), true, false},   {keyA(20), false, false}, {keyA(25), false, false}, {keyA(30), true, false},
        {keyA(40), false, false},  {keyA(50), false, true},  {keyA(59), false, true},  {keyA(60), false, false},
        {maxKeyA(), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.belongs, metadata->keyBelongsToMe(c.key)) << c.key;
        EXPECT_EQ(c.pending, metadata->keyIsPending(c.key)) << c.key;
    }
}

TEST(CollectionMetadataTest, GetNextChunkFindsTheChunkHoldingTheKeyElseTheNextOneAbove) {
    const auto metadata = sharded({{0, 10}, {20, 30}});
    struct Case {
        BSONObj key;
        std::string found;  // empty: none
    };
    // Key 10 is the exclusive end of the first chunk, so the answer moves on to [20, 30); from 30
    // up there is nothing left to find.
    const std::vector<Case> cases = {
        {minKeyA(), formatRange(keyA(0), keyA(10))}, {keyA(5), formatRange(keyA(0), keyA(10))},
        {keyA(10), formatRange(keyA(20), keyA(30))}, {keyA(15), formatRange(keyA(20), keyA(30))},
        {keyA(29), formatRange(keyA(20), keyA(30))}, {keyA(30), ""},
        {maxKeyA(), ""},
    };
    for (const Case& c : cases) {
        ChunkType chunk;
        const bool found = metadata->getNextChunk(c.key, &chunk);
        EXPECT_EQ(!c.found.empty(), found) << c.key;
        if (found) {
            EXPECT_EQ(c.found, formatRange(chunk.getMin(), chunk.getMax())) << c.key;
            // The bounds are owned copies, so the chunk stays usable after the metadata instance
            // is gone.
            EXPECT_TRUE(chunk.getMin().isOwned());
        }
    }
}

TEST(CollectionMetadataTest, IsValidKeyWantsExactlyTheKeyPatternsTopLevelNames) {
    const auto metadata =
        CollectionMetadataFiller::make(fromjson("{a: 1, 'b.c': 1}"), {}, {}, version(1, 0), version(1, 0));
    struct Case {
        const char* key;
        bool valid;
    };
    // The order of the fields is free, but the name b.c is taken literally: {a: 1, b: {c: 2}} has
    // a field b and no field b.c.
    const std::vector<Case> cases = {
        {"{a: 1, 'b.c': 2}", true},   {"{'b.c': 2, a: 1}", true},       {"{a: 1}", false},
        {"{a: 1, b: {c: 2}}", false}, {"{a: 1, 'b.c': 2, d: 3}", false}, {"{}", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.valid, metadata->isValidKey(fromjson(c.key))) << c.key;
    ASSERT_EQ(2u, metadata->getKeyPatternFields().size());
    // The parsed form does split the dotted name into two parts, unlike the literal match above.
    EXPECT_EQ(2u, metadata->getKeyPatternFields()[1]->numParts());
    EXPECT_EQ(fromjson("{a: {$maxKey: 1}}").nFields(), 1);
    EXPECT_EQ(MinKey, metadata->getMinKeyDocument().getField("b.c").type());
    EXPECT_EQ(MaxKey, metadata->getMaxKeyDocument().getField("a").type());
}

TEST(CollectionMetadataTest, FindNextOrphanRangeFindsTheGapsBetweenChunksAndPendingRanges) {
    struct Case {
        std::vector<std::pair<int, int>> chunks, pending;
        BSONObj lookup;
        std::string range;  // empty: none
    };
    // In the second case the lookup at 5 leaves [0, 10), passes the pending [10, 20) and the chunk
    // [20, 30), and the first gap begins at 30. The last lookup has a field after MaxKey and so
    // sorts above the top of the key space, where no gap can be.
    const std::vector<Case> cases = {
        {{{0, 10}, {20, 30}}, {}, keyA(5), formatRange(keyA(10), keyA(20))},
        {{{0, 10}, {20, 30}}, {{10, 20}}, keyA(5), formatRange(keyA(30), maxKeyA())},
        {{{0, 10}, {20, 30}}, {}, minKeyA(), formatRange(minKeyA(), keyA(0))},
        // The gap may start below the lookup key.
        {{{0, 10}, {20, 30}}, {}, keyA(15), formatRange(keyA(10), keyA(20))},
        {{{0, 10}, {20, 30}}, {{40, 50}}, keyA(35), formatRange(keyA(30), keyA(40))},
        {{{0, 10}, {20, 30}}, {}, maxKeyA(), ""},
        {{{0, 10}}, {}, BSONObjBuilder().appendMaxKey("a").append("x", 1).obj(), ""},
    };
    for (const Case& c : cases) {
        const auto metadata = sharded(c.chunks, c.pending);
        NamespaceKeyRange range;
        const bool found = metadata->findNextOrphanRange(c.lookup, &range);
        EXPECT_EQ(!c.range.empty(), found) << c.lookup;
        if (found)
            EXPECT_EQ(c.range, formatRange(range.minKey, range.maxKey)) << c.lookup;
    }
}

TEST(CollectionMetadataTest, DocumentFormListsEveryChunkAndPendingRange) {
    // Shard and collection versions differ, so writing one in place of the other would show.
    const auto metadata = sharded({{0, 10}, {10, 20}}, {{30, 40}}, version(3, 2), version(4, 1));
    BSONObjBuilder expected;
    // Appended in the order toBSON writes them, because the comparison below is on text and
    // depends on field order.
    version(4, 1).appendTo(expected, "collVersion");
    version(3, 2).appendTo(expected, "shardVersion");
    expected.append("keyPattern", fromjson("{a: 1}"));
    const BSONObj ranges = fromjson("{chunks: [[{a: 0}, {a: 10}], [{a: 10}, {a: 20}]], pending: [[{a: 30}, {a: 40}]]}");
    expected.appendElements(ranges);
    EXPECT_EQ(expected.obj().toString(), metadata->toBSON().toString());
    EXPECT_EQ(Timestamp, metadata->toBSON().getField("collVersion").type());
    EXPECT_EQ(ObjectId, metadata->toBSON().getField("shardVersionEpoch").type());
}

TEST(CollectionMetadataTest, TextFormWritesEachRunOnceAfterTheKeyPattern) {
    // Four chunks make three runs. The collection version keeps its default of 1|0 and does not
    // appear in the text.
    const auto metadata = sharded({{0, 10}, {10, 20}, {30, 40}, {50, 60}}, {}, version(2, 3));
    EXPECT_EQ(" CollectionManager version: 2|3||0123456789abcdef01234567 key: { a: 1 }{ a: 0 } -> { a: 20 }, "
              "{ a: 30 } -> { a: 40 }, { a: 50 } -> { a: 60 }",
              metadata->toString());
}

// The plain answers: a walk over the chunks and pending ranges themselves.
struct Layout {
    // Both lists ascend by lower bound, which the walk for the next chunk depends on.
    std::vector<std::pair<int, int>> chunks, pending;
};

// A half-open test of the pairs in turn, sharing nothing with the ordered search it is compared
// with.
bool inAny(const std::vector<std::pair<int, int>>& ranges, int key) {
    return std::any_of(ranges.begin(), ranges.end(), [key](const auto& r) { return r.first <= key && key < r.second; });
}

// Chunks and pending ranges tiling part of [0, 1000) in random pieces.
Layout randomLayout(std::mt19937& random) {
    Layout layout;
    // The first piece starts somewhere from 0 to 19, so there can be a gap at the bottom before
    // it.
    int at = static_cast<int>(random() % 20);
    while (at < 1000) {
        // Pieces are 1 to 50 wide. The last may reach past 1000, to 1049 at most, since the loop
        // tests only where a piece starts.
        const int end = at + 1 + static_cast<int>(random() % 50);
        // On average half of the pieces become chunks and a quarter pending ranges; the rest stay
        // as gaps.
        const unsigned kind = random() % 4;
        if (kind == 0 || kind == 1)
            layout.chunks.emplace_back(at, end);
        else if (kind == 2)
            layout.pending.emplace_back(at, end);
        // The next piece begins where this one ends, so chunks can touch each other and pending
        // ranges. That exercises the joining of runs and the jumps of the gap search.
        at = end;
    }
    return layout;
}

TEST(CollectionMetadataTest, QueriesAgreeWithAWalkOverGeneratedLayouts) {
    // The fixed seed gives the same layouts on each run, so the round and key in a failure message
    // are enough to find the case again.
    std::mt19937 random(20261217);
    for (int round = 0; round < 60; ++round) {
        const Layout layout = randomLayout(random);
        const auto metadata = sharded(layout.chunks, layout.pending);
        // Goes below 0 and beyond 1000, so that keys at both ends of the tiled part are asked for
        // as well.
        for (int key = -5; key < 1010; ++key) {
            const bool owned = inAny(layout.chunks, key);
            const bool pending = inAny(layout.pending, key);
            ASSERT_EQ(owned, metadata->keyBelongsToMe(keyA(key))) << "round " << round << " key " << key;
            ASSERT_EQ(pending, metadata->keyIsPending(keyA(key))) << "round " << round << " key " << key;

            // The next chunk: the one holding key, else the lowest above it.
            std::string expectedChunk;
            // The list ascends, so the first chunk ending above the key either holds it or is the
            // nearest one above: with [0, 10) and [20, 30), key 10 skips the first and takes the
            // second.
            for (const auto& [min, max] : layout.chunks) {
                if (max > key) {
                    expectedChunk = formatRange(keyA(min), keyA(max));
                    break;
                }
            }
            ChunkType chunk;
            const bool foundChunk = metadata->getNextChunk(keyA(key), &chunk);
            ASSERT_EQ(expectedChunk, foundChunk ? formatRange(chunk.getMin(), chunk.getMax()) : "")
                << "round " << round << " key " << key;

            // The orphaned gap holding key; a key inside a chunk or pending
            // range leads to the next gap above, checked from its start.
            NamespaceKeyRange range;
            // A gap remains for each key tried, because the ranges end by 1049 and the space from
            // there to MaxKey is free.
            ASSERT_TRUE(metadata->findNextOrphanRange(keyA(key), &range));
            ASSERT_FALSE(metadata->keyBelongsToMe(range.minKey) || metadata->keyIsPending(range.minKey))
                << "round " << round << " key " << key;
            // Only an uncovered key must lie in the gap found; a covered one leads to a gap
            // further up that does not hold it.
            if (!owned && !pending) {
                ASSERT_TRUE(keyInRange(range.minKey, range.maxKey, keyA(key)));
            }
            // A bound of MaxKey is no number and is skipped. Otherwise a range has to begin at the
            // gap's end while the integer just below it is uncovered, so the gap stops neither too
            // early nor too late.
            if (range.maxKey.firstElement().isNumber()) {
                const int gapEnd = range.maxKey.firstElement().numberInt();
                ASSERT_TRUE(inAny(layout.chunks, gapEnd) || inAny(layout.pending, gapEnd));
                ASSERT_FALSE(inAny(layout.chunks, gapEnd - 1) || inAny(layout.pending, gapEnd - 1));
            }
            // The integer just below the gap's start has to be covered. This shows that the gap
            // reaches down as far as it can, even when the lookup key was in its middle.
            if (range.minKey.firstElement().isNumber()) {
                const int gapStart = range.minKey.firstElement().numberInt();
                ASSERT_TRUE(inAny(layout.chunks, gapStart - 1) || inAny(layout.pending, gapStart - 1));
            }
        }
    }
}

// Instances are queried without locks: readers of the current instance,
// while another thread builds changes from it and swaps the shared pointer
// under a mutex as the sharding state does, always see one whole instance.
TEST(CollectionMetadataConcurrencyTest, ReadersOfASharedInstanceSeeItWholeWhileChangesAreBuilt) {
    std::mutex currentMutex;
    std::shared_ptr<const CollectionMetadata> current = sharded({{0, 100}}, {}, version(1, 0), version(1, 0));
    // Copies the shared pointer under the lock and lets the caller query after it is released; the
    // copy keeps its instance alive when current is replaced.
    const auto load = [&] {
        std::lock_guard<std::mutex> lk(currentMutex);
        return current;
    };
    std::atomic<bool> done{false};
    // Readers only count mismatches; the test thread judges the sum after joining them.
    std::atomic<int> inconsistent{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // One load per pass: the conditions below must hold together for a single
                // instance, which separate loads would not promise.
                const std::shared_ptr<const CollectionMetadata> seen = load();
                // The chunks always tile [0, 100), and each split raised
                // the minor by two.
                const bool whole = seen->keyBelongsToMe(keyA(0)) && seen->keyBelongsToMe(keyA(99)) &&
                    !seen->keyBelongsToMe(keyA(100)) &&
                    seen->getNumChunks() == static_cast<std::size_t>(seen->getShardVersion().minorNumber()) / 2 + 1;
                if (!whole)
                    inconsistent.fetch_add(1);
                (void)seen->toBSON();
            }
        });
    }
    // The part not yet cut is the last chunk: at cut 2 the chunk found is [1, 100), and each cut
    // up to 99 lies strictly inside the chunk it splits.
    for (int cut = 1; cut < 100; ++cut) {
        const std::shared_ptr<const CollectionMetadata> now = load();
        ChunkType chunk;
        ChunkVersion next = now->getShardVersion();
        // The split wants a version above the current one and then bumps it once for its key. From
        // 1|0 this gives 1|1 here and 1|2 in the new instance, which has 2 / 2 + 1 = 2 chunks.
        next.bumpMinor();
        std::shared_ptr<const CollectionMetadata> changed;
        if (now->getNextChunk(keyA(cut), &chunk))
            changed = now->cloneSplittingChunk(chunk, {keyA(cut)}, next, nullptr);
        if (!changed) {
            // The readers are joined before the test ends.
            ADD_FAILURE() << "no split at " << cut;
            break;
        }
        // The new instance is built without the lock, which guards the swap alone. No change is
        // lost between load and swap, because this thread is the sole writer.
        std::lock_guard<std::mutex> lk(currentMutex);
        current = std::move(changed);
    }
    // Reached after a failed split as well: destroying a thread that is still joinable would end
    // the process.
    done.store(true);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0, inconsistent.load());
    // 99 cuts turn one chunk into 100.
    EXPECT_EQ(100u, load()->getNumChunks());
}

// Refusals: each operation's checks in order, with its message exactly;
// the old instance stays as it was.
TEST(CollectionMetadataChangeTest, RefusalsGiveTheirMessagesAndLeaveTheOldInstance) {
    // Gives the checks something to fail on: two touching chunks, a gap from 20 to 30, a chunk on
    // its own, and two pending ranges with a gap between them.
    const auto metadata = sharded({{0, 10}, {10, 20}, {30, 40}}, {{50, 60}, {70, 80}}, version(5, 0), version(5, 0));
    const std::string current = version(5, 0).toString();
    const std::string newer = version(5, 1).toString();
    struct Case {
        std::string name;
        // Takes the message pointer as a parameter, so that one change can be run both with and
        // without it.
        std::function<std::unique_ptr<CollectionMetadata>(std::string*)> change;
        std::string message;
    };
    // Where a refusal lists overlapping ranges, it names them whole and in key order, even if only
    // a part is touched. A range in a gap, such as [20, 30), ends the message without a list.
    const std::vector<Case> cases = {
        {"remove a part of a chunk",
         [&](std::string* e) { return metadata->cloneRemovingChunk(chunkOf(2, 5), version(5, 1), e); },
         "cannot remove chunk [{ a: 2 }, { a: 5 }), this shard does not contain the chunk and it overlaps "
         "[{ a: 0 }, { a: 10 })"},
        {"remove a chunk across two",
         [&](std::string* e) { return metadata->cloneRemovingChunk(chunkOf(5, 15), version(5, 1), e); },
         "cannot remove chunk [{ a: 5 }, { a: 15 }), this shard does not contain the chunk and it overlaps "
         "[{ a: 0 }, { a: 10 }), [{ a: 10 }, { a: 20 })"},
        {"remove a chunk in a gap",
         [&](std::string* e) { return metadata->cloneRemovingChunk(chunkOf(20, 30), version(5, 1), e); },
         "cannot remove chunk [{ a: 20 }, { a: 30 }), this shard does not contain the chunk"},
        {"remove at the current version",
         [&](std::string* e) { return metadata->cloneRemovingChunk(chunkOf(0, 10), version(5, 0), e); },
         "cannot remove chunk [{ a: 0 }, { a: 10 }) because the new shard version " + current +
             " is not greater than the current shard version " + current},
        {"add at the zero version",
         [&](std::string* e) { return metadata->cloneAddingChunk(chunkOf(20, 30), ChunkVersion(0, 0, kEpoch), e); },
         "cannot add chunk [{ a: 20 }, { a: 30 }) with zero shard version"},
        {"add over a chunk",
         [&](std::string* e) { return metadata->cloneAddingChunk(chunkOf(15, 35), version(5, 1), e); },
         "cannot add chunk [{ a: 15 }, { a: 35 }) because the chunk overlaps [{ a: 10 }, { a: 20 }), "
         "[{ a: 30 }, { a: 40 })"},
        {"pending over a chunk",
         [&](std::string* e) { return metadata->cloneAddingPending(chunkOf(35, 45), e); },
         "cannot add pending chunk [{ a: 35 }, { a: 45 }) because the chunk overlaps [{ a: 30 }, { a: 40 })"},
        {"remove a pending range inside one",
         [&](std::string* e) { return metadata->cloneRemovingPending(chunkOf(52, 55), e); },
         "cannot remove pending chunk [{ a: 52 }, { a: 55 }), this shard does not contain the chunk and it "
         "overlaps [{ a: 50 }, { a: 60 })"},
        {"remove a pending range that is not there",
         [&](std::string* e) { return metadata->cloneRemovingPending(chunkOf(60, 70), e); },
         "cannot remove pending chunk [{ a: 60 }, { a: 70 }), this shard does not contain the chunk"},
        {"split at the current version",
         [&](std::string* e) { return metadata->cloneSplittingChunk(chunkOf(0, 10), {keyA(5)}, version(5, 0), e); },
         "cannot split chunk [{ a: 0 }, { a: 10 }), new shard version " + current +
             " is not greater than current version " + current},
        {"split a range that is no chunk",
         [&](std::string* e) { return metadata->cloneSplittingChunk(chunkOf(0, 20), {keyA(5)}, version(5, 1), e); },
         "cannot split chunk [{ a: 0 }, { a: 20 }), this shard does not contain the chunk and it overlaps "
         "[{ a: 0 }, { a: 10 }), [{ a: 10 }, { a: 20 })"},
        {"split below the chunk",
         [&](std::string* e) { return metadata->cloneSplittingChunk(chunkOf(10, 20), {keyA(5)}, version(5, 1), e); },
         "cannot split chunk [{ a: 10 }, { a: 20 }) at key { a: 5 }"},
        {"split at the max",
         [&](std::string* e) {
             // The good cut at 15 comes first, so checking the first key alone would let the bad
             // one at 20 through.
             return metadata->cloneSplittingChunk(chunkOf(10, 20), {keyA(15), keyA(20)}, version(5, 1), e);
         },
         "cannot split chunk [{ a: 10 }, { a: 20 }) at key { a: 20 }"},
        {"split at the min",
         [&](std::string* e) { return metadata->cloneSplittingChunk(chunkOf(10, 20), {keyA(10)}, version(5, 1), e); },
         "cannot split chunk [{ a: 10 }, { a: 20 }) at key { a: 10 }"},
        {"split keys out of order",
         [&](std::string* e) {
             // 12 lies inside the chunk but left of the previous cut at 15, so a range test alone
             // would accept it.
             return metadata->cloneSplittingChunk(chunkOf(10, 20), {keyA(15), keyA(12)}, version(5, 1), e);
         },
         "cannot split chunk [{ a: 10 }, { a: 20 }) at key { a: 12 }"},
        {"split at a key twice",
         [&](std::string* e) {
             // The second 15 would make the empty piece [15, 15).
             return metadata->cloneSplittingChunk(chunkOf(10, 20), {keyA(15), keyA(15)}, version(5, 1), e);
         },
         "cannot split chunk [{ a: 10 }, { a: 20 }) at key { a: 15 }"},
        {"merge at the current version",
         [&](std::string* e) { return metadata->cloneMergingRange(keyA(0), keyA(20), version(5, 0), e); },
         "cannot merge range [{ a: 0 }, { a: 20 }), new shard version " + current +
             " is not greater than current version " + current},
        {"merge a gap",
         [&](std::string* e) { return metadata->cloneMergingRange(keyA(20), keyA(30), version(5, 1), e); },
         "cannot merge range [{ a: 20 }, { a: 30 }), no chunks found in this range"},
        {"merge one chunk",
         [&](std::string* e) { return metadata->cloneMergingRange(keyA(0), keyA(10), version(5, 1), e); },
         "cannot merge range [{ a: 0 }, { a: 10 }), only one chunk found in this range"},
        {"merge from inside a chunk",
         [&](std::string* e) { return metadata->cloneMergingRange(keyA(5), keyA(20), version(5, 1), e); },
         "cannot merge range [{ a: 5 }, { a: 20 }), overlapping chunks [{ a: 0 }, { a: 10 }), "
         "[{ a: 10 }, { a: 20 }) do not have the same min and max key"},
        {"merge over a gap",
         [&](std::string* e) { return metadata->cloneMergingRange(keyA(10), keyA(40), version(5, 1), e); },
         "cannot merge range [{ a: 10 }, { a: 40 }), overlapping chunks [{ a: 10 }, { a: 20 }), "
         "[{ a: 30 }, { a: 40 }) are not all adjacent"},
    };
    // Compared as text after each case, which covers versions, key pattern, chunks and pending
    // ranges together.
    const std::string before = metadata->toBSON().toString();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // Filled in to show that a refusal replaces the text instead of adding to it.
        std::string errMsg = "earlier text";
        EXPECT_EQ(nullptr, c.change(&errMsg));
        EXPECT_EQ(c.message, errMsg);
        // Counted before the second call below, which is refused with the same message again.
        EXPECT_EQ(1, logs.count(c.message));
        EXPECT_EQ(nullptr, c.change(nullptr));
        EXPECT_EQ(before, metadata->toBSON().toString());
    }
    (void)newer;
}

TEST(CollectionMetadataChangeTest, RemovingTheLastChunkNeedsTheZeroVersion) {
    const auto metadata = sharded({{0, 10}}, {{20, 30}}, version(5, 0), version(7, 0));
    std::string errMsg;
    // 6|0 is above the current 5|0, which would do for another chunk but not for the last one.
    EXPECT_EQ(nullptr, metadata->cloneRemovingChunk(chunkOf(0, 10), version(6, 0), &errMsg));
    EXPECT_EQ("cannot set shard version to non-zero value " + version(6, 0).toString() +
                  " when removing last chunk [{ a: 0 }, { a: 10 })",
              errMsg);

    // Preset again, since a success has to leave the caller's text alone.
    errMsg = "untouched";
    const auto removed = metadata->cloneRemovingChunk(chunkOf(0, 10), ChunkVersion(0, 0, OID()), &errMsg);
    ASSERT_NE(nullptr, removed);
    EXPECT_EQ("untouched", errMsg);
    EXPECT_EQ(0u, removed->getNumChunks());
    EXPECT_TRUE(CollectionMetadataFiller::runsOf(*removed).empty());
    EXPECT_FALSE(removed->getShardVersion().isSet());
    // Zero is lower than 7|0, so the collection version stays while the shard version is cleared.
    EXPECT_EQ(version(7, 0).toString(), removed->getCollVersion().toString());
    EXPECT_EQ(text(rangesOf({{20, 30}})), text(CollectionMetadataFiller::pendingOf(*removed)));
    EXPECT_FALSE(removed->keyBelongsToMe(keyA(5)));
    EXPECT_EQ(1u, metadata->getNumChunks());
}

TEST(CollectionMetadataChangeTest, RemovingAChunkRaisesTheVersionsAndRejoinsTheRuns) {
    const auto metadata = sharded({{0, 10}, {10, 20}, {20, 30}}, {}, version(5, 0), version(5, 0));
    // Taking the middle out of three touching chunks breaks the run [0, 30) in two. Had the runs
    // been copied from the old instance, key 15 would still be found in the new one.
    const auto removed = metadata->cloneRemovingChunk(chunkOf(10, 20), version(5, 1), nullptr);
    ASSERT_NE(nullptr, removed);
    EXPECT_EQ(text(rangesOf({{0, 10}, {20, 30}})), text(CollectionMetadataFiller::runsOf(*removed)));
    EXPECT_EQ(version(5, 1).toString(), removed->getShardVersion().toString());
    EXPECT_EQ(version(5, 1).toString(), removed->getCollVersion().toString());
    EXPECT_FALSE(removed->keyBelongsToMe(keyA(15)));
    EXPECT_TRUE(metadata->keyBelongsToMe(keyA(15)));
}

TEST(CollectionMetadataChangeTest, AddingAChunkTakesTheNewVersionAndKeepsPendingRanges) {
    const auto metadata = sharded({{0, 10}}, {{20, 30}}, version(5, 0), version(9, 0));
    // A lower new version is taken as it is; the collection version stays
    // the larger.
    const auto added = metadata->cloneAddingChunk(chunkOf(20, 30), version(3, 0), nullptr);
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(text(rangesOf({{0, 10}, {20, 30}})), text(CollectionMetadataFiller::chunksOf(*added)));
    // Adding a chunk does not consult the pending ranges: [20, 30) is owned now and still listed
    // as pending, until cloneRemovingPending drops it.
    EXPECT_EQ(text(rangesOf({{20, 30}})), text(CollectionMetadataFiller::pendingOf(*added)));
    EXPECT_EQ(version(3, 0).toString(), added->getShardVersion().toString());
    EXPECT_EQ(version(9, 0).toString(), added->getCollVersion().toString());
    EXPECT_TRUE(added->keyBelongsToMe(keyA(25)));
}

TEST(CollectionMetadataChangeTest, APendingRangeOverPendingRangesReplacesThemWithOneWarning) {
    const auto metadata = sharded({{0, 10}}, {{20, 30}, {30, 40}, {50, 60}}, version(5, 0), version(5, 0));
    LogCapture logs;
    // [25, 45) overlaps the first two pending ranges and misses [50, 60). Those two go as a whole,
    // with one log line naming both.
    const auto added = metadata->cloneAddingPending(chunkOf(25, 45), nullptr);
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(1, logs.count("new pending chunk [{ a: 25 }, { a: 45 }) overlaps existing pending chunks "
                            "[{ a: 20 }, { a: 30 }), [{ a: 30 }, { a: 40 }), a migration may not have completed"));
    EXPECT_EQ(text(rangesOf({{25, 45}, {50, 60}})), text(CollectionMetadataFiller::pendingOf(*added)));
    EXPECT_EQ(version(5, 0).toString(), added->getShardVersion().toString());
    EXPECT_TRUE(added->keyIsPending(keyA(44)));
    // 22 was covered by the dropped [20, 30) and is not covered by the new range.
    EXPECT_FALSE(added->keyIsPending(keyA(22)));

    // Removal takes the exact bounds of the new range and does not bring back the ranges it had
    // replaced.
    const auto removed = added->cloneRemovingPending(chunkOf(25, 45), nullptr);
    ASSERT_NE(nullptr, removed);
    EXPECT_EQ(text(rangesOf({{50, 60}})), text(CollectionMetadataFiller::pendingOf(*removed)));
    EXPECT_EQ(text(rangesOf({{0, 10}})), text(CollectionMetadataFiller::runsOf(*removed)));
}

TEST(CollectionMetadataChangeTest, SplittingCutsTheChunkAndRaisesTheMinorPerKey) {
    const auto metadata = sharded({{0, 30}, {40, 50}}, {{60, 70}}, version(4, 3), version(4, 7));
    // Two keys give three pieces and two bumps, so 5|0 ends at 5|2. That is above the collection's
    // 4|7, and the collection version follows.
    const auto split = metadata->cloneSplittingChunk(chunkOf(0, 30), {keyA(10), keyA(20)}, version(5, 0), nullptr);
    ASSERT_NE(nullptr, split);
    EXPECT_EQ(text(rangesOf({{0, 10}, {10, 20}, {20, 30}, {40, 50}})),
              text(CollectionMetadataFiller::chunksOf(*split)));
    // Cutting a chunk does not change which keys are owned, so the run [0, 30) is still in one
    // piece.
    EXPECT_EQ(text(rangesOf({{0, 30}, {40, 50}})), text(CollectionMetadataFiller::runsOf(*split)));
    EXPECT_EQ(version(5, 2).toString(), split->getShardVersion().toString());
    EXPECT_EQ(version(5, 2).toString(), split->getCollVersion().toString());
    EXPECT_EQ(text(rangesOf({{60, 70}})), text(CollectionMetadataFiller::pendingOf(*split)));

    // With no keys the chunk stays whole, but the new version is still taken, without a bump.
    const auto whole = metadata->cloneSplittingChunk(chunkOf(0, 30), {}, version(5, 0), nullptr);
    ASSERT_NE(nullptr, whole);
    EXPECT_EQ(text(rangesOf({{0, 30}, {40, 50}})), text(CollectionMetadataFiller::chunksOf(*whole)));
    EXPECT_EQ(version(5, 0).toString(), whole->getShardVersion().toString());
    EXPECT_EQ(version(5, 0).toString(), whole->getCollVersion().toString());
}

TEST(CollectionMetadataChangeTest, MergingJoinsAdjacentChunksIntoOne) {
    const auto metadata = sharded({{0, 10}, {10, 20}, {20, 30}, {40, 50}}, {{60, 70}}, version(5, 0), version(6, 0));
    // Three touching chunks cover the range exactly; [40, 50) lies outside it and is kept.
    const auto merged = metadata->cloneMergingRange(keyA(0), keyA(30), version(5, 1), nullptr);
    ASSERT_NE(nullptr, merged);
    EXPECT_EQ(text(rangesOf({{0, 30}, {40, 50}})), text(CollectionMetadataFiller::chunksOf(*merged)));
    EXPECT_EQ(text(rangesOf({{0, 30}, {40, 50}})), text(CollectionMetadataFiller::runsOf(*merged)));
    EXPECT_EQ(version(5, 1).toString(), merged->getShardVersion().toString());
    // 6|0 is above the new 5|1, so the collection version stays while the shard version moves.
    EXPECT_EQ(version(6, 0).toString(), merged->getCollVersion().toString());
    EXPECT_EQ(text(rangesOf({{60, 70}})), text(CollectionMetadataFiller::pendingOf(*merged)));
    EXPECT_EQ(4u, metadata->getNumChunks());
}

// Every chunk change leaves the collection version at or above the shard
// version it set, over random sequences of changes.
TEST(CollectionMetadataChangeTest, TheCollectionVersionNeverFallsBelowTheShardVersion) {
    std::mt19937 random(17);
    std::shared_ptr<const CollectionMetadata> current = sharded({{0, 1000}}, {}, version(1, 0), version(1, 0));
    // Above the starting 1|0, because splits and removals ask for a higher version.
    ChunkVersion next = version(1, 1);
    for (int step = 0; step < 400; ++step) {
        // A separate list, so min and max below stay valid when current is replaced at the end of
        // the step.
        const RangeList chunks = CollectionMetadataFiller::chunksOf(*current);
        if (chunks.empty())
            break;
        const auto& [min, max] = chunks[random() % chunks.size()];
        const int low = min.firstElement().numberInt();
        const int high = max.firstElement().numberInt();
        std::unique_ptr<CollectionMetadata> changed;
        // A split needs an integer strictly between the bounds, so the chunk has to be at least 2
        // wide. The same test keeps the modulus in the split key from being zero.
        if (random() % 3 != 0 && high - low > 1) {
            // The key lands on low + 1 to high - 1: for [0, 4) the modulus is 3 and the key is 1,
            // 2 or 3.
            changed = current->cloneSplittingChunk(chunkOf(min, max), {keyA(low + 1 + random() % (high - low - 1))},
                                                   next, nullptr);
        } else if (chunks.size() > 1 && random() % 2 == 0) {
            // Another chunk remains after this one, so the removal takes a version above the
            // current one instead of zero.
            changed = current->cloneRemovingChunk(chunkOf(min, max), next, nullptr);
        } else {
            // These chunks lie above the starting chunk's end at 1000, and each step has its own
            // place: step 0 adds [2000, 2001) and step 1 [2002, 2003). They cannot overlap, so the
            // addition is not refused.
            changed = current->cloneAddingChunk(chunkOf(2000 + step * 2, 2001 + step * 2), next, nullptr);
        }
        ASSERT_NE(nullptr, changed) << "step " << step;
        // Equal versions are fine, which is why the test is for not being less.
        EXPECT_FALSE(changed->getCollVersion() < changed->getShardVersion()) << "step " << step;
        // Goes on from the version the change ended with, since a split has bumped it once beyond
        // next; reusing next would then be refused by the following split or removal.
        next = changed->getShardVersion();
        next.bumpMinor();
        current = std::move(changed);
    }
}

}  // namespace collection_metadata_test
}  // namespace telvo
