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

}  // namespace
}  // namespace telvo
