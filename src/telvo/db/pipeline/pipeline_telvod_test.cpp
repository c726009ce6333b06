// The data server's input stage: what a leading $match and $limit become,
// the projection the input applies, and a missing collection.
#include "telvo/db/pipeline/pipeline_telvod.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/pipeline/document_source_cursor.h"
#include "telvo/db/pipeline/document_source_match.h"
#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace pipeline_telvod_test {

// Runs PipelineD::prepareCursorSource against a real collection and checks the stage list it
// leaves, the explain form of the input stage and the documents that come out. A test inserts
// documents, adds an index where the plan should depend on one, and then calls prepared, which
// parses and prepares in one go. Data and indexes must be there before that call, because the
// runner is chosen in it. cursorExplain reads the front stage, so it has meaning only when a
// cursor stage was put there. output links and drains the pipeline, so it comes after the checks
// on the stages.
class PipelineDTest : public unittest::StageCollectionTest {
protected:
    void SetUp() override {
        StageCollectionTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    }
    // a cycles through 0, 1, 2 while b falls as _id rises, so an ascending sort on b reverses the
    // insertion order. With count 12, {a: 1} selects _id 1, 4, 7 and 10, whose b is -1, -4, -7 and
    // -10.
    void insertNumbered(int count) {
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder doc;
            doc.append("_id", i);
            doc.append("a", i % 3);
            doc.append("b", -i);
            insert(doc.obj());
        }
    }
    // The collection that is read comes from ns through the context, not from the command's
    // aggregate field, so a test of another collection has to pass ns as well.
    PipelineHandle prepared(const char* command, const char* ns = kNs) {
        context = new ExpressionContext(interrupts, NamespaceString(ns));
        std::string errmsg;
        PipelineHandle pipeline = Pipeline::parseCommand(errmsg, fromjson(command), context);
        EXPECT_TRUE(pipeline) << errmsg;
        PipelineD::prepareCursorSource(pipeline, context);
        return pipeline;
    }
    static std::vector<BSONObj> output(const PipelineHandle& pipeline) {
        pipeline->stitch();
        return DocumentSourceTestBase::drain(*pipeline->lastStage());
    }
    // getObjectField points into the buffer of the temporary document, which is gone after the
    // return; getOwned makes the copy that outlives it.
    static BSONObj cursorExplain(const PipelineHandle& pipeline) {
        return pipeline->sources.front()->serialize(true).getDocument().toBson().getObjectField("$cursor").getOwned();
    }

    // Declared before context, so it is destroyed after the fixture's handle to the context built
    // on it.
    CountingInterruptStatus interrupts;
    ExpressionContextHandle context;
};

TEST_F(PipelineDTest, ALeadingMatchBecomesTheQueryAndALimitIsAbsorbed) {
    insertNumbered(9);
    PipelineHandle pipeline = prepared("{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$limit: 2}]}");
    ASSERT_EQ(1u, pipeline->sources.size());
    auto* input = dynamic_cast<DocumentSourceCursor*>(pipeline->sources.front().get());
    ASSERT_TRUE(input);
    EXPECT_EQ(2, input->getLimit());
    EXPECT_EQ(fromjson("{a: 1}").jsonString(), cursorExplain(pipeline).getObjectField("query").jsonString());
    const std::vector<BSONObj> out = output(pipeline);
    // Of _id 0 to 8, the query selects 1, 4 and 7; the absorbed limit of 2 cuts off 7.
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(fromjson("{_id: 1, a: 1, b: -1}").jsonString(), out[0].jsonString());
    EXPECT_EQ(fromjson("{_id: 4, a: 1, b: -4}").jsonString(), out[1].jsonString());
}

TEST_F(PipelineDTest, ASortTheIndexDeliversIsHandedToTheRunner) {
    insertNumbered(12);
    // This index gives the planner the order of b without a blocking sort. The $sort is then
    // removed, the limit it had absorbed goes back to the front of the stages, and the cursor
    // absorbs that limit in turn.
    addIndex(fromjson("{b: 1}"));
    PipelineHandle pipeline =
        prepared("{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$sort: {b: 1}}, {$limit: 3}]}");
    ASSERT_EQ(1u, pipeline->sources.size());
    auto* input = dynamic_cast<DocumentSourceCursor*>(pipeline->sources.front().get());
    ASSERT_TRUE(input);
    EXPECT_EQ(3, input->getLimit());
    const BSONObj explained = cursorExplain(pipeline);
    EXPECT_EQ(fromjson("{a: 1}").jsonString(), explained.getObjectField("query").jsonString());
    EXPECT_EQ(fromjson("{b: 1}").jsonString(), explained.getObjectField("sort").jsonString());
    const std::vector<BSONObj> out = output(pipeline);
    ASSERT_EQ(3u, out.size());
    // Ascending b gives -10, -7, -4, -1, and the limit of 3 drops the last, which is _id 1.
    EXPECT_EQ(10, out[0].getField("_id").numberInt());
    EXPECT_EQ(7, out[1].getField("_id").numberInt());
    EXPECT_EQ(4, out[2].getField("_id").numberInt());
}

