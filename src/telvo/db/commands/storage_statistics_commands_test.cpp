#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/commands/command_test_fixture.h"

namespace telvo {
namespace {

using unittest::CommandTest;

// {_id: i, s: <78 bytes>}: a document of exactly 100 bytes.
BSONObj hundredByteDocument(int i) {
    BSONObj doc = BSONObjBuilder().append("_id", i).append("s", std::string(78, 'x')).obj();
    EXPECT_EQ(100, doc.objsize());
    return doc;
}

class StorageStatisticsTest : public CommandTest {
protected:
    // 3000 documents of 100 bytes in records of their exact size: a data
    // size of 300000 bytes.
    void makeThreeThousandDocuments() {
        std::vector<BSONObj> docs;
        for (int i = 0; i < 3000; ++i)
            docs.push_back(hundredByteDocument(i));
        appendDocuments("test.c", docs);
    }
};

TEST_F(StorageStatisticsTest, CollStatsScalesSizesButNotTheAverage) {
    makeThreeThousandDocuments();
    const BSONObj reply = run("{collStats: 'c', scale: 1024}");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_EQ("test.c", reply.getField("ns").str());
    EXPECT_EQ(3000, reply.getField("count").numberInt());
    EXPECT_EQ(292, reply.getField("size").numberInt()) << reply;
    EXPECT_EQ(NumberInt, reply.getField("avgObjSize").type());
    EXPECT_EQ(100, reply.getField("avgObjSize").numberInt()) << reply;
    EXPECT_EQ(1, reply.getField("numExtents").numberInt());
    EXPECT_EQ(0, reply.getField("nindexes").numberInt());
    EXPECT_TRUE(reply.getField("indexSizes").Obj().isEmpty());
    EXPECT_FALSE(reply.hasFieldNamed("extents"));
    EXPECT_FALSE(reply.hasFieldNamed("capped"));

    const BSONObj verbose = run("{collstats: 'c', verbose: true}");
    ASSERT_EQ(1u, verbose.getField("extents").Array().size()) << verbose;
    const BSONObj extent = verbose.getField("extents").Array()[0].Obj();
    EXPECT_TRUE(extent.hasFieldNamed("len"));
    EXPECT_EQ(0, extent.getField("loc: ").Obj().getField("file").numberInt()) << extent;
}

TEST_F(StorageStatisticsTest, CollStatsRefusesBadScalesAndMissingCollections) {
    makeThreeThousandDocuments();
    const struct {
        const char* request;
        const char* errmsg;  // null: succeeds, with the size expected
        int size;
    } cases[] = {
        {"{collStats: 'c', scale: 0}", "scale has to be >= 1", 0},
        {"{collStats: 'c', scale: -5}", "scale has to be >= 1", 0},
        {"{collStats: 'c', scale: 'x'}", "scale has to be a number >= 1", 0},
        {"{collStats: 'c', scale: false}", nullptr, 300000},
        {"{collStats: 'c', scale: null}", nullptr, 300000},
        {"{collStats: 'c', scale: 2.9}", nullptr, 150000},
        {"{collStats: 'nope'}", "Collection [test.nope] not found.", 0},
    };
    for (const auto& c : cases) {
        const BSONObj reply = run(c.request);
        if (c.errmsg) {
            EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << c.request;
            EXPECT_EQ(c.errmsg, reply.getField("errmsg").str()) << c.request;
        } else {
            EXPECT_EQ(c.size, reply.getField("size").numberInt()) << c.request << ": " << reply;
        }
    }
    // A refused scale keeps the "ns" already written.
    EXPECT_EQ("test.c", run("{collStats: 'c', scale: 0}").getField("ns").str());
}

TEST_F(StorageStatisticsTest, CollStatsOfAnIndexedCollectionThroughTheInsertPath) {
    DBDirectClient client(DirectPrivilege::kSession);
    client.insert("test.i", BSONObjBuilder().append("_id", 1).obj());
    const BSONObj reply = run("{collStats: 'i'}");
    EXPECT_EQ(1, reply.getField("nindexes").numberInt()) << reply;
    EXPECT_GT(reply.getField("indexSizes").Obj().getField("_id_").numberInt(), 0) << reply;
    EXPECT_EQ(reply.getField("indexSizes").Obj().getField("_id_").numberInt(),
              reply.getField("totalIndexSize").numberInt());
}

TEST_F(StorageStatisticsTest, DbStatsSumsTheCollectionsAndRefusesBadScales) {
    makeThreeThousandDocuments();
    EXPECT_EQ("scale has to be > 0", run("{dbStats: 1, scale: 0}").getField("errmsg").str());
    EXPECT_EQ("scale has to be a number > 0", run("{dbStats: 1, scale: 'x'}").getField("errmsg").str());
    const BSONObj reply = run("{dbStats: 1, scale: 1024}");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_EQ("test", reply.getField("db").str());
    // The fixture enters test.c in the namespace file alone.
    EXPECT_EQ(1, reply.getField("collections").numberInt()) << reply;
    EXPECT_EQ(3000, reply.getField("objects").numberInt());
    EXPECT_EQ(NumberDouble, reply.getField("avgObjSize").type());
    EXPECT_EQ(100.0, reply.getField("avgObjSize").numberDouble());
    EXPECT_EQ(292, reply.getField("dataSize").numberInt());
    EXPECT_EQ(1, reply.getField("nsSizeMB").numberInt());
    EXPECT_EQ(4, reply.getField("dataFileVersion").Obj().getField("major").numberInt()) << reply;
    EXPECT_EQ(reply.getField("fileSize").numberLong(), 16 * 1024) << reply;
}

TEST_F(StorageStatisticsTest, DataSizeWalksEstimatesAndStopsAtLimits) {
    std::vector<BSONObj> docs;
    for (int i = 0; i < 100; ++i)
        docs.push_back(hundredByteDocument(i));
    appendDocuments("test.d", docs);
    const BSONObj missing = run("{dataSize: 'test.missing'}");
    EXPECT_EQ(0, missing.getField("size").numberInt()) << missing;
    EXPECT_EQ(0, missing.getField("numObjects").numberInt()) << missing;
    EXPECT_TRUE(missing.getField("millis").isNumber()) << missing;
    EXPECT_EQ(1.0, missing.getField("ok").numberDouble()) << missing;
    const BSONObj walked = run("{dataSize: 'test.d'}");
    EXPECT_FALSE(walked.getField("estimate").boolean());
    EXPECT_EQ(10000, walked.getField("size").numberInt()) << walked;
    EXPECT_EQ(100, walked.getField("numObjects").numberInt());
    const BSONObj estimated = run("{dataSize: 'test.d', estimate: true}");
    EXPECT_EQ(10000, estimated.getField("size").numberInt()) << estimated;
    const BSONObj limited = run("{dataSize: 'test.d', maxObjects: 10}");
    EXPECT_TRUE(limited.getField("maxReached").boolean()) << limited;
    EXPECT_EQ(11, limited.getField("numObjects").numberInt());
    EXPECT_EQ("only one of min or max specified",
              run("{dataSize: 'test.d', min: {_id: 1}}").getField("errmsg").str());
    EXPECT_EQ("couldn't find valid index containing key pattern",
              run("{dataSize: 'test.d', min: {x: 1}, max: {x: 5}}").getField("errmsg").str());
    EXPECT_EQ(17005, run("{dataSize: 'd'}").getField("code").numberInt());
}

TEST_F(StorageStatisticsTest, DataSizeOverAnIndexRange) {
    DBDirectClient client(DirectPrivilege::kSession);
    for (int i = 0; i < 100; ++i)
        client.insert("test.r", hundredByteDocument(i));
    const BSONObj reply = run("{dataSize: 'test.r', keyPattern: {_id: 1}, min: {_id: 10}, max: {_id: 55}}");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_EQ(45, reply.getField("numObjects").numberInt()) << reply;
    EXPECT_EQ(0, reply.getField("size").numberInt() % 45) << reply;
}

TEST_F(StorageStatisticsTest, ListDatabasesListsDiskThenMemoryDatabases) {
    makeThreeThousandDocuments();
    appendDocuments("other.x", {hundredByteDocument(1)});
    const BSONObj reply = run("{listDatabases: 1}", "admin");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    double total = 0;
    std::vector<std::string> names;
    for (const BSONElement& e : reply.getField("databases").Array()) {
        const BSONObj entry = e.Obj();
        names.push_back(entry.getField("name").str());
        EXPECT_EQ(NumberDouble, entry.getField("sizeOnDisk").type()) << entry;
        EXPECT_FALSE(entry.getField("empty").boolean()) << entry;
        if (entry.getField("name").str() != "admin")
            total += entry.getField("sizeOnDisk").numberDouble();
    }
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "test")) << reply;
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "other")) << reply;
    EXPECT_EQ(NumberDouble, reply.getField("totalSize").type());
    EXPECT_GE(reply.getField("totalSize").numberDouble(), total);
    EXPECT_EQ(0.0, run("{listDatabases: 1}").getField("ok").numberDouble());
}

}  // namespace
}  // namespace telvo
