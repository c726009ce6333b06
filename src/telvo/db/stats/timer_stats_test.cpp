#include "telvo/db/stats/timer_stats.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "telvo/db/stats/wire_stats.h"
#include "telvo/unittest/bounded_wait.h"

namespace telvo {
namespace {

TEST(TimerStatsTest, ReportsTheCountAndTotalAsCompactNumbers) {
    TimerStats stats;
    EXPECT_EQ("{ num: 0, totalMillis: 0 }", stats.getReport().toString());
    stats.recordMillis(3);
    stats.recordMillis(5);
    const BSONObj report = stats.getReport();
    EXPECT_EQ("{ num: 2, totalMillis: 8 }", report.toString());
    EXPECT_EQ(NumberInt, report.getField("totalMillis").type());
}

template <class Scope>
class TimerStatsScopeTest : public ::testing::Test {};
using TimerStatsScopes = ::testing::Types<TimerStatsScope, CycleTimerStatsScope>;
TYPED_TEST_SUITE(TimerStatsScopeTest, TimerStatsScopes);

TYPED_TEST(TimerStatsScopeTest, AScopeRecordsItsEventOnceAndANullScopeNothing) {
    TimerStats stats;
    {
        TypeParam scope(&stats);
        EXPECT_LE(0, scope.recordMillis());
    }
    EXPECT_EQ(1, stats.getReport().getField("num").numberInt());
    { TypeParam unrecorded(&stats); }
    EXPECT_EQ(2, stats.getReport().getField("num").numberInt());
    {
        TypeParam nowhere(nullptr);
        EXPECT_LE(0, nowhere.recordMillis());
    }
    EXPECT_EQ(2, stats.getReport().getField("num").numberInt());
}

// Whichever clock a scope reads, it records the whole milliseconds of its
// event: at least 3 of the 4 ms the performance counter saw pass inside it
// (the cycle counter's rate is known to one part in ten thousand), and as
// millis said just before.
TYPED_TEST(TimerStatsScopeTest, AScopeRecordsTheMillisecondsItsEventLasted) {
    TimerStats stats;
    long long recorded = 0;
    long long seenBefore = 0;
    {
        TypeParam scope(&stats);
        const Timer outside;
        ASSERT_TRUE(unittest::waitUntil([&outside] { return outside.millis() >= 4; }));
        seenBefore = scope.millis();
        recorded = scope.recordMillis();
    }
    EXPECT_GE(seenBefore, 3);
    EXPECT_GE(recorded, seenBefore);
    EXPECT_LT(recorded, 10000);
    EXPECT_EQ(recorded, stats.getReport().getField("totalMillis").numberLong());
}

// The boundaries of the chart lines that carry stars, between the heading
// `from` and the next heading (or the end).
std::vector<std::string> starredBoundaries(const std::string& page, const std::string& from) {
    std::vector<std::string> boundaries;
    std::istringstream lines(page.substr(page.find(from) + from.size()));
    std::string line;
    while (std::getline(lines, line) && line.rfind("Response", 0) != 0) {
        if (line.empty() || line[0] != '*')
            continue;
        boundaries.push_back(line.substr(line.find_last_of(" *") + 1));
    }
    return boundaries;
}

TEST(WireStatsTest, PagesBothHistogramsAndPutsValuesInTheirBuckets) {
    WireStats stats;
    EXPECT_EQ("Cumulative wire stats\nResponse times\nhistogram is empty\nResponse sizes\nhistogram is empty\n\n",
              stats.toHTML());
    // 999 microseconds is 0 ms, the first time bucket; 5000 bytes lies in
    // the size bucket up to 8192, and a size past 32 bits in the open last one.
    stats.addResponse(999, 5000);
    stats.addResponse(999, (1ULL << 32) + 1);
    const std::string page = stats.toHTML();
    EXPECT_EQ(std::vector<std::string>{"125"}, starredBoundaries(page, "Response times\n")) << page;
    EXPECT_EQ((std::vector<std::string>{"8192", "4294967295"}), starredBoundaries(page, "Response sizes\n"))
        << page;
    EXPECT_EQ('\n', page[page.size() - 2]);
}

}  // namespace
}  // namespace telvo
