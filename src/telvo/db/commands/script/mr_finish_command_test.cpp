// The sharded map-reduce's finishing command on its own: its request's
// errors and a run that lists no shard. Its merge of the shards' first-phase
// results is tested end to end, against shards it reads over the wire, in
// src/telvo/tools/shard_split_merge_end_to_end_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "telvo/db/commands/script/script_command_test_fixture.h"

namespace telvo {
namespace {

class MapReduceFinishTest : public unittest::ScriptCommandTest {
protected:
    static std::string finishRequest(const std::string& out, const std::string& rest) {
        return "{'mapreduce.shardedfinish': {mapreduce: 'c', map: 'function() { emit(this.k, 1); }',"
               " reduce: 'function(k, vs) { return vs.length; }', out: " +
            out + "}" + rest + "}";
    }
};

TEST_F(MapReduceFinishTest, RequestErrors) {
    const struct {
        std::string request;
        std::string errmsg;
    } cases[] = {
        {"{'mapreduce.shardedfinish': 5, shardedOutputCollection: 'first', shardCounts: {}, counts: {}}",
         "exception: invalid parameter: expected an object (mapreduce.shardedfinish)"},
        {finishRequest("{inline: 1}", ", shardCounts: {}, counts: {}"),
         "exception: assertion "},
        {finishRequest("{inline: 1}", ", shardedOutputCollection: '', shardCounts: {}, counts: {}"),
         "exception: assertion "},
        {finishRequest("{inline: 1}", ", shardedOutputCollection: 'first', counts: {}"),
         "exception: invalid parameter: expected an object ()"},
        {finishRequest("{inline: 1}", ", shardedOutputCollection: 'first', shardCounts: {}, counts: 3"),
         "exception: invalid parameter: expected an object (counts)"},
    };
    for (const auto& c : cases) {
        const BSONObj reply = run(c.request);
        EXPECT_FALSE(reply.getField("ok").trueValue()) << c.request << " " << reply;
        // A failed verify names its source line: only its start is compared.
        EXPECT_EQ(c.errmsg, reply.getField("errmsg").str().substr(0, c.errmsg.size())) << c.request << " " << reply;
    }
}

TEST_F(MapReduceFinishTest, NoShardsReadsNothing) {
    for (const char* out : {"{inline: 1}", "'final'"}) {
        // inputDB that is not a string: the command's database.
        const BSONObj reply =
            run(finishRequest(out, ", shardedOutputCollection: 'first', inputDB: 7, shardCounts: {}, counts: {}"));
        ASSERT_TRUE(reply.getField("ok").trueValue()) << out << " " << reply;
        EXPECT_TRUE(reply.getField("chunkSizes").Array().empty()) << reply;
        const BSONObj counts = reply.getObjectField("counts");
        EXPECT_EQ(NumberLong, counts.getField("input").type()) << reply;
        EXPECT_EQ(0, counts.getField("input").numberLong()) << reply;
        EXPECT_EQ(0, counts.getField("output").numberLong()) << reply;
        EXPECT_FALSE(reply.hasFieldNamed("timeMillis")) << reply;
        if (std::string(out) == "'final'")
            EXPECT_EQ("final", reply.getField("result").str()) << reply;
        else
            EXPECT_TRUE(reply.getField("results").Array().empty()) << reply;
        // The temporary collection is gone.
        for (const std::string& name : client.getCollectionNames("test"))
            EXPECT_EQ(std::string::npos, name.find(".tmp.mr.")) << name;
    }
}

}  // namespace
}  // namespace telvo
