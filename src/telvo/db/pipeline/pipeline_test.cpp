// Parsing, optimization, linking, running, explaining, dependencies and the
// shard split of a pipeline over documents fed by a list source.
#include "telvo/db/pipeline/pipeline.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/document_source_limit.h"
#include "telvo/db/pipeline/document_source_match.h"
#include "telvo/db/pipeline/document_source_out.h"
#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace pipeline_test {

// Builds pipelines from aggregate commands written as JSON and checks them in memory, with
// documents from a list source where a test runs them. Tests mostly go through parse, which
// returns the stages already optimized, and compare stagesOf with stagesJson. Both sides are
// rendered by jsonString, so the spacing and quoting of the literals do not matter. Refused
// commands show in two ways: parseCommand throws a coded error, read through errorCodeOf, or it
// returns an empty handle and explains itself in errmsg. Tests of refusals therefore call
// parseCommand directly.
class PipelineTest : public DocumentSourceTestBase {
protected:
    // The parsed pipeline of the command; fails the test when it does not
    // parse.
    PipelineHandle parse(const char* json) {
        std::string errmsg;
        PipelineHandle pipeline = Pipeline::parseCommand(errmsg, fromjson(json), context);
        EXPECT_TRUE(pipeline) << errmsg;
        return pipeline;
    }
    // The stages' command form as one document {pipeline: [...]}.
    static std::string stagesOf(const Pipeline& pipeline) {
        BSONObjBuilder out;
        // Only the pipeline field is copied out of the serialized command, so the collection name
        // and options cannot affect a comparison.
        pipeline.serialize().getField("pipeline").addToBsonObj(out, "pipeline");
        return out.obj().jsonString();
    }
    static std::string stagesJson(const char* json) {
        return fromjson(json).jsonString();
    }
    // The pipeline run over documents, linked behind a list source.
    std::vector<BSONObj> runOver(const PipelineHandle& pipeline, const std::vector<const char*>& input) {
        // The source has to be in front before stitch, which links the stages as they then stand;
        // run pulls the documents through those links.
        pipeline->prependStage(new DocumentListSource(context, docs(input)));
        pipeline->stitch();
        BSONObjBuilder result;
        pipeline->run(result);
        const BSONObj answer = result.obj();
        std::vector<BSONObj> out;
        // The elements point into answer's buffer, which ends with this function, so each document
        // is copied with getOwned.
        for (const BSONElement& e : answer.getField("result").Array())
            out.push_back(e.Obj().getOwned());
        return out;
    }
};

// A command that parseCommand refuses by throwing, as opposed to one answered with an empty handle
// and errmsg.
struct ParseErrorCase {
    const char* command;
    int code;
};

TEST_F(PipelineTest, BadRequestsFailWithTheirCodes) {
    // The rows cover wrongly typed command fields, malformed stages, unknown names, a misplaced
    // $out and bad stage arguments. A stage with two fields and one with none share a code,
    // because a stage must have exactly one field.
    const ParseErrorCase cases[] = {
        {"{aggregate: 'c', pipeline: 5}", 13111},
        {"{aggregate: 'c', explain: 1}", 13111},
        {"{aggregate: 'c', fromRouter: 'yes'}", 13111},
        {"{aggregate: 'c', allowDiskUse: 1}", 16949},
        {"{aggregate: 'c', pipeline: [5]}", 15942},
        {"{aggregate: 'c', pipeline: [{$match: {a: 1}, $limit: 1}]}", 16435},
        {"{aggregate: 'c', pipeline: [{}]}", 16435},
        {"{aggregate: 'c', pipeline: [{$foo: 1}]}", 16436},
        {"{aggregate: 'c', pipeline: [{$out: 'x'}, {$match: {}}]}", 16991},
        {"{aggregate: 'c', pipeline: [{$out: 1}]}", 16990},
        {"{aggregate: 'c', pipeline: [{$limit: 0}]}", 15958},
    };
    for (const ParseErrorCase& c : cases) {
        // Names the command in a failure message, since every row fails at the same statement.
        SCOPED_TRACE(c.command);
        std::string errmsg;
        EXPECT_EQ(c.code, errorCodeOf([&] { Pipeline::parseCommand(errmsg, fromjson(c.command), context); }));
    }
}

