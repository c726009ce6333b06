/*
 * Checks the limit stage from its parsing to its split form. A list source that counts requests
 * and disposals shows how the stage treats its input, and the remaining tests work on the stage
 * alone, without reading documents.
 */
#include "telvo/db/pipeline/document_source_limit.h"

#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_limit_test {

class DocumentSourceLimitTest : public DocumentSourceTestBase {};

struct LimitSpecCase {
    const char* spec;
    // 0 means that the specification is accepted; only then is the limit field compared.
    int errorCode;
    long long limit;
};

TEST_F(DocumentSourceLimitTest, Specifications) {
    const LimitSpecCase cases[] = {
        {"{$limit: 3}", 0, 3},
        {"{$limit: NumberLong(9000000000)}", 0, 9000000000LL},
        {"{$limit: 2.9}", 0, 2},
        {"{$limit: 0}", 15958, 0},
        {"{$limit: -1}", 15958, 0},
        {"{$limit: 0.5}", 15958, 0},
        {"{$limit: 'x'}", 15957, 0},
        {"{$limit: null}", 15957, 0},
    };
    for (const LimitSpecCase& c : cases) {
        DocumentSourceHandle stage;
        // The stage is assigned inside the callable, so it stays empty when parsing throws.
        EXPECT_EQ(c.errorCode, errorCodeOf([&] {
                      stage = DocumentSourceLimit::createFromBson(spec(c.spec), context);
                  }))
            << c.spec;
        if (c.errorCode == 0) {
            auto* limit = dynamic_cast<DocumentSourceLimit*>(stage.get());
            ASSERT_TRUE(limit) << c.spec;
            EXPECT_EQ(c.limit, limit->getLimit()) << c.spec;
            EXPECT_STREQ("$limit", limit->getSourceName());
        }
    }
}

TEST_F(DocumentSourceLimitTest, StopsAndDisposesWithoutAskingFurther) {
    // The source is a local that the stage reaches by bare pointer, and it is declared first so
    // that it is destroyed after the stage.
    DocumentListSource source(context, docs({"{a: 1}", "{a: 2}", "{a: 3}", "{a: 4}", "{a: 5}"}));
    auto limit = DocumentSourceLimit::create(context, 2);
    limit->setSource(&source);
    EXPECT_TRUE(limit->getNext());
    EXPECT_TRUE(limit->getNext());
    EXPECT_EQ(0, source.disposeCalls);
    EXPECT_FALSE(limit->getNext());
    // The third call returned nothing without a request, so the count stays at the limit although
    // three more documents were available.
    EXPECT_EQ(2, source.requested);
    EXPECT_EQ(1, source.disposeCalls);
    EXPECT_FALSE(limit->getNext());
    // Disposal is repeated on each call past the end, so a source has to accept being disposed
    // more than once.
    EXPECT_EQ(2, source.disposeCalls);
}

TEST_F(DocumentSourceLimitTest, AdjacentLimitsKeepTheSmaller) {
    // Each row holds the first limit, the second limit and the limit expected after merging, with
    // the smaller one on either side and then equal ones.
    const long long pairs[][3] = {{10, 3, 3}, {3, 10, 3}, {4, 4, 4}};
    for (const auto& pair : pairs) {
        auto first = DocumentSourceLimit::create(context, pair[0]);
        EXPECT_TRUE(first->coalesce(DocumentSourceLimit::create(context, pair[1])));
        EXPECT_EQ(pair[2], first->getLimit());
    }
    // A stage of another type is not absorbed.
    EXPECT_FALSE(DocumentSourceLimit::create(context, 1)->coalesce(
        DocumentSourceHandle(new DocumentListSource(context, {}))));
}

TEST_F(DocumentSourceLimitTest, SerializesDependenciesAndSplits) {
    auto limit = DocumentSourceLimit::create(context, 7);
    for (bool explain : {false, true}) {
        BSONObj form = limit->serialize(explain).getDocument().toBson();
        // The limit was given as a plain 7 but is held as a long long, so it is serialized with
        // that type whether or not explain is set.
        EXPECT_EQ(NumberLong, form.firstElement().type());
        EXPECT_EQ(fromjson("{$limit: NumberLong(7)}").jsonString(), form.jsonString());
    }
    DependencyTracker deps;
    EXPECT_EQ(DEPS_PARTIAL, limit->getDependencies(&deps));
    EXPECT_TRUE(deps.fields.empty());
    EXPECT_EQ(limit.get(), limit->getShardPart().get());
    EXPECT_EQ(limit.get(), limit->getMergePart().get());
}

}  // namespace document_source_limit_test
}  // namespace telvo
