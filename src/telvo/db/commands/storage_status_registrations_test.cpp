#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/storage/page_residency.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/deleted_record_lists.h"

namespace telvo {
namespace {

using unittest::elementsOf;
using unittest::WriteCommandTest;

class StorageStatusTest : public WriteCommandTest {
protected:
    BSONObj status(const char* request = "{serverStatus: 1}") {
        const BSONObj reply = run(request, "admin");
        EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
        return reply;
    }

    static std::vector<std::string> fieldNames(const BSONObj& obj) {
        std::vector<std::string> names;
        for (const BSONElement& e : elementsOf(obj))
            names.push_back(e.fieldName());
        return names;
    }
};

TEST_F(StorageStatusTest, RecordStatsWithoutAnOpenDatabaseHoldsOnlyTheProcessCounters) {
    unittest::expectInChild([this] {
        const BSONObj section = status().getObjectField("recordStats").getOwned();
        EXPECT_EQ((std::vector<std::string>{"accessesNotInMemory", "pageFaultExceptionsThrown"}),
                  fieldNames(section))
            << section.toString();
        EXPECT_EQ(NumberInt, section.getField("accessesNotInMemory").type());
        EXPECT_EQ(recordCounters.accessesNotInMemory.load(), section.getField("accessesNotInMemory").numberLong());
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
    const BSONObj section = status().getObjectField("recordStats").getOwned();
    EXPECT_EQ((std::vector<std::string>{"accessesNotInMemory", "pageFaultExceptionsThrown", "alpha", "test"}),
              fieldNames(section))
        << section.toString();
    const BSONObj test = section.getObjectField("test");
    EXPECT_EQ((std::vector<std::string>{"accessesNotInMemory", "pageFaultExceptionsThrown"}), fieldNames(test));
    EXPECT_EQ(NumberInt, test.getField("accessesNotInMemory").type());
    EXPECT_EQ(3, test.getField("accessesNotInMemory").numberInt());
    EXPECT_EQ(2, test.getField("pageFaultExceptionsThrown").numberInt());
    EXPECT_EQ(0, section.getObjectField("alpha").getField("accessesNotInMemory").numberInt());
}

TEST_F(StorageStatusTest, TheWorkingSetIsShownOnlyWhenAskedFor) {
    EXPECT_FALSE(status().hasFieldNamed("workingSet"));
    EXPECT_FALSE(status("{serverStatus: 1, workingSet: 0}").hasFieldNamed("workingSet"));
    const BSONObj section = status("{serverStatus: 1, workingSet: 1}").getObjectField("workingSet").getOwned();
    EXPECT_EQ((std::vector<std::string>{"note", "pagesInMemory", "computationTimeMicros", "overSeconds"}),
              fieldNames(section))
        << section.toString();
    EXPECT_EQ("thisIsAnEstimate", section.getField("note").str());
    EXPECT_EQ(NumberInt, section.getField("overSeconds").type());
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
        const BSONObj section = reply.getObjectField("dur");
        EXPECT_EQ((std::vector<std::string>{"commits", "journaledMB", "writeToDataFilesMB", "compression",
                                            "commitsInWriteLock", "earlyCommits", "timeMs"}),
                  fieldNames(section))
            << reply.toString();
        EXPECT_EQ((std::vector<std::string>{"dt", "prepLogBuffer", "writeToJournal", "writeToDataFiles",
                                            "remapPrivateView"}),
                  fieldNames(section.getObjectField("timeMs")));
        // Shown by default, and switched off like any section.
        EXPECT_FALSE(status("{serverStatus: 1, dur: false}").hasFieldNamed("dur"));
    });
}

TEST_F(StorageStatusTest, StorageMetricsShowTheirCounters) {
    const struct {
        const char* path;
        std::atomic<long long>* counter;
    } metrics[] = {
        {"metrics.record.moves", &moveCounter},
        {"metrics.storage.freelist.search.requests", &freeListSearchMetrics().requests},
        {"metrics.storage.freelist.search.bucketExhausted", &freeListSearchMetrics().bucketExhausted},
        {"metrics.storage.freelist.search.scanned", &freeListSearchMetrics().scanned},
    };
    long long bump = 1;
    for (const auto& row : metrics)
        row.counter->fetch_add(bump++);
    const BSONObj reply = status();
    for (const auto& row : metrics) {
        const BSONElement shown = reply.getFieldByDottedPath(row.path);
        EXPECT_EQ(NumberLong, shown.type()) << row.path;
        EXPECT_EQ(row.counter->load(), shown.numberLong()) << row.path;
    }
}

}  // namespace
}  // namespace telvo
