/*
 * Checks that the two accessors return the logs registered as "warnings" and "startupWarnings",
 * and that these are separate objects and the first is not null.
 */
#include "telvo/util/warning_logs.h"

#include <gtest/gtest.h>

#include "telvo/logger/ramlog.h"

namespace telvo {
namespace {

TEST(WarningLogsTest, TheNamedLogsExistFromStaticInitialization) {
    EXPECT_EQ(RamLog::getIfExists("warnings"), warningsLog());
    EXPECT_EQ(RamLog::getIfExists("startupWarnings"), startupWarningsLog());
    EXPECT_NE(nullptr, warningsLog());
    EXPECT_NE(warningsLog(), startupWarningsLog());
}

}  // namespace
}  // namespace telvo
