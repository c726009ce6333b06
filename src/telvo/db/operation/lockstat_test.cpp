/*
 * Feeds known microsecond values into a fresh LockStat and compares both report forms, the single
 * counters and the mode mapping with fixed expectations. The report cases run through one
 * parameterized test, and the fatal paths run as death tests.
 */
#include "telvo/db/operation/lockstat.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/operation/concurrency_test_support.h"

namespace telvo {
namespace {

// One row of input and expected output: the time held in the four modes, the time acquiring in w,
// then the document and the text that should result.
struct ReportCase {
    const char* name;
    long long lockedR, lockedW, lockedr, lockedw, acquiringw;
    const char* json;
    const char* text;
};

class LockStatReport : public ::testing::TestWithParam<ReportCase> {};

// Zeros are recorded too, which must leave a counter as if it had never been used. The acquiring
// time reaches the document but not the text, which covers time held alone.
TEST_P(LockStatReport, ShowsModePairsThatWereUsed) {
    const ReportCase& c = GetParam();
    LockStat stat;
    stat.recordLockTimeMicros('R', c.lockedR);
    stat.recordLockTimeMicros('W', c.lockedW);
    stat.recordLockTimeMicros('r', c.lockedr);
    stat.recordLockTimeMicros('w', c.lockedw);
    stat.recordAcquireTimeMicros('w', c.acquiringw);
    EXPECT_EQ(stat.report().toString(), c.json);
    StringBuilder text;
    stat.report(text);
    EXPECT_EQ(text.str(), c.text);
}

// "only_W" shows the pair rule: R appears as 0 in the document because W is 7, but the text skips
// it. "intents" has acquiring time in w alone, so r: 0 appears beside w: 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockStatReport,
    ::testing::Values(
        ReportCase{"never_used", 0, 0, 0, 0, 0, "{ timeLockedMicros: {}, timeAcquiringMicros: {} }", ""},
        ReportCase{"only_W", 0, 7, 0, 0, 0, "{ timeLockedMicros: { R: 0, W: 7 }, timeAcquiringMicros: {} }",
                   "locks(micros) W:7"},
        ReportCase{"intents", 0, 0, 1520, 88, 3,
                   "{ timeLockedMicros: { r: 1520, w: 88 }, timeAcquiringMicros: { r: 0, w: 3 } }",
                   "locks(micros) r:1520 w:88"},
        ReportCase{"all", 1, 2, 3, 4, 0,
                   "{ timeLockedMicros: { R: 1, W: 2, r: 3, w: 4 }, timeAcquiringMicros: {} }",
                   "locks(micros) R:1 W:2 r:3 w:4"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// Two additions to one counter give 5 + 6 = 11, and the untouched r counter of the other array
// stays 0, so the arrays do not mix.
TEST(LockStat, CountersAddUpAndReset) {
    LockStat stat;
    stat.recordAcquireTimeMicros('r', 5);
    stat.recordAcquireTimeMicros('r', 6);
    stat.recordLockTimeMicros('W', 9);
    EXPECT_EQ(stat.timeAcquiringMicros('r'), 11);
    EXPECT_EQ(stat.timeLockedMicros('W'), 9);
    EXPECT_EQ(stat.timeLockedMicros('r'), 0);
    stat.reset();
    EXPECT_EQ(stat.timeAcquiringMicros('r'), 0);
    EXPECT_EQ(stat.timeLockedMicros('W'), 0);
}

// Checks both directions against a separate list, so a changed order in either mapping fails.
TEST(LockStat, ModeIndexes) {
    const char modes[] = {'R', 'W', 'r', 'w'};
    for (int i = 0; i < LockStat::kNumModes; ++i) {
        EXPECT_EQ(LockStat::mapNo(modes[i]), i);
        EXPECT_EQ(LockStat::nameFor(i), modes[i]);
    }
}

using LockStatDeathTest = unittest::LogToStderrTest;

// Index 4 is the first one past the end, which tests the upper bound exactly.
TEST_F(LockStatDeathTest, UnknownModesAreFatal) {
    EXPECT_DEATH(LockStat::mapNo('X'), "Fatal Assertion 16146");
    EXPECT_DEATH(LockStat::nameFor(4), "Fatal Assertion 16339");
}

}  // namespace
}  // namespace telvo
