/*
 * Runs TextStage against a real collection and text index, comparing its results with scores
 * computed by the index's own spec. The fixture builds the index before any document goes in,
 * stage() makes a stage over the shared working set, and scores() works it to its end and frees
 * what it returns. The tests cover summed weights, negations and phrases, searches without terms,
 * filtering with its counters, invalidation between two works, and a dropped index.
 */
#include "telvo/db/exec/text.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/fts/fts_test_support.h"
#include "telvo/db/index/fts_access_method.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/runner/explain_plan.h"

namespace telvo {
namespace {

// A collection with a text index on title (weight 10) and body.
class TextStageTest : public unittest::StageCollectionTest {
protected:
    static void SetUpTestSuite() {
        fts::fts_test::runTextSearchInitializers();
    }

    void SetUp() override {
        // The base class takes the lock and the context that addIndex needs, so it goes first.
        StageCollectionTest::SetUp();
        // Stored normalized, the index is found by its type.
        addIndex(fromjson("{title: 'text', body: 'text'}"), fromjson("{name: 't', weights: {title: 10}}"));
        std::vector<const IndexDescriptor*> textIndexes;
        collection()->getIndexCatalog()->findIndexByType("text", textIndexes);
        ASSERT_EQ(1u, textIndexes.size());
        _index = textIndexes[0];
    }

    const fts::FTSSpec& spec() {
        // The spec comes from the index's access method, so stages and expected scores use the
        // same weights as the stored keys.
        return static_cast<const FTSAccessMethod*>(collection()->getIndexCatalog()->getIndex(_index))->getSpec();
    }

    std::unique_ptr<TextStage> stage(const std::string& search, const MatchExpression* filter = nullptr) {
        TextStageParams params(spec());
        params.ns = kNs;
        params.index = _index;
        EXPECT_TRUE(params.query.parse(search, "english").isOK());
        // The stage keeps pointers to _ws and filter, so a caller that passes a filter must keep
        // it alive as long as the stage.
        return std::make_unique<TextStage>(params, &_ws, filter);
    }

    // _id to score of every result.
    std::map<int, double> scores(TextStage* text) {
        std::map<int, double> out;
        // The bound turns a stage that never ends into a test failure instead of a hang.
        for (int i = 0; i < 1000; ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = text->work(&id);
            if (state == PlanStage::IS_EOF)
                return out;
            // NEED_TIME fails here too, since this stage scores and hands out its first result
            // within one work.
            EXPECT_EQ(PlanStage::ADVANCED, state);
            if (state != PlanStage::ADVANCED)
                return out;
            WorkingSetMember* member = _ws.get(id);
            EXPECT_TRUE(member->hasComputed(COMPUTED_TEXT_SCORE));
            out[member->obj.getField("_id").numberInt()] =
                static_cast<const TextScoreComputedData*>(member->getComputed(COMPUTED_TEXT_SCORE))->getScore();
            _ws.free(id);
        }
        ADD_FAILURE() << "no end";
        return out;
    }

    // The score the index stores for term in doc.
    double termScore(const BSONObj& doc, const std::string& term) {
        // The term must be given in the stemmed form the index holds, so coffee is looked up as
        // coffe.
        fts::TermScoreMap terms;
        spec().scoreDocument(doc, &terms);
        return terms[term];
    }