// The lookup is exact: case and the leading $ count. In alphabetical order $a comes before all the
// real names and $zzz after them, so both ends of the table are tried as well.
TEST_F(PipelineTest, TheStageTableFindsEveryStageByName) {
    for (const char* name : {"$geoNear", "$group", "$limit", "$match", "$mergeCursors", "$out", "$project",
                             "$redact", "$skip", "$sort", "$unwind"})
        EXPECT_TRUE(Pipeline::isStageName(name)) << name;
    // The input stage is made only by the data server's preparation.
    for (const char* name : {"$cursor", "$a", "$zzz", "$Sort", "sort", ""})
        EXPECT_FALSE(Pipeline::isStageName(name)) << name;
}

TEST_F(PipelineTest, UnknownAndRepeatedFieldsAnswerNoPipeline) {
    std::string errmsg;
    // Field names are case sensitive. An unknown one is answered through errmsg and an empty
    // handle, not by a throw.
    EXPECT_FALSE(Pipeline::parseCommand(errmsg, fromjson("{aggregate: 'c', Pipeline: []}"), context));
    EXPECT_EQ("unrecognized field 'Pipeline'", errmsg);

    // A harmless first pipeline must not stand for a second one that runs.
    BSONObjBuilder twice;
    // Built by hand to append the same field name twice. The stages sit under the key '0' because
    // a BSON array is stored as a document with its indexes as keys.
    twice.append("aggregate", "c");
    twice.appendArray("pipeline", fromjson("{'0': {$match: {}}}"));
    twice.appendArray("pipeline", fromjson("{'0': {$out: 'x'}}"));
    // Cleared so that the next comparison sees only what the second call writes.
    errmsg.clear();
    EXPECT_FALSE(Pipeline::parseCommand(errmsg, twice.obj(), context));
    EXPECT_EQ("duplicate field 'pipeline'", errmsg);
}

TEST_F(PipelineTest, SkippedFieldsAndEmptyPipelines) {
    // $readPreference, maxTimeMS and cursor are accepted here but add no stage and cause no error.
    PipelineHandle pipeline =
        parse("{aggregate: 'c', pipeline: [], $readPreference: {mode: 'primary'}, maxTimeMS: 5, cursor: {}}");
    ASSERT_TRUE(pipeline);
    EXPECT_TRUE(pipeline->sources.empty());
    // An empty pipeline parses, but stitch refuses it with an error: a source has to be put in
    // front first. A command without the pipeline field parses to the same empty list.
    EXPECT_EQ(16600, errorCodeOf([&] { pipeline->stitch(); }));
    EXPECT_TRUE(parse("{aggregate: 'c'}")->sources.empty());
}

TEST_F(PipelineTest, FlagsReachThePipelineAndTheContext) {
    PipelineHandle pipeline = parse("{aggregate: 'c', explain: true, fromRouter: true, allowDiskUse: true}");
    // explain is kept by the pipeline itself, while fromRouter and allowDiskUse are written to the
    // context the test passed in, where they can be read without the pipeline.
    EXPECT_TRUE(pipeline->isExplain());
    EXPECT_TRUE(context->runsOnShard);
    EXPECT_TRUE(context->diskUseAllowed);
    EXPECT_FALSE(pipeline->canRunOnRouter());
}

