#include "telvo/db/runner/idhack_runner.h"

#include <gtest/gtest.h>

#include <memory>

#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/explain_plan.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

class IDHackRunnerTest : public unittest::StageCollectionTest {
protected:
    void SetUp() override {
        StageCollectionTest::SetUp();
        _loc = insert(fromjson("{_id: 1, a: 1, secret: 'x'}"));
    }

    std::unique_ptr<IDHackRunner> runnerFor(const char* filter, const char* projection = "{}") {
        std::unique_ptr<CanonicalQuery> cq;
        const Status status =
            CanonicalQuery::canonicalize(kNs, fromjson(filter), BSONObj(), fromjson(projection), &cq);
        EXPECT_TRUE(status.isOK()) << status.toString();
        return std::make_unique<IDHackRunner>(collection(), cq.release());
    }

    static std::unique_ptr<TypeExplain> explainOf(const Runner& runner) {
        TypeExplain* explain = nullptr;
        EXPECT_TRUE(runner.getInfo(&explain, nullptr).isOK());
        return std::unique_ptr<TypeExplain>(explain);
    }

    DiskLoc _loc;
};

TEST_F(IDHackRunnerTest, OneLookupAnswersTheQueryAndCountsWhatItRead) {
    struct Case {
        const char* label;
        const char* filter;
        bool wantObj;
        Runner::RunnerState state;
        long long nscanned;
        long long nscannedObjects;
    };
    const std::vector<Case> cases = {
        {"present, document asked for", "{_id: 1}", true, Runner::RUNNER_ADVANCED, 1, 1},
        {"present, location only", "{_id: 1}", false, Runner::RUNNER_ADVANCED, 1, 0},
        {"absent", "{_id: 2}", true, Runner::RUNNER_EOF, 0, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<IDHackRunner> runner = runnerFor(c.filter);
        BSONObj obj;
        DiskLoc loc;
        EXPECT_EQ(runner->getNext(c.wantObj ? &obj : nullptr, &loc), c.state) << c.label;
        if (c.state == Runner::RUNNER_ADVANCED) {
            EXPECT_EQ(loc, _loc) << c.label;
            EXPECT_EQ(obj.isEmpty(), !c.wantObj) << c.label;
        }
        // The runner ends after its one lookup.
        EXPECT_TRUE(runner->isEOF()) << c.label;
        EXPECT_EQ(runner->getNext(&obj, &loc), Runner::RUNNER_EOF) << c.label;
        const std::unique_ptr<TypeExplain> explain = explainOf(*runner);
        EXPECT_TRUE(explain->getIDHack()) << c.label;
        EXPECT_EQ(explain->getN(), c.nscanned) << c.label;
        EXPECT_EQ(explain->getNScanned(), c.nscanned) << c.label;
        EXPECT_EQ(explain->getNScannedObjects(), c.nscannedObjects) << c.label;
    }
}

TEST_F(IDHackRunnerTest, TheDocumentIsProjected) {
    std::unique_ptr<IDHackRunner> runner = runnerFor("{_id: 1}", "{secret: 0}");
    BSONObj obj;
    ASSERT_EQ(runner->getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
    EXPECT_EQ(obj.toString(), fromjson("{_id: 1, a: 1}").toString());
}

TEST_F(IDHackRunnerTest, AProjectionThatFailsOnTheDocumentFailsTheQuery) {
    // Valid for the planner, but with no distance to give the projection
    // fails; the document must not come back with the excluded field.
    std::unique_ptr<IDHackRunner> runner = runnerFor("{_id: 1}", "{secret: 0, d: {$meta: 'geoNearDistance'}}");
    BSONObj obj;
    const auto thrown = unittest::thrownException([&] { runner->getNext(&obj, nullptr); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, ErrorCode::InternalError);
    EXPECT_NE(thrown->message.find("near loc dist requested but no data available"), std::string::npos)
        << thrown->message;
    EXPECT_FALSE(obj.hasFieldNamed("secret")) << obj.toString();
}

TEST_F(IDHackRunnerTest, AKeyAloneLooksUpWithoutProjecting) {
    IDHackRunner runner(collection(), DOC("ignored" << 1));
    BSONObj obj;
    ASSERT_EQ(runner.getNext(&obj, nullptr), Runner::RUNNER_ADVANCED);
    EXPECT_TRUE(obj.hasFieldNamed("secret"));
    PlanInfo* info = nullptr;
    ASSERT_TRUE(runner.getInfo(nullptr, &info).isOK());
    EXPECT_EQ(std::unique_ptr<PlanInfo>(info)->planSummary, "IDHACK");
}

TEST_F(IDHackRunnerTest, ACollectionWithoutAnIdIndexGivesNothing) {
    const BSONObj options = DOC("autoIndexId" << false);
    Collection* noId = db()->createCollection("test.noid", false, &options);
    ASSERT_NE(noId, nullptr);
    ASSERT_EQ(noId->getIndexCatalog()->findIdIndex(), nullptr);
    ASSERT_TRUE(noId->insertDocument(DOC("_id" << 1), true).isOK());
    IDHackRunner runner(noId, DOC("" << 1));
    EXPECT_EQ(runner.getNext(nullptr, nullptr), Runner::RUNNER_EOF);
    EXPECT_EQ(explainOf(runner)->getNScanned(), 0);
}

TEST_F(IDHackRunnerTest, AKilledRunnerIsDeadAndForgetsItsCollection) {
    std::unique_ptr<IDHackRunner> runner = runnerFor("{_id: 1}");
    runner->kill();
    EXPECT_EQ(runner->getNext(nullptr, nullptr), Runner::RUNNER_DEAD);
    EXPECT_TRUE(runner->isEOF());
    EXPECT_EQ(runner->collection(), nullptr);
    EXPECT_EQ(runner->ns(), kNs);
}

TEST(IDHackRunnerQualifiesTest, OnlyAPlainIdEqualityQualifies) {
    struct Case {
        const char* query;
        int options;
        bool qualifies;
    };
    const std::vector<Case> cases = {
        {"{_id: 1}", 0, true},
        {"{_id: 1, a: 1}", 0, false},
        {"{_id: {$gt: 1}}", 0, false},
        {"{$query: {_id: 1}, $explain: true}", 0, false},
        {"{_id: 1}", IDHackRunner::kQueryOptionCursorTailable, false},
    };
    for (const Case& c : cases) {
        QueryMessage qm;
        qm.ns = "test.c";
        qm.queryOptions = c.options;
        qm.query = fromjson(c.query);
        std::unique_ptr<CanonicalQuery> cq;
        ASSERT_TRUE(CanonicalQuery::canonicalize(qm, &cq).isOK()) << c.query;
        EXPECT_EQ(IDHackRunner::qualifies(*cq), c.qualifies) << c.query << " options " << c.options;
    }
}

}  // namespace
}  // namespace telvo
