/*
 * Checks when a memory report is due and what its lines say, the layout of the cursor statistics
 * document, and that a new monitor does not start itself. The reporter tests pass in sizes and
 * times, so they need no clock, while the last test goes through the real log, the process-wide
 * reporter and the connection tickets.
 */
#include "telvo/db/catalog/clientcursor_monitor.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

using Sizes = MemoryStatusReporter::Sizes;

TEST(MemoryStatusReporterTest, ReportsAtFirstAfterTheIntervalOrOnGrowthAboveTenPercent) {
    MemoryStatusReporter reporter;
    const Sizes base{100, 1000, 50};
    // The steps share one reporter, so their order matters. At 1002 the ratio 110/100 does not
    // pass 1.1; at 1003 111/100 does, and at 1004 56/50 is 1.12. The report at 1004 restarts the
    // interval, so 1303 is 299 seconds on and silent, and 1304 is due.
    const struct {
        Sizes sizes;
        long long now;
        bool reported;
    } steps[] = {
        {base, 1000, true},
        {base, 1001, false},
        {{110, 1000, 50}, 1002, false},
        {{111, 1000, 50}, 1003, true},
        {{111, 1000, 56}, 1004, true},
        {{111, 1000, 56}, 1303, false},
        {{111, 1000, 56}, 1304, true},
    };
    for (const auto& step : steps)
        EXPECT_EQ(!reporter.report(step.sizes, step.now, false, 0, false).empty(), step.reported) << step.now;
}

TEST(MemoryStatusReporterTest, TheLinesFollowJournalingAndReplicaSetMembership) {
    const Sizes sizes{100, 1000, 50};
    // A fresh reporter for each expectation keeps the first report from silencing the second,
    // which has the same sizes and time.
    EXPECT_EQ(MemoryStatusReporter().report(sizes, 1000, false, 3, false),
              (std::vector<std::string>{"mem (MB) res:100 virt:1000", " mapped:50", " connections:3"}));
    EXPECT_EQ(MemoryStatusReporter().report(sizes, 1000, true, 0, true),
              (std::vector<std::string>{"mem (MB) res:100 virt:1000",
                                        " mapped (incl journal view):100",
                                        " connections:0",
                                        " replication threads:32"}));
}

TEST(CursorStatsTest, TheDocumentHasItsSixFieldsInOrder) {
    BSONObjBuilder b;
    ClientCursor::appendStats(b);
    const BSONObj stats = b.obj();
    const char* names[] = {"note", "clientCursors_size", "totalOpen", "pinned", "totalNoTimeout", "timedOut"};
    BSONObjIterator it(stats);
    for (const char* name : names) {
        ASSERT_TRUE(it.hasMore());
        EXPECT_EQ(std::string(it.next().fieldName()), name);
    }
    EXPECT_FALSE(it.hasMore());
    EXPECT_EQ(stats.getField("note").str(), "deprecated, use server status metrics");
    // Both fields come from one counter, so they agree while no cursor opens or closes between the
    // two reads.
    EXPECT_EQ(stats.getField("clientCursors_size").numberLong(), stats.getField("totalOpen").numberLong());
}

TEST(ClientCursorMonitorTest, IsNamedAndNotStarted) {
    ClientCursorMonitor monitor;
    EXPECT_EQ(monitor.name(), "ClientCursorMonitor");
    EXPECT_EQ(monitor.currentState(), BackgroundJob::NotStarted);
}

TEST(MemoryStatusTest, ConnectionsAreTheConnectionTicketsInUse) {
    // With quiet set, sayMemoryStatus returns before it logs, and the count at the end would be 0.
    ASSERT_FALSE(serverGlobalParams.quiet);
    ASSERT_TRUE(connTicketHolder.tryAcquire());
    unittest::LogCapture logs;
    // The process's first report is always due.
    sayMemoryStatus();
    // Read before the release, so that the number still includes the ticket taken above, as the
    // logged line does.
    const int used = connTicketHolder.used();
    connTicketHolder.release();
    EXPECT_GE(used, 1);
    EXPECT_EQ(logs.count(" connections:" + std::to_string(used)), 1);
}

}  // namespace
}  // namespace telvo