    WorkingSet _ws;
    const IndexDescriptor* _index = nullptr;
};

// Coffee stands in title and body of document 1 but only in the body of document 2; tea is in 2
// and 3. Only document 3 has category, a field outside the index.
const BSONObj kCoffee = fromjson("{_id: 1, title: 'coffee', body: 'black coffee'}");
const BSONObj kCoffeeTea = fromjson("{_id: 2, title: 'tea', body: 'coffee or tea'}");
const BSONObj kTea = fromjson("{_id: 3, title: 'green tea', category: 'x'}");

TEST_F(TextStageTest, ScoresAreSumsOfTheStoredWeightsAndARepeatedTermCountsTwice) {
    insert({kCoffee, kCoffeeTea, kTea});
    const double coffee1 = termScore(kCoffee, "coffe"), coffee2 = termScore(kCoffeeTea, "coffe");
    const double tea2 = termScore(kCoffeeTea, "tea"), tea3 = termScore(kTea, "tea");
    ASSERT_GT(coffee1, 10);  // the title's weight counts

    EXPECT_EQ((std::map<int, double>{{1, coffee1}, {2, coffee2}}), scores(stage("coffee").get()));
    EXPECT_EQ((std::map<int, double>{{1, coffee1}, {2, coffee2 + tea2}, {3, tea3}}),
              scores(stage("coffee tea").get()));
    // Both words stem to coffe, so that term is scanned twice and each key's weight is added
    // twice.
    EXPECT_EQ((std::map<int, double>{{1, 2 * coffee1}, {2, 2 * coffee2}}), scores(stage("coffee Coffees").get()));
}

TEST_F(TextStageTest, NegationsAndPhrasesDropCandidates) {
    insert({kCoffee, kCoffeeTea, kTea});
    // Document 2 holds every word of "tea or coffee" but in another order, so that phrase finds
    // nothing. "Green Tea" matches the lower-case title of document 3. The last two rows leave no
    // term to scan: one is only negated, the other is a stop word.
    const struct {
        const char* search;
        std::vector<int> ids;
    } rows[] = {
        {"coffee -tea", {1}},
        {"coffee -\"or tea\"", {1}},
        {"\"black coffee\"", {1}},
        {"tea \"coffee or\"", {2}},
        {"tea \"Green Tea\"", {3}},
        {"\"tea or coffee\"", {}},
        {"-coffee", {}},
        {"the", {}},
    };
    for (const auto& row : rows) {
        std::vector<int> ids;
        // Results come in no set order; the map sorts them by _id, so the lists can be compared
        // directly.
        for (const auto& [id, score] : scores(stage(row.search).get()))
            ids.push_back(id);
        EXPECT_EQ(row.ids, ids) << row.search;
    }
}

TEST_F(TextStageTest, AnEmptyTermListEndsAtTheFirstWork) {
    insert(kCoffee);
    std::unique_ptr<TextStage> text = stage("-coffee the");
    WorkingSetID id = WorkingSet::INVALID_ID;
    EXPECT_EQ(PlanStage::IS_EOF, text->work(&id));
    EXPECT_TRUE(text->isEOF());
    EXPECT_EQ(PlanStage::IS_EOF, text->work(&id));
    // A work that finds the stage already at its end is counted as well.
    EXPECT_EQ(2u, text->getStats()->common.works);
}

TEST_F(TextStageTest, AFilterRejectsADocumentOnItsFirstKey) {
    insert({kCoffee, kCoffeeTea, kTea});
    const BSONObj query = fromjson("{category: 'x'}");
    StatusWithMatchExpression filter = MatchExpressionParser::parse(query);
    ASSERT_TRUE(filter.isOK());
    std::unique_ptr<TextStage> text = stage("coffee tea", filter.getValue().get());
    // Document 2 is met under both terms, but its first key rejects it, so the second neither adds
    // a score nor reads the record again.
    EXPECT_EQ((std::map<int, double>{{3, termScore(kTea, "tea")}}), scores(text.get()));
    std::unique_ptr<PlanStageStats> stats = text->getStats();
    const auto* specific = static_cast<const TextStats*>(stats->specific.get());
    // One key per document and term: coffee in 1 and 2, tea in 2 and 3.
    EXPECT_EQ(4u, specific->keysExamined);
    // The filter reads documents 1 and 2 for a field outside the key and
    // rejects them; the document it accepts is not counted.
    EXPECT_EQ(2u, specific->fetches);

    BSONObjBuilder explained;
    statsToBSON(*stats, &explained);
    const BSONObj document = explained.obj();
    EXPECT_EQ("TEXT", document.getField("type").str());
    EXPECT_EQ(4, document.getField("keysExamined").numberInt());
    EXPECT_EQ(2, document.getField("fetches").numberInt());
}

TEST_F(TextStageTest, AnInvalidatedPreparedResultComesOutOwnedWithItsScore) {
    const std::vector<DiskLoc> locs = insert({kCoffee, kCoffeeTea});
    std::unique_ptr<TextStage> text = stage("coffee");
    WorkingSetID first = WorkingSet::INVALID_ID;
    ASSERT_EQ(PlanStage::ADVANCED, text->work(&first));
    const DiskLoc returned = _ws.get(first)->loc;
    // Which document comes first is not fixed, so the pending one is worked out from the one
    // returned.
    const DiskLoc pending = returned == locs[0] ? locs[1] : locs[0];

    // The returned result is the caller's by now, so this call is counted and changes nothing.
    text->invalidate(returned, INVALIDATION_DELETION);
    text->invalidate(pending, INVALIDATION_DELETION);
    // A second invalidation finds the result already owned.
    text->invalidate(pending, INVALIDATION_DELETION);
    WorkingSetID second = WorkingSet::INVALID_ID;
    ASSERT_EQ(PlanStage::ADVANCED, text->work(&second));
    WorkingSetMember* member = _ws.get(second);
    EXPECT_EQ(WorkingSetMember::OWNED_OBJ, member->state);
    EXPECT_TRUE(member->obj.isOwned());
    EXPECT_TRUE(member->loc.isNull());
    // No record was really deleted, so the original can still be read for comparison.
    EXPECT_EQ(pending.obj().toString(), member->obj.toString());
    EXPECT_TRUE(member->hasComputed(COMPUTED_TEXT_SCORE));
    EXPECT_EQ(3u, text->getStats()->common.invalidates);
}

TEST_F(TextStageTest, FailsWithoutATextIndex) {
    insert(kCoffee);
    std::unique_ptr<TextStage> text = stage("coffee");
    // Dropped after the stage is built: the stage looks the index up in its first work, and finds
    // none.
    ASSERT_TRUE(collection()->getIndexCatalog()->dropIndex(_index).isOK());
    WorkingSetID id = WorkingSet::INVALID_ID;
    EXPECT_EQ(PlanStage::FAILURE, text->work(&id));
    // A failed pass is not an end, as the scoring never completed.
    EXPECT_FALSE(text->isEOF());
}

}  // namespace
}  // namespace telvo
