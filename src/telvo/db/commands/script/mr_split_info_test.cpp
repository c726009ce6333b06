// A map-reduce with "splitInfo" asks the shard's splitVector for the split
// points of its output collection and answers them as "splitKeys"; with
// inline output it asks nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/commands/script/script_command_test_fixture.h"

namespace telvo {
namespace {

class MapReduceSplitInfoTest : public unittest::ScriptCommandTest {};

TEST_F(MapReduceSplitInfoTest, CollectionOutputAnswersTheOutputsSplitKeys) {
    std::vector<std::string> docs;
    for (int i = 0; i < 200; ++i)
        docs.push_back("{_id: " + std::to_string(i) + ", k: " + std::to_string(i) + "}");
    std::vector<const char*> texts;
    for (const std::string& doc : docs)
        texts.push_back(doc.c_str());
    insertAll("test.src", texts);
    const std::string request =
        "{mapReduce: 'src', map: 'function() { emit(this.k, {pad: \"0123456789012345678901234567890123456789\"}); }',"
        " reduce: 'function(k, vs) { return vs[0]; }', splitInfo: NumberInt(1000), out: ";

    const BSONObj collection = run(request + "'out'}");
    ASSERT_EQ(1.0, collection.getField("ok").numberDouble()) << collection;
    ASSERT_EQ(Array, collection.getField("splitKeys").type()) << collection;
    const std::vector<BSONElement> keys = collection.getField("splitKeys").Array();
    ASSERT_FALSE(keys.empty()) << collection;
    // Ascending keys of the output's _id, each inside the output.
    double previous = -1;
    for (const BSONElement& key : keys) {
        const double id = key.Obj().getField("_id").numberDouble();
        EXPECT_GT(id, previous) << collection;
        EXPECT_LT(id, 200) << collection;
        previous = id;
    }

    const BSONObj inlined = run(request + "{inline: 1}}");
    ASSERT_EQ(1.0, inlined.getField("ok").numberDouble()) << inlined;
    EXPECT_FALSE(inlined.hasFieldNamed("splitKeys")) << inlined;
}

}  // namespace
}  // namespace telvo
