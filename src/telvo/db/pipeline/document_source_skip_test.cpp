#include "telvo/db/pipeline/document_source_skip.h"

#include <limits>

#include "telvo/db/pipeline/document_source_limit.h"
#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_skip_test {

constexpr long long kMaxCount = std::numeric_limits<long long>::max();

class DocumentSourceSkipTest : public DocumentSourceTestBase {
protected:
    boost::intrusive_ptr<DocumentSourceSkip> skip(long long count) {
        boost::intrusive_ptr<DocumentSourceSkip> stage = DocumentSourceSkip::create(context);
        stage->setSkipCount(count);
        return stage;
    }
};

TEST_F(DocumentSourceSkipTest, StageDocuments) {
    const struct {
        const char* spec;
        int errorCode;
        long long count;
    } cases[] = {
        {"{$skip: 0}", 0, 0},
        {"{$skip: 3}", 0, 3},
        {"{$skip: 2.9}", 0, 2},
        {"{$skip: -0.5}", 0, 0},
        {"{$skip: NumberLong(9000000000)}", 0, 9000000000LL},
        {"{$skip: -1}", 15956, 0},
        {"{$skip: NaN}", 15956, 0},
        {"{$skip: 1e19}", 15956, 0},
        {"{$skip: '5'}", 15972, 0},
        {"{$skip: true}", 15972, 0},
        {"{$skip: null}", 15972, 0},
        {"{$skip: {}}", 15972, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        DocumentSourceHandle stage;
        EXPECT_EQ(c.errorCode, errorCodeOf([&] { stage = DocumentSourceSkip::createFromBson(spec(c.spec), context); }));
        if (c.errorCode == 0) {
            auto* created = dynamic_cast<DocumentSourceSkip*>(stage.get());
            ASSERT_TRUE(created);
            EXPECT_EQ(c.count, created->skipCount());
            EXPECT_STREQ("$skip", created->getSourceName());
        }
    }
}

TEST_F(DocumentSourceSkipTest, DropsTheFirstDocumentsOnceThenPassesThrough) {
    const struct {
        long long count;
        std::vector<const char*> output;
    } cases[] = {
        {0, {"{a: 1}", "{a: 2}", "{a: 3}"}},
        {2, {"{a: 3}"}},
        {3, {}},
        {10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        DocumentListSource source(context, docs({"{a: 1}", "{a: 2}", "{a: 3}"}));
        boost::intrusive_ptr<DocumentSourceSkip> stage = skip(c.count);
        stage->setSource(&source);
        std::vector<BSONObj> out = drain(*stage);
        ASSERT_EQ(c.output.size(), out.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(fromjson(c.output[i]).toString(), out[i].toString());
        // The end stays the end, and nothing is dropped again.
        EXPECT_FALSE(stage->getNext());
        EXPECT_EQ(3, source.requested);
    }
}

TEST_F(DocumentSourceSkipTest, AdjacentSkipsAddUpAndSaturate) {
    const long long cases[][3] = {
        {5, 3, 8},
        {0, 0, 0},
        {kMaxCount - 1, 1, kMaxCount},
        {kMaxCount - 1, 2, kMaxCount},
        {kMaxCount, kMaxCount, kMaxCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c[0]) + " + " + std::to_string(c[1]));
        boost::intrusive_ptr<DocumentSourceSkip> first = skip(c[0]);
        EXPECT_TRUE(first->coalesce(skip(c[1])));
        EXPECT_EQ(c[2], first->skipCount());
    }
    // A skip of 5 followed by 3 and 2 runs as one skip of 10.
    boost::intrusive_ptr<DocumentSourceSkip> first = skip(5);
    EXPECT_TRUE(first->coalesce(skip(3)));
    EXPECT_TRUE(first->coalesce(skip(2)));
    EXPECT_EQ(fromjson("{$skip: NumberLong(10)}").jsonString(), first->serialize().getDocument().toBson().jsonString());
    EXPECT_FALSE(first->coalesce(DocumentSourceLimit::create(context, 1)));
}

TEST_F(DocumentSourceSkipTest, ALimitMovedInFrontIsRaisedByTheCountAndSaturates) {
    const long long cases[][3] = {
        {10, 5, 15},
        {1, 0, 1},
        {kMaxCount - 5, 5, kMaxCount},
        {kMaxCount, 1, kMaxCount},
        {1, kMaxCount, kMaxCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c[0]) + " + " + std::to_string(c[1]));
        EXPECT_EQ(c[2], skip(c[1])->limitBeforeSkip(c[0]));
    }
    EXPECT_EQ(std::numeric_limits<long long>::min(), saturatingAdd(std::numeric_limits<long long>::min(), -1));
}

TEST_F(DocumentSourceSkipTest, SerializesDependenciesAndSplits) {
    DocumentSourceHandle stage = DocumentSourceSkip::createFromBson(spec("{$skip: 7}"), context);
    for (bool explain : {false, true}) {
        BSONObj form = stage->serialize(explain).getDocument().toBson();
        EXPECT_EQ(NumberLong, form.firstElement().type());
        EXPECT_EQ(fromjson("{$skip: NumberLong(7)}").jsonString(), form.jsonString());
    }
    DependencyTracker deps;
    EXPECT_EQ(DEPS_PARTIAL, stage->getDependencies(&deps));
    EXPECT_TRUE(deps.fields.empty());
    auto* splittable = dynamic_cast<DocumentSourceSkip*>(stage.get());
    EXPECT_FALSE(splittable->getShardPart());
    EXPECT_EQ(stage.get(), splittable->getMergePart().get());
}

}  // namespace document_source_skip_test
}  // namespace telvo
