/*
 * Builds shard replies from JSON text and checks how the stage made from them turns them into one
 * stream of documents. The replies are read in list order: getNext walks through the result arrays
 * document by document, while getArrays hands them over whole. A bad reply is expected to throw
 * from getNext and not from create. The last case puts a merging sort on top, which takes the
 * shards' arrays as separate sorted runs.
 */
#include "telvo/db/pipeline/document_source_command_shards.h"

#include "telvo/db/pipeline/document_source_sort.h"
#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_command_shards_test {

class DocumentSourceCommandShardsTest : public DocumentSourceTestBase {
protected:
    static DocumentSourceCommandShards::ShardResults results(
        const std::vector<std::pair<const char*, const char*>>& shardReplies) {
        DocumentSourceCommandShards::ShardResults out;
        for (const auto& [shard, reply] : shardReplies)
            out.push_back({shard, fromjson(reply)});
        return out;
    }
};

TEST_F(DocumentSourceCommandShardsTest, YieldsEveryShardsResultsInListOrder) {
    // Empty arrays stand between full ones and at the end, so the stage must step over B to reach
    // C and must not take an empty reply for the end. C gives ok as a boolean, which has to count
    // as success like the number 1.
    const DocumentSourceCommandShards::ShardResults shards = results({
        {"A", "{result: [{a: 1}], ok: 1}"},
        {"B", "{result: [], ok: 1}"},
        {"C", "{result: [{c: 1}, {c: 2}], ok: true}"},
        {"D", "{result: [], ok: 1}"},
    });
    auto stage = DocumentSourceCommandShards::create(shards, context);
    EXPECT_EQ(jsonTexts({"{a: 1}", "{c: 1}", "{c: 2}"}), [&] {
        std::vector<std::string> out;
        for (const BSONObj& document : drain(*stage))
            out.push_back(document.jsonString());
        return out;
    }());
    // The end is stable: asking again after the drain answers nothing instead of failing. An empty
    // shard list ends at once.
    EXPECT_FALSE(stage->getNext());
    EXPECT_FALSE(DocumentSourceCommandShards::create({}, context)->getNext());
    EXPECT_TRUE(stage->isValidInitialSource());
    EXPECT_STREQ("[UNKNOWN]", stage->getSourceName());
    DocumentListSource before(context, {});
    EXPECT_THROW(stage->setSource(&before), AssertionException);
    EXPECT_THROW(stage->serialize(), AssertionException);
}

TEST_F(DocumentSourceCommandShardsTest, AFailedShardIsReportedWhenItsTurnComes) {
    const DocumentSourceCommandShards::ShardResults shards = results({
        {"A", "{result: [{a: 1}], ok: 1}"},
        {"B", "{errmsg: 'boom', ok: 0}"},
    });
    auto stage = DocumentSourceCommandShards::create(shards, context);
    // B has already failed at this point, yet A's document still comes out. The error waits until
    // the second getNext reaches B.
    ASSERT_TRUE(stage->getNext());
    EXPECT_EQ("sharded pipeline failed on shard B: { errmsg: \"boom\", ok: 0 }", messageOf([&] { stage->getNext(); }));

    struct BadReplyCase {
        const char* reply;
        int errorCode;
    };
    // The first case has a usable array and still gives 16390, so ok is judged before result. A
    // missing ok counts as failure. An object in place of the array gives 16391, and an array
    // element that is not an object gives 10065.
    const BadReplyCase cases[] = {
        {"{ok: 0, result: [{a: 1}]}", 16390},
        {"{result: [{a: 1}]}", 16390},
        {"{ok: 1}", 16391},
        {"{ok: 1, result: {a: 1}}", 16391},
        {"{ok: 1, result: [5]}", 10065},
    };
    for (const BadReplyCase& c : cases) {
        const DocumentSourceCommandShards::ShardResults one = results({{"S", c.reply}});
        EXPECT_EQ(c.errorCode, errorCodeOf([&] { DocumentSourceCommandShards::create(one, context)->getNext(); }))
            << c.reply;
    }
    const DocumentSourceCommandShards::ShardResults noArray = results({{"S", "{ok: 1}"}});
    EXPECT_EQ("no result array? shard:S: { ok: 1 }",
              messageOf([&] { DocumentSourceCommandShards::create(noArray, context)->getNext(); }));
}

TEST_F(DocumentSourceCommandShardsTest, GetArraysTakesEveryRemainingArray) {
    const DocumentSourceCommandShards::ShardResults shards = results({
        {"A", "{result: [{a: 1}], ok: 1}"},
        {"B", "{result: [], ok: 1}"},
        {"C", "{result: [{c: 1}, {c: 2}], ok: 1}"},
    });
    auto stage = DocumentSourceCommandShards::create(shards, context);
    // One array per reply is expected, with B's empty one kept in its place, so that positions
    // still match the shards: 1, 0 and 2 fields.
    const std::vector<BSONObj> arrays = stage->getArrays();
    ASSERT_EQ(3u, arrays.size());
    EXPECT_EQ(1, arrays[0].nFields());
    EXPECT_EQ(0, arrays[1].nFields());
    EXPECT_EQ(2, arrays[2].nFields());
    // Taking the arrays uses up the stage for both ways of reading.
    EXPECT_FALSE(stage->getNext());
    EXPECT_TRUE(stage->getArrays().empty());
}

TEST_F(DocumentSourceCommandShardsTest, AMergingSortMergesTheShardsSortedResults) {
    const DocumentSourceCommandShards::ShardResults shards = results({
        {"A", "{result: [{a: 1, s: 'A'}, {a: 4, s: 'A'}], ok: 1}"},
        {"B", "{result: [], ok: 1}"},
        {"C", "{result: [{a: 1, s: 'C'}, {a: 2, s: 'C'}, {a: 5, s: 'C'}], ok: 1}"},
    });
    auto stage = DocumentSourceCommandShards::create(shards, context);
    auto sort = DocumentSourceSort::create(context, fromjson("{a: 1, $mergePresorted: true}"));
    sort->setSource(stage.get());
    std::vector<std::string> out;
    for (const BSONObj& document : drain(*sort))
        out.push_back(document.jsonString());
    // For the equal keys a: 1 the document of the earlier shard, A, comes before C's. After that
    // the runs interleave: 2 from C, 4 from A, 5 from C.
    EXPECT_EQ(jsonTexts({"{a: 1, s: 'A'}", "{a: 1, s: 'C'}", "{a: 2, s: 'C'}", "{a: 4, s: 'A'}", "{a: 5, s: 'C'}"}),
              out);
}

}  // namespace document_source_command_shards_test
}  // namespace telvo