TEST_F(PipelineDTest, ASortNeedingABlockingSortStaysAStage) {
    insertNumbered(12);
    PipelineHandle pipeline =
        prepared("{aggregate: 'c', pipeline: [{$match: {a: 1}}, {$sort: {b: 1}}, {$limit: 3}]}");
    // Without an index on b the sorted runner is refused, and a second, unsorted one is made. The
    // two stages are the cursor and the $sort; the limit has no stage of its own because the $sort
    // holds it.
    ASSERT_EQ(2u, pipeline->sources.size());
    EXPECT_STREQ("$sort", pipeline->sources[1]->getSourceName());
    EXPECT_FALSE(cursorExplain(pipeline).hasFieldNamed("sort"));
    const std::vector<BSONObj> out = output(pipeline);
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(10, out[0].getField("_id").numberInt());
}

TEST_F(PipelineDTest, AStageThatBringsItsInputGetsNoCursor) {
    insertNumbered(2);
    PipelineHandle pipeline =
        prepared("{aggregate: 'c', pipeline: [{$geoNear: {near: [0, 0], distanceField: 'd'}}, {$limit: 1}]}");
    // $geoNear is a valid initial source, so the preparation returns before it looks at the
    // collection.
    ASSERT_FALSE(pipeline->sources.empty());
    EXPECT_STREQ("$geoNear", pipeline->sources.front()->getSourceName());
}

TEST_F(PipelineDTest, ATextQueryWhoseScoreIsReadProjectsTheScore) {
    insert(fromjson("{_id: 1, t: 'apple pie'}"));
    insert(fromjson("{_id: 2, t: 'cherry'}"));
    addIndex(fromjson("{t: 'text'}"));
    PipelineHandle pipeline = prepared(
        "{aggregate: 'c', pipeline: [{$match: {$text: {$search: 'apple'}}}, "
        "{$project: {_id: 1, score: {$meta: 'textScore'}}}]}");
    // The score travels under $textScore beside the _id that $project reads; t is missing because
    // only the query uses it.
    EXPECT_EQ(fromjson("{$textScore: {$meta: 'textScore'}, _id: 1}").jsonString(),
              cursorExplain(pipeline).getObjectField("fields").jsonString());
    const std::vector<BSONObj> out = output(pipeline);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1, out[0].getField("_id").numberInt());
    EXPECT_GT(out[0].getField("score").numberDouble(), 0.0);
}

TEST_F(PipelineDTest, AnEmptyMatchStaysAStage) {
    insertNumbered(3);
    PipelineHandle pipeline = prepared("{aggregate: 'c', pipeline: [{$match: {}}]}");
    // leadingMatchQuery answers an empty query both for {$match: {}} and for no leading $match, so
    // the preparation removes the front stage only when the query is not empty.
    ASSERT_EQ(2u, pipeline->sources.size());
    EXPECT_TRUE(dynamic_cast<DocumentSourceMatch*>(pipeline->sources[1].get()));
    EXPECT_TRUE(cursorExplain(pipeline).getObjectField("query").isEmpty());
    EXPECT_EQ(3u, output(pipeline).size());
}

TEST_F(PipelineDTest, AMissingCollectionYieldsNothing) {
    PipelineHandle pipeline = prepared("{aggregate: 'none', pipeline: [{$limit: 3}]}", "test.none");
    // The empty array input does not absorb the $limit, which therefore stays behind it.
    ASSERT_EQ(2u, pipeline->sources.size());
    EXPECT_TRUE(pipeline->sources.front()->isValidInitialSource());
    EXPECT_STREQ("$limit", pipeline->sources.back()->getSourceName());
    EXPECT_TRUE(output(pipeline).empty());
}

}  // namespace pipeline_telvod_test
}  // namespace telvo
