/*
 * Runs the targeter's static checks over tables of cases, then its refusals when it has no
 * metadata, and last compares three ways to target inserts over random layouts. In that comparison
 * one targeter points at kept endpoints, one copies an endpoint per write and one takes many
 * writes per call. All three get the same chunk manager or primary and the same documents, so a
 * difference in status, endpoint or byte count comes from the path taken. The copying path is the
 * reference: results noted while it runs beside the first are then held against the third.
 */
#include "telvo/s/cluster_write/chunk_manager_targeter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/routing/chunk.h"
#include "telvo/s/routing/chunk_manager_test_support.h"
#include "telvo/s/routing/shard_registry_test_support.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

// The two Mixed rows hold the same fields in opposite orders, so a classifier that looked at the
// first field alone would fail one of them. An empty document counts as a replacement.
TEST(ChunkManagerTargeterTest, UpdateExpressionsAreClassifiedByTheirFields) {
    const std::vector<std::pair<std::string, ChunkManagerTargeter::UpdateStyle>> cases = {
        {"{}", ChunkManagerTargeter::Replacement},
        {"{a: 1, b: 2}", ChunkManagerTargeter::Replacement},
        {"{$set: {a: 1}, $inc: {b: 1}}", ChunkManagerTargeter::OperatorStyle},
        {"{$set: {a: 1}, b: 2}", ChunkManagerTargeter::Mixed},
        {"{b: 2, $set: {a: 1}}", ChunkManagerTargeter::Mixed},
    };
    for (const auto& [expr, type] : cases)
        EXPECT_EQ(ChunkManagerTargeter::classifyUpdateExpression(fromjson(expr)), type) << expr;
}

// A subdocument such as {a: 1} is still a plain value to match, whereas {$gt: 5} and {$in: [1, 2]}
// are operators and do not count, even though $in lists whole ids. Further fields do not spoil an
// exact query, and _id need not come first.
TEST(ChunkManagerTargeterTest, ExactIdQueriesAreEqualitiesOnId) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{_id: 5}", true},          {"{_id: {a: 1}}", true},   {"{_id: {$gt: 5}}", false},
        {"{_id: {$in: [1, 2]}}", false}, {"{a: 5}", false},     {"{a: 1, _id: 'x'}", true},
    };
    for (const auto& [query, exact] : cases)
        EXPECT_EQ(ChunkManagerTargeter::isExactIdQuery(fromjson(query)), exact) << query;
}