TEST_F(PipelineTest, OutIsAcceptedLastAndRefusesForbiddenTargets) {
    PipelineHandle pipeline = parse("{aggregate: 'c', pipeline: [{$out: 'x'}]}");
    ASSERT_EQ(1u, pipeline->sources.size());
    // $out names only a collection; the database comes from the context's namespace, so 'x'
    // becomes test.x. The size check above must stop the test first, since this line indexes the
    // stage.
    EXPECT_EQ("test.x", static_cast<DocumentSourceOut*>(pipeline->sources[0].get())->getOutputNs().ns());
    EXPECT_FALSE(pipeline->canRunOnRouter());
    // The empty name is refused with the same code as the system collections.
    const char* forbidden[] = {"system.users", "system.js", "system.indexes", ""};
    for (const char* target : forbidden) {
        SCOPED_TRACE(target);
        BSONObjBuilder command;
        command.append("aggregate", "c");
        BSONObjBuilder out;
        out.append("$out", target);
        BSONObjBuilder stages;
        stages.append("0", out.obj());
        command.appendArray("pipeline", stages.obj());
        std::string errmsg;
        EXPECT_EQ(17139, errorCodeOf([&] { Pipeline::parseCommand(errmsg, command.obj(), context); }));
    }
    for (const char* database : {"admin", "local", "config"}) {
        SCOPED_TRACE(database);
        // The target database follows the context, so the same 'x' that was accepted above is
        // refused once the context lies in one of these databases.
        ExpressionContextHandle special(new ExpressionContext(interrupts, NamespaceString(std::string(database) + ".c")));
        std::string errmsg;
        EXPECT_EQ(17139, errorCodeOf([&] {
                      Pipeline::parseCommand(errmsg, fromjson("{aggregate: 'c', pipeline: [{$out: 'x'}]}"), special);
                  }));
    }
}

TEST_F(PipelineTest, NeighboursCoalesce) {
    PipelineHandle pipeline =
        parse("{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$match: {b: 2}}, {$limit: 5}, {$limit: NumberLong(3)}]}");
    // Two neighbouring matches become one $and in their original order, and two limits become the
    // smaller one, here 3 out of 5 and 3.
    EXPECT_EQ(stagesJson("{pipeline: [{$match: {$and: [{a: 1}, {b: 2}]}}, {$limit: NumberLong(3)}]}"), stagesOf(*pipeline));
}

struct RewriteCase {
    // Only the stage array; the loop wraps it in a command.
    const char* stages;
    // The stages after parsing and optimization, as {pipeline: [...]}.
    const char* expected;
};

// A $limit moves ahead of a $skip by adding the skipped count: to keep 5 after dropping 10, 15
// documents must be let through. With skip 5 and limits 3 and 2 the sums are 8 and 7, and the
// smaller, 7, remains. A $limit after a $sort is still listed as its own stage, even where the
// sort has absorbed it.
TEST_F(PipelineTest, OptimizationRewrites) {
    // A $match moves ahead of the $sort directly before it but not past a second one, and two
    // matches behind one sort both move and merge. Before a $redact the match is only copied: the
    // original must stay, because redaction can remove fields it tests. The $exists condition is
    // not copied at all.
    const RewriteCase cases[] = {
        {"[{$skip: 10}, {$limit: 5}]", "{pipeline: [{$limit: NumberLong(15)}, {$skip: NumberLong(10)}]}"},
        {"[{$skip: 5}, {$limit: 3}, {$limit: 2}]", "{pipeline: [{$limit: NumberLong(7)}, {$skip: NumberLong(5)}]}"},
        // A count that would pass the largest 64-bit integer saturates.
        {"[{$skip: 9223372036854775807}, {$limit: 5}]",
         "{pipeline: [{$limit: 9223372036854775807}, {$skip: 9223372036854775807}]}"},
        {"[{$sort: {a: 1}}, {$match: {b: 1}}]", "{pipeline: [{$match: {b: 1}}, {$sort: {a: 1}}]}"},
        {"[{$sort: {a: 1}}, {$sort: {b: 1}}, {$match: {c: 1}}]",
         "{pipeline: [{$sort: {a: 1}}, {$match: {c: 1}}, {$sort: {b: 1}}]}"},
        {"[{$sort: {a: 1}}, {$match: {b: 1}}, {$match: {c: 1}}]",
         "{pipeline: [{$match: {$and: [{b: 1}, {c: 1}]}}, {$sort: {a: 1}}]}"},
        {"[{$sort: {a: 1}}, {$limit: 3}]", "{pipeline: [{$sort: {a: 1}}, {$limit: NumberLong(3)}]}"},
        {"[{$redact: '$$KEEP'}, {$match: {a: 1}}]",
         "{pipeline: [{$match: {a: 1}}, {$redact: '$$KEEP'}, {$match: {a: 1}}]}"},
        {"[{$redact: '$$KEEP'}, {$match: {'a.b': {$exists: true}}}]",
         "{pipeline: [{$redact: '$$KEEP'}, {$match: {'a.b': {$exists: true}}}]}"},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.stages);
        PipelineHandle pipeline = parse((std::string("{aggregate: 'c', pipeline: ") + c.stages + "}").c_str());
        EXPECT_EQ(stagesJson(c.expected), stagesOf(*pipeline));
    }
}

