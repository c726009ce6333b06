#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/stopped_index_builds_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/fail_point_on.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {

extern FailPoint dropIndexesDropFails;
extern FailPoint reIndexBuildFails;

namespace {

class IndexCommandsTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        DBDirectClient client(DirectPrivilege::kInternal);
        for (int i = 0; i < 3; ++i)
            client.insert("test.c", DOC("_id" << i << "a" << i << "b" << -i));
        run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}, {key: {b: 1}, name: 'b_1'}]}");
    }

    static std::string indexNames() {
        Client::ReadContext ctx("test.c");
        Collection* collection = ctx.ctx().db()->getCollection("test.c");
        std::string names;
        IndexCatalog::IndexIterator it = collection->getIndexCatalog()->getIndexIterator(true);
        while (it.more())
            names += it.next()->indexName() + " ";
        return names;
    }
};

TEST_F(IndexCommandsTest, DropIndexesByNamePatternOrEverything) {
    EXPECT_EQ(run("{dropIndexes: 'c', index: 'a_1'}").toString(), "{ nIndexesWas: 3, ok: 1.0 }");
    EXPECT_EQ(run("{deleteIndexes: 'c', index: {b: 1}}").toString(), "{ nIndexesWas: 2, ok: 1.0 }");
    run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}, {key: {b: 1}, name: 'b_1'}]}");
    EXPECT_EQ(run("{dropIndexes: 'c', index: '*'}").toString(),
              "{ nIndexesWas: 3, msg: \"non-_id indexes dropped for collection\", ok: 1.0 }");
    EXPECT_EQ(indexNames(), "_id_ ");
}

TEST_F(IndexCommandsTest, DropIndexesRefusals) {
    struct Case {
        const char* request;
        const char* errmsg;
    };
    const std::vector<Case> cases = {
        {"{dropIndexes: 'c', index: '_id_'}", "cannot drop _id index"},
        {"{dropIndexes: 'c', index: {_id: 1}}", "cannot drop _id index"},
        {"{dropIndexes: 'c', index: 5}", "invalid index name spec"},
        {"{dropIndexes: 'c', index: 'zz'}", "index not found with name [zz]"},
        {"{dropIndexes: 'c', index: {zz: 1}}", "can't find index with key:{ zz: 1 }"},
        {"{dropIndexes: 'nothere', index: '*'}", "ns not found"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.request).getField("errmsg").str(), c.errmsg) << c.request;
    EXPECT_EQ(indexNames(), "_id_ a_1 b_1 ");
}

TEST_F(IndexCommandsTest, DropIndexesIsLoggedAfterSuccessOnly) {
    unittest::ScopedWriteListener<unittest::RecordingWriteListener> replication;
    run("{dropIndexes: 'c', index: 'zz'}");
    EXPECT_TRUE(replication->entries.empty());
    run("{dropIndexes: 'c', index: 'a_1'}");
    ASSERT_EQ(replication->entries.size(), 1u);
    EXPECT_EQ(replication->entries[0].op, "c");
}

TEST_F(IndexCommandsTest, AnUnresolvedDropStopsNoBuild) {
    unittest::RunningIndexBuild build("test.c", "zz");
    EXPECT_EQ(run("{dropIndexes: 'c', index: 'zz_1'}").getField("errmsg").str(), "index not found with name [zz_1]");
    EXPECT_FALSE(build.finish());
}

TEST_F(IndexCommandsTest, AFailedDropKeepsEveryIndexAndRestartsTheBuildsItStopped) {
    for (const char* request : {"{dropIndexes: 'c', index: '*'}", "{dropIndexes: 'c', index: 'a_1'}"}) {
        unittest::RunningIndexBuild build("test.c", "x");
        unittest::LogCapture logs;
        {
            unittest::FailPointOn failing(&dropIndexesDropFails);
            EXPECT_EQ(run(request).getField("ok").numberDouble(), 0) << request;
        }
        EXPECT_EQ(indexNames().substr(0, 13), "_id_ a_1 b_1 ") << request;
        if (std::string(request).find('*') != std::string::npos) {
            EXPECT_TRUE(build.finish());
            EXPECT_EQ(logs.count("restarting 1 index build(s)"), 1);
            EXPECT_TRUE(unittest::indexAppears("test.c", "x_1"));
        }
    }
}

TEST_F(IndexCommandsTest, ReIndexRebuildsEveryIndexWithoutItsVersion) {
    const BSONObj reply = run("{reIndex: 'c'}");
    EXPECT_EQ(reply.getField("nIndexesWas").numberInt(), 3);
    EXPECT_EQ(reply.getField("nIndexes").numberInt(), 3);
    for (BSONObjIterator it(reply.getObjectField("indexes")); it.hasMore();)
        EXPECT_FALSE(it.next().embeddedObject().hasFieldNamed("v"));
    EXPECT_EQ(indexNames(), "_id_ a_1 b_1 ");
    EXPECT_EQ(run("{reIndex: 'nothere'}").getField("errmsg").str(), "ns not found");
}

TEST_F(IndexCommandsTest, AReIndexFailingMidwayKeepsEveryIndexAndRestartsTheBuildsItStopped) {
    unittest::RunningIndexBuild build("test.c", "x");
    unittest::LogCapture logs;
    {
        // The first rebuild is the _id index's.
        reIndexBuildFails.setMode(FailPoint::times, 1);
        EXPECT_EQ(run("{reIndex: 'c'}").getField("ok").numberDouble(), 0);
        reIndexBuildFails.setMode(FailPoint::off);
    }
    // The restarted build of x_1 may already have finished.
    EXPECT_EQ(indexNames().substr(0, 13), "a_1 b_1 _id_ ");
    EXPECT_TRUE(build.finish());
    EXPECT_EQ(logs.count("restarting 1 index build(s)"), 1);
    EXPECT_TRUE(unittest::indexAppears("test.c", "x_1"));
}

}  // namespace
}  // namespace telvo
