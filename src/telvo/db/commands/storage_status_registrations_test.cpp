#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/commands/server_status_test_support.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/storage/page_residency.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/deleted_record_lists.h"

namespace telvo {
namespace {

using unittest::fieldNames;

using StorageStatusTest = unittest::ServerStatusTest;

TEST_F(StorageStatusTest, RecordStatsWithoutAnOpenDatabaseHoldsOnlyTheProcessCounters) {
    unittest::expectInChild([this] {
        const BSONObj stats = section("recordStats");
        EXPECT_EQ((std::vector<std::string>{"accessesNotInMemory", "pageFaultExceptionsThrown"}),
                  fieldNames(stats))
            << stats.toString();
        EXPECT_EQ(NumberInt, stats.getField("accessesNotInMemory").type());
        EXPECT_EQ(recordCounters.accessesNotInMemory.load(), stats.getField("accessesNotInMemory").numberLong());
    });
}

TEST_F(StorageStatusTest, RecordStatsShowsEachOpenDatabaseInNameOrder) {
    run("{insert: 'c', documents: [{_id: 1}]}", "test");
    run("{insert: 'c', documents: [{_id: 1}]}", "alpha");
    {
        Client::WriteContext context("test.c");
        RecordCounters& counters = context.ctx().db()->recordStats();
        counters.accessesNotInMemory += 3;
        counters.pageFaultExceptionsThrown += 2;
    }
    const BSONObj stats = section("recordStats");
    EXPECT_EQ((std::vector<std::string>{"accessesNotInMemory", "pageFaultExceptionsThrown", "alpha", "test"}),
              fieldNames(stats))
        << stats.toString();
    const BSONObj test = stats.getObjectField("test");
    EXPECT_EQ((std::vector<std::string>{"accessesNotInMemory", "pageFaultExceptionsThrown"}), fieldNames(test));
    EXPECT_EQ(NumberInt, test.getField("accessesNotInMemory").type());
    EXPECT_EQ(3, test.getField("accessesNotInMemory").numberInt());
    EXPECT_EQ(2, test.getField("pageFaultExceptionsThrown").numberInt());
    EXPECT_EQ(0, stats.getObjectField("alpha").getField("accessesNotInMemory").numberInt());
}

TEST_F(StorageStatusTest, TheWorkingSetIsShownOnlyWhenAskedFor) {
    EXPECT_FALSE(status().hasFieldNamed("workingSet"));
    EXPECT_FALSE(status("{serverStatus: 1, workingSet: 0}").hasFieldNamed("workingSet"));
    const BSONObj workingSet = section("workingSet", "{serverStatus: 1, workingSet: 1}");
    EXPECT_EQ((std::vector<std::string>{"note", "pagesInMemory", "computationTimeMicros", "overSeconds"}),
              fieldNames(workingSet))
        << workingSet.toString();
    EXPECT_EQ("thisIsAnEstimate", workingSet.getField("note").str());
    EXPECT_EQ(NumberInt, workingSet.getField("overSeconds").type());
}

TEST(WorkingSetStatusTest, WithoutTheResidencyQueryTheSectionSaysSo) {
    EXPECT_EQ("{ info: \"not supported\" }", residency::workingSetStatus(false).toString());
    EXPECT_TRUE(residency::workingSetStatus(true).hasFieldNamed("pagesInMemory"));
}

TEST_F(StorageStatusTest, TheJournalSectionIsShownWhileJournaling) {
    ASSERT_FALSE(storageGlobalParams.dur);
    EXPECT_FALSE(status().hasFieldNamed("dur"));
    unittest::expectInChild([this] {
        storageGlobalParams.dur = true;
        dur::enableDurability();
        dur::createJournalDirectory();
        const BSONObj reply = status();
        const BSONObj journal = reply.getObjectField("dur");
        EXPECT_EQ((std::vector<std::string>{"commits", "journaledMB", "writeToDataFilesMB", "compression",
                                            "commitsInWriteLock", "earlyCommits", "timeMs"}),
                  fieldNames(journal))
            << reply.toString();
        EXPECT_EQ((std::vector<std::string>{"dt", "prepLogBuffer", "writeToJournal", "writeToDataFiles",
                                            "remapPrivateView"}),
                  fieldNames(journal.getObjectField("timeMs")));
        // Shown by default, and switched off like any section.
        EXPECT_FALSE(status("{serverStatus: 1, dur: false}").hasFieldNamed("dur"));
    });
}

TEST_F(StorageStatusTest, StorageMetricsShowTheirCounters) {
    expectMetricsShowTheirCounters<std::atomic<long long>>({
        {"metrics.record.moves", &moveCounter},
        {"metrics.storage.freelist.search.requests", &freeListSearchMetrics().requests},
        {"metrics.storage.freelist.search.bucketExhausted", &freeListSearchMetrics().bucketExhausted},
        {"metrics.storage.freelist.search.scanned", &freeListSearchMetrics().scanned},
    });
}

}  // namespace
}  // namespace telvo
