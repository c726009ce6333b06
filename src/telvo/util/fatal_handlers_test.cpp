#include "telvo/util/fatal_handlers.h"

#include <gtest/gtest.h>

#include "telvo/unittest/log_to_stderr.h"
#include "telvo/util/unhandled_exception_filter.h"

namespace telvo {
namespace {

TEST(FatalHandlersTest, FatalSignalReportsAndEndsWithCode14) {
    EXPECT_EXIT(fatalSignalHandler(11), ::testing::ExitedWithCode(kExitUnhandledFault),
                "Received signal 11\nBacktrace: \n(.|\n)*===\n");
}

TEST(FatalHandlersTest, CRuntimeErrorLogsItsFirstLineAndFailsFatally) {
    unittest::LogToStderr logs;
    EXPECT_DEATH(crtErrorHook(2, "bad parameter\nsecond line"),
                 "C runtime error: bad parameter, terminating.*Fatal Assertion 17006");
}

TEST(FatalHandlersTest, ShutdownEventName) {
    EXPECT_EQ("Global\\Telvo_4242", shutdownEventName(4242));
}

}  // namespace
}  // namespace telvo
