/*
 * Runs the targeter's static helpers over tables of inputs and expected results, then drives a
 * targeter built without metadata through its targeting and refresh calls. The tables need no
 * cluster state: the version comparison gets its cached versions through a callback that the test
 * supplies.
 */
#include "telvo/s/batch_writes/chunk_manager_targeter.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

// An empty document counts as a replacement. The mixed pair appears in both orders because the
// result must not depend on which kind of field comes first.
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

// A subdocument is still a literal value and so an equality, while $gt and $in are not. Further
// fields beside _id leave the query exact.
TEST(ChunkManagerTargeterTest, ExactIdQueriesAreEqualitiesOnId) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{_id: 5}", true},          {"{_id: {a: 1}}", true},   {"{_id: {$gt: 5}}", false},
        {"{_id: {$in: [1, 2]}}", false}, {"{a: 5}", false},     {"{a: 1, _id: 'x'}", true},
    };
    for (const auto& [query, exact] : cases)
        EXPECT_EQ(ChunkManagerTargeter::isExactIdQuery(fromjson(query)), exact) << query;
}

TEST(ChunkManagerTargeterTest, NotedVersionsAreComparedWithTheCachedOnes) {
    const OID epoch = OID::from("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
    const OID otherEpoch = OID::from("\x09\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
    const std::map<std::string, ChunkVersion> cached = {
        {"s0", ChunkVersion(5, 0, epoch)}, {"s1", ChunkVersion(2, 0, epoch)}, {"s2", ChunkVersion(0, 0, epoch)}};
    // Throws for a shard outside the map; the s9 row expects the comparison to turn that into
    // Unknown, not let it escape.
    const auto cachedVersionOf = [&](const std::string& shardName) {
        uassert(13129, "can't find shard for: " + shardName, cached.count(shardName));
        return cached.at(shardName);
    };
    using Remote = std::map<std::string, ChunkVersion>;
    // Results describe the cache relative to the noted versions. With s0 cached at 5|0, a noted
    // 5|3 gives Older and 4|0 gives AtLeast. A noted 6|0 gives Unknown under another epoch but
    // Older under a default OID(). In the last row s0 alone would give Older, yet s9 makes the
    // whole result Unknown.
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
    for (std::size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(ChunkManagerTargeter::compareShardVersionMaps(cachedVersionOf, cases[i].first), cases[i].second)
            << "case " << i;
}

// Without metadata every targeting call fails with NamespaceNotFound, and a
// refresh with nothing noted does nothing.
TEST(ChunkManagerTargeterTest, AnUninitializedTargeterTargetsNothing) {
    ChunkManagerTargeter targeter;
    std::unique_ptr<ShardEndpoint> endpoint;
    EXPECT_EQ(targeter.targetInsert(fromjson("{a: 1}"), &endpoint).code(), ErrorCode::NamespaceNotFound);
    EXPECT_FALSE(endpoint);
    ShardEndpoint inPlace;
    // Starts as true so that the check below proves the failing call wrote false; changed is set
    // up the same way.
    bool targeted = true;
    EXPECT_EQ(targeter.targetInsertInto(fromjson("{a: 1}"), &inPlace, &targeted).reason(),
              "could not target insert in collection ; no metadata found");
    EXPECT_FALSE(targeted);
    OwnedEndpoints endpoints;
    EXPECT_EQ(targeter.targetAll(&endpoints).reason(), "could not target full range of ; metadata not found");
    // This update is refused for its style although metadata is missing too, so the style check
    // has to come before the metadata lookup.
    BatchedUpdateDocument mixed;
    mixed.setQuery(fromjson("{a: 1}"));
    mixed.setUpdateExpr(fromjson("{$set: {a: 1}, b: 2}"));
    const Status status = targeter.targetUpdate(mixed, &endpoints);
    EXPECT_EQ(status.code(), ErrorCode::UnsupportedFormat);
    EXPECT_EQ(status.reason(), "update document { $set: { a: 1 }, b: 2 } has mixed $operator and non-$operator style fields");
    bool changed = true;
    EXPECT_TRUE(targeter.refreshIfNeeded(&changed).isOK());
    EXPECT_FALSE(changed);
    EXPECT_TRUE(targeter.getStats()->chunkSizeDeltas.empty());
}

}  // namespace
}  // namespace telvo
