#include "telvo/db/storage/storage_options.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

TEST(StorageGlobalParams, Defaults) {
    const StorageGlobalParams params;
    EXPECT_EQ(params.dbpath, "/data/db/");
    EXPECT_EQ(params.repairPath, "/data/db/");
    EXPECT_FALSE(params.directoryperdb);
    EXPECT_EQ(params.lenForNewNsFiles, 16u * 1024 * 1024);
    EXPECT_TRUE(params.preallocJournal);
    EXPECT_FALSE(params.preallocDataFiles);
    EXPECT_FALSE(params.smallfiles);
    EXPECT_FALSE(params.noTableScan);
    EXPECT_TRUE(params.dur);
    EXPECT_EQ(params.journalCommitInterval, 0u);
    EXPECT_EQ(params.durOptions, 0);
    EXPECT_FALSE(params.quota);
    EXPECT_EQ(params.quotaFiles, 8);
    EXPECT_EQ(params.syncdelay, 60.0);
    EXPECT_TRUE(params.useIndexHints);
}

TEST(StorageGlobalParams, RepairPathIsACopyMadeAtConstruction) {
    StorageGlobalParams params;
    params.dbpath = "/elsewhere/";
    EXPECT_EQ(params.repairPath, "/data/db/");
}

TEST(StorageGlobalParams, JournalCommitIntervalAccessors) {
    const unsigned saved = getJournalCommitInterval();
    setJournalCommitInterval(77);
    EXPECT_EQ(storageGlobalParams.journalCommitInterval, 77u);
    EXPECT_EQ(getJournalCommitInterval(), 77u);
    setJournalCommitInterval(saved);
    EXPECT_EQ(isJournalEnabled(), storageGlobalParams.dur);
}

ServerParameter* parameter(const std::string& name) {
    const auto& map = ServerParameterSet::getGlobal()->getMap();
    const auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

TEST(StorageServerParameters, SyncDelayTakesNumbersOnly) {
    ServerParameter* syncdelay = parameter("syncdelay");
    ASSERT_NE(syncdelay, nullptr);
    EXPECT_TRUE(syncdelay->allowedToChangeAtStartup());
    EXPECT_TRUE(syncdelay->allowedToChangeAtRuntime());
    const double saved = storageGlobalParams.syncdelay;

    BSONObjBuilder b;
    b.append("s", "30");
    b.append("b", true);
    b.append("i", 30);
    b.append("l", 45LL);
    const BSONObj values = b.obj();
    for (const char* refused : {"s", "b"}) {
        const Status s = syncdelay->set(values.getField(refused));
        EXPECT_EQ(s.code(), ErrorCode::BadValue) << refused;
        EXPECT_EQ(s.reason(), "can't set value") << refused;
        EXPECT_EQ(storageGlobalParams.syncdelay, saved);
    }
    ASSERT_TRUE(syncdelay->set(values.getField("i")).isOK());
    EXPECT_EQ(storageGlobalParams.syncdelay, 30.0);
    ASSERT_TRUE(syncdelay->set(values.getField("l")).isOK());
    EXPECT_EQ(storageGlobalParams.syncdelay, 45.0);
    ASSERT_TRUE(syncdelay->setFromString("12.5").isOK());
    EXPECT_EQ(storageGlobalParams.syncdelay, 12.5);
    storageGlobalParams.syncdelay = saved;
}

TEST(StorageServerParameters, NoTableScanIsBoundToItsField) {
    ServerParameter* notablescan = parameter("notablescan");
    ASSERT_NE(notablescan, nullptr);
    ASSERT_TRUE(notablescan->setFromString("true").isOK());
    EXPECT_TRUE(storageGlobalParams.noTableScan);
    ASSERT_TRUE(notablescan->setFromString("false").isOK());
    EXPECT_FALSE(storageGlobalParams.noTableScan);
}

}  // namespace
}  // namespace telvo