TEST_F(PipelineTest, RunsTheChainIntoResult) {
    PipelineHandle pipeline = parse("{aggregate: 'c', pipeline: [{$match: {a: {$gte: 1}}}, {$limit: 2}]}");
    const std::vector<BSONObj> out = runOver(pipeline, {"{_id: 0, a: 0}", "{_id: 1, a: 1}", "{_id: 2, a: 2}",
                                                        "{_id: 3, a: 3}"});
    // The match drops _id 0 and the limit ends the output after _id 2, so _id 3 passes the match
    // but is not returned.
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(fromjson("{_id: 1, a: 1}").jsonString(), out[0].jsonString());
    EXPECT_EQ(fromjson("{_id: 2, a: 2}").jsonString(), out[1].jsonString());
}

TEST_F(PipelineTest, AnOversizedResultFailsWithoutAPartialResult) {
    // Many small documents whose sum crosses the limit.
    const std::string filler(100 * 1024, 'x');
    std::vector<Document> input;
    // 170 documents of 102400 filler bytes make 17408000 bytes, above the 16777216 of a 16 MB BSON
    // document, though each one alone is far below it. Fewer than 164 would not be sure to cross
    // the limit.
    for (int i = 0; i < 170; ++i) {
        BSONObjBuilder doc;
        doc.append("_id", i);
        doc.append("s", filler);
        input.push_back(Document(doc.obj()));
    }
    PipelineHandle pipeline = parse("{aggregate: 'c', pipeline: [{$match: {}}]}");
    pipeline->prependStage(new DocumentListSource(context, input));
    pipeline->stitch();
    BSONObjBuilder result;
    EXPECT_EQ(16389, errorCodeOf([&] { pipeline->run(result); }));
    // The documents gathered before the failure must not reach the caller's builder, which stays
    // usable after the throw.
    EXPECT_FALSE(result.obj().hasFieldNamed("result"));
}

TEST_F(PipelineTest, ExplainAndCommandForms) {
    PipelineHandle pipeline = parse("{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$limit: NumberLong(4)}], allowDiskUse: true}");
    const std::vector<Value> explained = pipeline->explainStages();
    ASSERT_EQ(2u, explained.size());
    EXPECT_EQ(fromjson("{$limit: NumberLong(4)}").jsonString(), explained[1].getDocument().toBson().jsonString());
    // The collection is 'coll' although the command said 'c': serialize takes the name from the
    // context's namespace. The allowDiskUse option is carried along.
    EXPECT_EQ(fromjson("{aggregate: 'coll', pipeline: [{$match: {a: 1}}, {$limit: NumberLong(4)}], allowDiskUse: true}")
                  .jsonString(),
              pipeline->serialize().toBson().jsonString());
}

