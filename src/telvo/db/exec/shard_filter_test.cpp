/*
 * Runs ShardFilterStage over scripted children and a fake shard that owns [0, 10). The table test
 * checks the answers, the results that get through, the statistics and how often the shard was
 * asked. Two further tests check which key is asked about and that yields and invalidations are
 * passed down.
 */
#include "telvo/db/exec/shard_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/log_to_stderr.h"

namespace telvo {
namespace {

using namespace stage_answers;

// A shard owning shard-key values [0, 10) of the key {a: 1}; it keeps the
// keys it was asked about.
class OwnsZeroToTen : public CollectionShardingView {
public:
    BSONObj getKeyPattern() const override {
        return DOC("a" << 1);
    }
    bool keyBelongsToMe(const BSONObj& key) const override {
        // Stores an owned copy, since the vector outlives the call and key may point into memory
        // that does not.
        asked.push_back(key.getOwned());
        const int value = key.getField("a").numberInt();
        return value >= 0 && value < 10;
    }
    bool keyIsPending(const BSONObj&) const override {
        return false;
    }
    // Mutable because keyBelongsToMe is const yet has to record its argument.
    mutable std::vector<BSONObj> asked;
};

// expected holds one answer per work, so its size is also the expected works count, as the size of
// results is the expected advanced count.
struct ShardFilterCase {
    const char* name;
    bool withMetadata;
    std::vector<ScriptStep> child;
    std::vector<State> expected;
    std::vector<int> results;
    uint64_t needTime;
    uint64_t needFetch;
    uint64_t chunkSkips;
    size_t keysAsked;
};

// In the first row 15, 10 and -1 lie outside [0, 10), so three of the four keys asked about are
// skipped and only 5 advances. In the last row only R(1) is a result, so one key is asked about.
const ShardFilterCase kShardFilterCases[] = {
    {"a key outside the chunks is dropped without counting needTime",
     true, {R(15), R(5), R(10), R(-1)}, {T, A, T, T, E}, {5}, 0, 0, 3, 4},
    {"without metadata nothing is dropped", false, {R(15), R(5)}, {A, A, E}, {15, 5}, 0, 0, 0, 0},
    {"the child's other answers pass up",
     true, {{T}, {F}, {D}, {X}, R(1)}, {T, F, D, X, A, E}, {1}, 1, 1, 0, 1},
};

TEST(ShardFilterStageTest, AnswersAndCounts) {
    for (const ShardFilterCase& c : kShardFilterCases) {
        SCOPED_TRACE(c.name);
        WorkingSet ws;
        // Created for every row, so that asked can be shown to stay empty when the stage gets
        // null.
        auto metadata = std::make_shared<OwnsZeroToTen>();
        ShardFilterStage stage(c.withMetadata ? metadata : nullptr, &ws,
                               scriptedChild(&ws, c.child));
        EXPECT_EQ(checkAnswers(&stage, &ws, c.expected), c.results);

        std::unique_ptr<PlanStageStats> stats = stage.getStats();
        checkFinishedStats(*stats, STAGE_SHARDING_FILTER, c.expected.size(), c.results.size(),
                           c.needTime, c.needFetch, 1);
        auto* specific = dynamic_cast<ShardingFilterStats*>(stats->specific.get());
        ASSERT_NE(specific, nullptr);
        EXPECT_EQ(specific->chunkSkips, c.chunkSkips);
        EXPECT_EQ(metadata->asked.size(), c.keysAsked);
    }
}

TEST(ShardFilterStageTest, AsksAboutTheShardKeyOfTheDocument) {
    WorkingSet ws;
    auto metadata = std::make_shared<OwnsZeroToTen>();
    auto* child = new QueuedDataStage(&ws);
    // The key field comes last, so asking with the whole document or its first field would fail
    // the comparison below.
    child->pushBack(DOC("_id" << 1 << "b" << 2 << "a" << 15));
    ShardFilterStage stage(metadata, &ws, child);
    WorkingSetID id = WorkingSet::INVALID_ID;
    EXPECT_EQ(stage.work(&id), T);
    ASSERT_EQ(metadata->asked.size(), 1u);
    EXPECT_EQ(metadata->asked[0].woCompare(DOC("a" << 15)), 0) << metadata->asked[0].toString();
    // The dropped member was freed: the next allocation reuses it.
    EXPECT_EQ(ws.allocate(), id);
}

TEST(ShardFilterStageTest, YieldsAndInvalidationsReachTheChild) {
    WorkingSet ws;
    ShardFilterStage stage(nullptr, &ws, scriptedChild(&ws, {}));
    checkYieldAndInvalidationReachChildren(&stage);
}

}  // namespace
}  // namespace telvo
