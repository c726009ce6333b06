#include "telvo/util/unhandled_exception_filter.h"

#include <gtest/gtest.h>

#include <csignal>

#include "telvo/unittest/log_to_stderr.h"

namespace telvo {

// Not inlined and of external linkage, so that the trace names the faulting
// frame.
__attribute__((noinline)) void readFromNowhere() {
    volatile int* volatile nowhere = nullptr;
    (void)*nowhere;
}

__attribute__((noinline)) void writeToAddress16() {
    volatile int* volatile address = reinterpret_cast<int*>(16);
    *address = 1;
}

namespace {

void faultAfterInstalling(void (*fault)()) {
    unittest::LogToStderr logs;
    installUnhandledExceptionFilter();
    fault();
}

TEST(UnhandledExceptionFilterTest, AReadFromAddressZeroIsReportedInOrder) {
    EXPECT_EXIT(faultAfterInstalling(readFromNowhere), ::testing::ExitedWithCode(kExitUnhandledFault),
                "\\*\\*\\* unhandled exception \\(access violation\\) at 0x[0-9A-F]{16}, terminating\n"
                ".*\\*\\*\\* access violation was a read from 0x0000000000000000\n"
                ".*\\*\\*\\* stack trace for unhandled exception:\n"
                ".*readFromNowhere"
                ".*\\*\\*\\* immediate exit due to unhandled exception");
}

TEST(UnhandledExceptionFilterTest, AWriteNamesItsAddress) {
    EXPECT_EXIT(faultAfterInstalling(writeToAddress16), ::testing::ExitedWithCode(kExitUnhandledFault),
                "access violation was a write to 0x0000000000000010");
}

void raiseIllegalInstruction() {
    unittest::LogToStderr logs;
    installUnhandledExceptionFilter();
    __builtin_trap();
}

TEST(UnhandledExceptionFilterTest, OtherFaultsHaveNoAccessViolationLine) {
    EXPECT_EXIT(raiseIllegalInstruction(), ::testing::ExitedWithCode(kExitUnhandledFault),
                "\\*\\*\\* unhandled exception \\(SIGILL\\) at 0x[0-9A-F]{16}, terminating\n"
                "[^\n]*\\*\\*\\* stack trace for unhandled exception:");
}

}  // namespace
}  // namespace telvo