TEST_F(PipelineTest, DependenciesOfTheInput) {
    // With no stage to narrow the fields, the caller receives the documents as they are, so all of
    // them are needed.
    EXPECT_TRUE(parse("{aggregate: 'c'}")->collectDependencies(BSONObj()).needsWholeDocument);
    // $match reads the whole document; $out needs every field and ends the walk.
    const DependencyTracker outDeps =
        parse("{aggregate: 'c', pipeline: [{$limit: 1}, {$out: 'x'}]}")->collectDependencies(BSONObj());
    EXPECT_TRUE(outDeps.needsWholeDocument);
    // The query passed in is empty, so there is no text score to ask for.
    EXPECT_FALSE(outDeps.needsTextScore);
    // A text query whose score nobody rules out is needed.
    EXPECT_TRUE(parse("{aggregate: 'c', pipeline: [{$limit: 1}]}")
                    ->collectDependencies(fromjson("{$text: {$search: 'x'}}"))
                    .needsTextScore);
}

TEST_F(PipelineTest, LeadingMatchQuery) {
    EXPECT_EQ(fromjson("{a: 1}").jsonString(),
              parse("{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$limit: 1}]}")->leadingMatchQuery().jsonString());
    // Only a $match in first place counts. This one cannot be moved there, since filtering before
    // the limit would select other documents. No leading match and no stages at all give the same
    // empty answer.
    EXPECT_TRUE(parse("{aggregate: 'c', pipeline: [{$limit: 1}, {$match: {a: 1}}]}")->leadingMatchQuery().isEmpty());
    EXPECT_TRUE(parse("{aggregate: 'c'}")->leadingMatchQuery().isEmpty());
}

TEST_F(PipelineTest, SplitGivesTheShardsWhatComesBeforeTheFirstSplittableStage) {
    PipelineHandle merger = parse("{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$limit: NumberLong(3)}, {$out: 'x'}]}");
    // splitForShards takes the shard stages out of the pipeline it is called on and returns them
    // as a new one; what stays behind is the merger. The limit stands on both sides: two shards
    // may send 3 documents each, and the merger cuts those 6 down to 3.
    PipelineHandle shards = merger->splitForShards();
    EXPECT_EQ(stagesJson("{pipeline: [{$match: {a: 1}}, {$limit: NumberLong(3)}]}"), stagesOf(*shards));
    EXPECT_EQ(stagesJson("{pipeline: [{$limit: NumberLong(3)}, {$out: 'x'}]}"), stagesOf(*merger));

    // The shards stop before the group and send only what the merger reads;
    // the unwinds behind the shard part go to the merger.
    PipelineHandle grouped = parse(
        "{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$unwind: '$u'}, {$group: {_id: '$k', s: {$sum: '$v'}}}]}");
    // The group also stands on both sides: each shard groups its own documents, and the merger
    // combines the partial groups per key. The $unwind stays with the shards here because the
    // shard's group needs its output.
    PipelineHandle groupShards = grouped->splitForShards();
    ASSERT_EQ(3u, groupShards->sources.size());
    EXPECT_STREQ("$group", groupShards->sources[2]->getSourceName());
    ASSERT_EQ(1u, grouped->sources.size());
    EXPECT_STREQ("$group", grouped->sources[0]->getSourceName());

    PipelineHandle unwound = parse("{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$unwind: '$u'}]}");
    // With nothing behind it on the shards, the trailing $unwind moves to the merger. A document
    // whose u has 4 elements then travels once, not as 4 documents.
    PipelineHandle unwoundShards = unwound->splitForShards();
    EXPECT_EQ(stagesJson("{pipeline: [{$match: {a: 1}}]}"), stagesOf(*unwoundShards));
    EXPECT_EQ(stagesJson("{pipeline: [{$unwind: '$u'}]}"), stagesOf(*unwound));

    PipelineHandle unsplittable = parse("{aggregate: 'c', pipeline: [{$match: {a: 1}}]}");
    // Without a stage to split at, everything goes to the shards and the merger keeps no stages.
    // The call changes unsplittable, so the check for emptiness has to follow it.
    EXPECT_EQ(stagesJson("{pipeline: [{$match: {a: 1}}]}"), stagesOf(*unsplittable->splitForShards()));
    EXPECT_TRUE(unsplittable->sources.empty());
}

}  // namespace pipeline_test
}  // namespace telvo
