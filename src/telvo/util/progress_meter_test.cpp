/*
 * Drives meters with zero seconds between reports, so that the results follow from the hit counts
 * and not from the speed of the run, and captures the log to see which lines were written.
 */
#include "telvo/util/progress_meter.h"

#include <gtest/gtest.h>

#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

TEST(ProgressMeter, ReportsOnEveryCheckWithoutAWaitBetween) {
    unittest::LogCapture logs;
    ProgressMeter pm(10, 0, 1, "files", "File Closing Progress");
    EXPECT_TRUE(pm.hit());
    EXPECT_TRUE(pm.hit());
    EXPECT_TRUE(pm.hit());
    EXPECT_EQ(logs.count("\t\tFile Closing Progress: 3/10\t30%\t(files)"), 1);
    EXPECT_EQ(pm.toString(), "File Closing Progress: 3/10 30%\t(files)\n");
}

TEST(ProgressMeter, ChecksOnlyEveryNthHitAndNeverLogsWithoutATotal) {
    unittest::LogCapture logs;
    ProgressMeter pm(0, 0, 2, "", "empty");
    // With 2 hits between checks the first call stops at 1 % 2; the second passes and returns
    // true, although the zero total keeps it from logging.
    EXPECT_FALSE(pm.hit());
    EXPECT_TRUE(pm.hit());
    EXPECT_EQ(logs.count("empty"), 0);
}

TEST(ProgressMeter, InactiveMeterWarnsAndCountsNothing) {
    unittest::LogCapture logs;
    ProgressMeter pm(10, 0, 1, "", "m");
    pm.finished();
    EXPECT_FALSE(pm.hit(5));
    EXPECT_EQ(pm.done(), 0u);
    EXPECT_EQ(logs.count("hit an inactive ProgressMeter"), 1);
    EXPECT_EQ(pm.toString(), "");
}

// A meter made inactive and started later reports as one made started.
TEST(ProgressMeter, InactiveMeterStartedLaterReportsAsOneMadeStarted) {
    unittest::LogCapture logs;
    ProgressMeter made(4, 0, 2, "", "Progress");
    ProgressMeter later;
    EXPECT_FALSE(later.isActive());
    EXPECT_EQ(later.toString(), "");
    later.reset(4, 0, 2);
    later.setName("Progress");
    // Three hits with a check on every second one: only the second returns true, and the texts go
    // from 25% to 75%.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(made.hit(), later.hit()) << i;
        EXPECT_EQ(made.toString(), later.toString()) << i;
    }
    EXPECT_EQ(later.done(), 3u);
    EXPECT_EQ(later.hits(), 3u);
}

}  // namespace
}  // namespace telvo