TEST(ChunkManagerTargeterTest, NotedVersionsAreComparedWithTheCachedOnes) {
    // The two epochs differ in their first byte alone, which must be enough to make versions
    // incomparable: 6|0 under the other epoch is Unknown although its major version is above the
    // cached 5|0.
    const OID epoch = OID::from("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
    const OID otherEpoch = OID::from("\x09\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
    const std::map<std::string, ChunkVersion> cached = {
        {"s0", ChunkVersion(5, 0, epoch)}, {"s1", ChunkVersion(2, 0, epoch)}, {"s2", ChunkVersion(0, 0, epoch)}};
    // Throws for a shard the cache does not hold, here s9. The last case expects Unknown and no
    // exception, so the comparison has to catch what its lookup throws.
    const auto cachedVersionOf = [&](const std::string& shardName) {
        uassert(13129, "can't find shard for: " + shardName, cached.count(shardName));
        return cached.at(shardName);
    };
    using Remote = std::map<std::string, ChunkVersion>;
    // Older means the cache is behind. In case 1 the noted 5|3 for s0 beats the cached 5|0 by its
    // minor version, and the lower 1|0 for s1 does not cancel that. A default-constructed epoch is
    // not taken as a different one, so case 4 is Older. For s2, cached at 0|0, a noted 1|0 is
    // Unknown while an equal 0|0 is AtLeast. In the last case s0 by itself would give Older, but
    // the unknown s9 outweighs it, so the comparison may not stop at the first newer shard.
    const std::vector<std::pair<Remote, ChunkManagerTargeter::VersionComparison>> cases = {
        {{}, ChunkManagerTargeter::AtLeast},
        {{{"s0", ChunkVersion(5, 3, epoch)}, {"s1", ChunkVersion(1, 0, epoch)}}, ChunkManagerTargeter::Older},
        {{{"s0", ChunkVersion(4, 0, epoch)}}, ChunkManagerTargeter::AtLeast},
        {{{"s0", ChunkVersion(6, 0, otherEpoch)}}, ChunkManagerTargeter::Unknown},
        {{{"s0", ChunkVersion(6, 0, OID())}}, ChunkManagerTargeter::Older},
        {{{"s2", ChunkVersion(1, 0, epoch)}}, ChunkManagerTargeter::Unknown},
        {{{"s2", ChunkVersion(0, 0, epoch)}}, ChunkManagerTargeter::AtLeast},
        {{{"s0", ChunkVersion(6, 0, epoch)}, {"s9", ChunkVersion(1, 0, epoch)}},
         ChunkManagerTargeter::Unknown},
    };
    // The number in a failure message counts from 0, so "case 7" is the row with s9.
    for (std::size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(ChunkManagerTargeter::compareShardVersionMaps(cachedVersionOf, cases[i].first), cases[i].second)
            << "case " << i;
}

// Without metadata every targeting call fails with NamespaceNotFound, and a
// refresh with nothing noted does nothing.
TEST(ChunkManagerTargeterTest, AnUninitializedTargeterTargetsNothing) {
    // Never given a namespace or metadata, which is why the messages expected below have a gap
    // where the collection's name would stand.
    ChunkManagerTargeter targeter;
    std::unique_ptr<ShardEndpoint> endpoint;
    EXPECT_EQ(targeter.targetInsert(fromjson("{a: 1}"), &endpoint).code(), ErrorCode::NamespaceNotFound);
    EXPECT_FALSE(endpoint);
    ShardEndpoint inPlace;
    // Starts as true so that the false expected below must have been written by the call.
    bool targeted = true;
    EXPECT_EQ(targeter.targetInsertInto(fromjson("{a: 1}"), &inPlace, &targeted).reason(),
              "could not target insert in collection ; no metadata found");
    EXPECT_FALSE(targeted);
    OwnedEndpoints endpoints;
    EXPECT_EQ(targeter.targetAll(&endpoints).reason(), "could not target full range of ; metadata not found");
    // The style of an update is checked before the metadata is looked at: this one fails with
    // UnsupportedFormat, not with NamespaceNotFound, although the targeter has no metadata either.
    BatchedUpdateDocument mixed;
    mixed.setQuery(fromjson("{a: 1}"));
    mixed.setUpdateExpr(fromjson("{$set: {a: 1}, b: 2}"));
    const Status status = targeter.targetUpdate(mixed, &endpoints);
    EXPECT_EQ(status.code(), ErrorCode::UnsupportedFormat);
    EXPECT_EQ(status.reason(), "update document { $set: { a: 1 }, b: 2 } has mixed $operator and non-$operator style fields");
    bool changed = true;
    EXPECT_TRUE(targeter.refreshIfNeeded(&changed).isOK());
    EXPECT_FALSE(changed);
    // The stats object exists even now, and the refused insert has added no bytes to it.
    EXPECT_TRUE(targeter.getStats()->chunkSizeDeltas.empty());
}

// The stats' chunks by their minimum's text, and the bytes routed to each.
std::vector<std::pair<std::string, int>> deltas(const ChunkManagerTargeter& targeter) {
    // Keeps the order of chunkSizeDeltas, so two equal lists mean the same chunks, in the same
    // order, with the same bytes.
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [min, bytes] : targeter.getStats()->chunkSizeDeltas)
        out.emplace_back(min.toString(), bytes);
    return out;
}

// A collection sharded on {a: 1} over s0 to s3, its chunks served by a fake
// config server, over layouts generated from a fixed seed: an insert pointed
// at a kept endpoint gets exactly the endpoint, status and stats the copying
// road gives it, from a targeter holding the same metadata, and so does it
// when the inserts are targeted many at once, also after the
// metadata is replaced by a layout whose chunks moved or split (new
// versions), and over an unsharded collection's primary. Kept endpoints stay
// at one address while the metadata stays.
TEST(ChunkManagerTargeterTest, KeptEndpointsAreThoseTheCopyingRoadBuilds) {
    // The shard registry outlives a single test, so it is emptied before s0 to s3 are added and
    // again at the end.
    sharding_test::clearShardRegistry();
    sharding_test::FakeServer config;
    std::vector<Shard> shards;
    for (int i = 0; i < 4; i++)
        shards.push_back(sharding_test::registerShard("s" + std::to_string(i), "h:" + std::to_string(i + 1)));
    const NamespaceString nss("test.foo");
    const ShardKeyPattern key(fromjson("{a: 1}"));
    const OID epoch("0123456789abcdef01234567");
    // Writes one chunk as a config document. The chunk points at a manager on this call's stack
    // and must not outlive it; just the finished document leaves the lambda.
    const auto chunkDoc = [&](const BSONObj& min, const BSONObj& max, const Shard& shard,
                              const ChunkVersion& version) {
        const ChunkManager manager(nss.ns().toString(), key, false);
        const Chunk chunk(&manager, min, max, shard, version);
        BSONObjBuilder doc;
        chunk.writeConfigDocument(doc, version);
        return doc.obj();
    };
    const auto keyOfA = [](int a) { return BSONObjBuilder().append("a", a).obj(); };
    // The epoch is compared by itself so that a difference in it shows even where the version's
    // text is the same.
    const auto sameEndpoint = [](const ShardEndpoint& kept, const ShardEndpoint& copied) {
        return kept.shardName == copied.shardName && kept.shardVersion.toString() == copied.shardVersion.toString() &&
               kept.shardVersion.epoch() == copied.shardVersion.epoch();
    };

    // The sequence of mt19937 is fixed by the standard, and the draws here are reduced with %
    // instead of a distribution, whose results may vary between libraries. A failing layout
    // therefore comes back on the next run.
    std::mt19937 random(81);
    const int layouts = unittest::differentialCases(3);
    for (int layout = 0; layout < layouts; layout++) {
        constexpr int kTop = 1000;
        std::vector<BSONObj> docs;
        const int numChunks = 1 + static_cast<int>(random() % 12);
        ChunkVersion next(1, 0, epoch);
        for (int i = 0; i < numChunks; i++) {
            // Neighbouring chunks compute their common bound by the same formula, so the ranges
            // have no gap or overlap even when the division rounds. With 3 chunks the bounds are
            // 333 and 666: from the minimum to 333, 333 to 666, and 666 to the maximum.
            const BSONObj min = i == 0 ? key.minBound() : keyOfA(i * kTop / numChunks);
            const BSONObj max = i + 1 == numChunks ? key.maxBound() : keyOfA((i + 1) * kTop / numChunks);
            docs.push_back(chunkDoc(min, max, shards[random() % shards.size()], next));
            // Gives each chunk of the layout its own minor version: 1|0, 1|1 and so on. After the
            // loop next is one above the last version used, ready for the chunk changes further
            // down.
            next.bumpMinor();
        }
        // These live through all six refreshes of a layout, so an endpoint, number or byte count
        // wrongly carried over from earlier metadata would show up in a later round.
        ChunkManagerTargeter kept;
        ChunkManagerTargeter copying;
        ChunkManagerTargeter many;
        for (int refresh = 0; refresh < 6; refresh++) {
            SCOPED_TRACE("layout " + std::to_string(layout) + " refresh " + std::to_string(refresh));
            ShardPtr primary;
            ChunkManagerPtr manager;
            // Refreshes 0 to 4 load a sharded layout; the sixth leaves the manager null and gives
            // a primary, so the same targeters also pass from sharded to unsharded metadata.
            if (refresh == 5) {
                primary = std::make_shared<Shard>(shards[layout % shards.size()]);
            } else {
                config.setDocuments("config.chunks", docs);
                manager = std::make_shared<ChunkManager>(nss.ns().toString(), key, false);
                manager->loadExistingRanges(config.host());
            }
            kept.initForTesting(nss, manager, primary);
            copying.initForTesting(nss, manager, primary);

            many.initForTesting(nss, manager, primary);

            // Both maps start empty at each refresh, because addresses and numbers are promised
            // just as long as the metadata stays.
            std::map<std::string, const ShardEndpoint*> keptByShard;
            std::map<const ShardEndpoint*, std::uint32_t> numbers;
            std::vector<BSONObj> writes;
            // Each write's status, and its endpoint and number when targeted.
            std::vector<std::tuple<Status, ShardEndpoint, std::uint32_t>> results;
            for (int write = 0; write < 60; write++) {
                // Writes 0, 13, 26, 39 and 52 lack "a", the shard key's field. The others draw it
                // from -100 to 1099, past both ends of the split range of 0 to 1000, so the
                // open-ended first and last chunks are reached as well.
                const BSONObj doc = write % 13 == 0 ? fromjson("{b: 1}")
                                                    : BSONObjBuilder()
                                                          .append("a", static_cast<int>(random() % (kTop + 200)) - 100)
                                                          .append("w", write)
                                                          .obj();
                writes.push_back(doc);
                // Added before the outcome is known, so that results keeps the same indexes as
                // writes when a failed write leaves the loop body early.
                results.emplace_back(Status::OK(), ShardEndpoint(), NSTargeter::kUnnumberedEndpoint);
                ShardEndpoint scratch;
                // Aimed at scratch to begin with, so the check below that it no longer points
                // there proves the call redirected it to a kept endpoint.
                const ShardEndpoint* pointed = &scratch;
                std::uint32_t number = NSTargeter::kUnnumberedEndpoint;
                const Status keptStatus = kept.targetInsertKept(doc, &scratch, &pointed, &number);
                ShardEndpoint copied;
                bool targeted = false;
                const Status copiedStatus = copying.targetInsertInto(doc, &copied, &targeted);
                ASSERT_EQ(keptStatus.code(), copiedStatus.code()) << doc.toString();
                ASSERT_EQ(keptStatus.reason(), copiedStatus.reason()) << doc.toString();
                std::get<0>(results.back()) = keptStatus;
                if (!copiedStatus.isOK())
                    continue;
                std::get<1>(results.back()) = *pointed;
                std::get<2>(results.back()) = number;
                ASSERT_EQ(pointed != nullptr, targeted) << doc.toString();
                ASSERT_NE(pointed, &scratch) << doc.toString();
                ASSERT_TRUE(sameEndpoint(*pointed, copied)) << doc.toString() << " kept " << pointed->shardName
                                                             << " " << pointed->shardVersion.toString() << " copied "
                                                             << copied.shardName << " "
                                                             << copied.shardVersion.toString();
                // For a shard seen before, emplace leaves the old entry in place and returns it,
                // so the new pointer is compared with the first address given for that shard.
                const auto [at, first] = keptByShard.emplace(pointed->shardName, pointed);
                ASSERT_TRUE(first || at->second == pointed) << pointed->shardName;
                // One number per kept endpoint, counted from 0 in the order they were first given.
                const auto [numbered, firstNumbered] = numbers.emplace(pointed, number);
                ASSERT_EQ(numbered->second, number) << pointed->shardName;
                // The map has already grown by this endpoint: for the third new one its size is 3
                // and the number must be 2.
                if (firstNumbered)
                    ASSERT_EQ(number, numbers.size() - 1) << pointed->shardName;
            }
            ASSERT_EQ(deltas(kept), deltas(copying));

            // The same writes targeted many at once, from where each call
            // stopped: each call stops at a failed write, with its status.
            std::vector<const BSONObj*> writePointers;
            for (const BSONObj& write : writes)
                writePointers.push_back(&write);
            // Filled with nulls, so an entry that the call counts as targeted but does not write
            // is caught below.
            std::vector<const ShardEndpoint*> endpoints(writes.size());
            std::vector<std::uint32_t> manyNumbers(writes.size());
            // The step is taken in the body. If writes 0 and 13 fail, the first call targets
            // nothing and position moves to 1; the second targets 12 writes, stops at 13, and the
            // third starts at 14.
            for (std::size_t position = 0; position < writes.size();) {
                ShardEndpoint scratch;
                std::size_t numTargeted = 0;
                // The call counts from 0 within its subspan, so both output arrays are shifted by
                // the same position. Endpoint numbers must carry on across calls, since they are
                // compared with those of the one-by-one run.
                const Status status = many.targetInsertsKept(
                    std::span<const BSONObj* const>(writePointers).subspan(position), &scratch,
                    endpoints.data() + position, manyNumbers.data() + position, &numTargeted);
                // Checked before numTargeted is used as a bound, as a larger count would read past
                // the end of results.
                ASSERT_LE(numTargeted, writes.size() - position);
                for (std::size_t i = position; i < position + numTargeted; i++) {
                    const auto& [wantedStatus, wanted, wantedNumber] = results[i];
                    ASSERT_TRUE(wantedStatus.isOK()) << writes[i].toString();
                    ASSERT_TRUE(endpoints[i]) << writes[i].toString();
                    ASSERT_NE(endpoints[i], &scratch) << writes[i].toString();
                    ASSERT_TRUE(sameEndpoint(*endpoints[i], wanted)) << writes[i].toString();
                    ASSERT_EQ(manyNumbers[i], wantedNumber) << writes[i].toString();
                }
                position += numTargeted;
                // Success must mean that all remaining writes were targeted. Without this check, a
                // call that returned OK and targeted nothing would repeat forever.
                if (status.isOK()) {
                    ASSERT_EQ(position, writes.size());
                    continue;
                }
                ASSERT_LT(position, writes.size());
                ASSERT_EQ(status.code(), std::get<0>(results[position]).code()) << writes[position].toString();
                ASSERT_EQ(status.reason(), std::get<0>(results[position]).reason()) << writes[position].toString();
                // Steps over the refused write, which the call did not include in numTargeted.
                position++;
            }
            ASSERT_EQ(deltas(many), deltas(copying));
            // Alters the documents, with next supplying the versions. The targeters see nothing of
            // it until the documents are served and loaded again at the next sharded refresh.
            for (int change = 0; change < 3; change++)
                sharding_test::changeARandomChunk(docs, shards, random, next, chunkDoc);
        }
    }
    sharding_test::clearShardRegistry();
    ScopedDbConnection::clearGlobalPool();
}

}  // namespace
}  // namespace telvo
