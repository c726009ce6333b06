#include "telvo/util/unhandled_exception_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "telvo/logger/appender.h"
#include "telvo/logger/log.h"
#include "telvo/logger/message_event.h"
#include "telvo/logger/message_log_domain.h"

namespace telvo {

// Not inlined and of external linkage, so that the trace names the faulting
// frame. The read must reach the hardware, also in a build that checks for
// null pointers.
__attribute__((noinline, no_sanitize("null"))) void readFromNowhere() {
    volatile int* volatile nowhere = nullptr;
    (void)*nowhere;
}

__attribute__((noinline)) void writeToAddress16() {
    volatile int* volatile address = reinterpret_cast<int*>(16);
    *address = 1;
}

namespace {

// The report goes straight to standard error, not through the logger: its
// lines come without the log's date and context.
void faultAfterInstalling(void (*fault)()) {
    installUnhandledExceptionFilter();
    fault();
}

TEST(UnhandledExceptionFilterTest, AReadFromAddressZeroIsReportedInOrder) {
    EXPECT_EXIT(faultAfterInstalling(readFromNowhere), ::testing::ExitedWithCode(kExitUnhandledFault),
                "^\\*\\*\\* unhandled exception \\(access violation\\) at 0x[0-9A-F]{16}, "
                "terminating\n"
                "\\*\\*\\* access violation was a read from 0x0000000000000000\n"
                "\\*\\*\\* stack trace for unhandled exception:\n"
                "[^ \n]+ {4,}_ZN5telvo15readFromNowhereEv\\+0x[0-9a-f]+\n"
                "(.*\n)*"
                "\\*\\*\\* immediate exit due to unhandled exception\n$");
}

TEST(UnhandledExceptionFilterTest, AWriteNamesItsAddress) {
    EXPECT_EXIT(faultAfterInstalling(writeToAddress16), ::testing::ExitedWithCode(kExitUnhandledFault),
                "\n\\*\\*\\* access violation was a write to 0x0000000000000010\n");
}

void raiseIllegalInstruction() {
    __builtin_trap();
}

TEST(UnhandledExceptionFilterTest, OtherFaultsHaveNoAccessViolationLine) {
    EXPECT_EXIT(faultAfterInstalling(raiseIllegalInstruction),
                ::testing::ExitedWithCode(kExitUnhandledFault),
                "^\\*\\*\\* unhandled exception \\(SIGILL\\) at 0x[0-9A-F]{16}, terminating\n"
                "\\*\\*\\* stack trace for unhandled exception:\n");
}

// Faults while it holds its own lock, as a console appender does around its
// write.
class FaultingAppender : public logger::Appender<logger::MessageEventEphemeral> {
public:
    Status append(const logger::MessageEventEphemeral&) override {
        std::lock_guard<std::mutex> lock(_mutex);
        readFromNowhere();
        return Status::OK();
    }

private:
    std::mutex _mutex;
};

// A fault inside the logger: a report that logged would wait for ever on the
// appender's lock. A watchdog thread ends the child with code 2 if no report
// has ended it by the deadline, so a hang fails the test instead of hanging
// it.
void faultInsideALogStatement() {
    constexpr auto kReportDeadline = std::chrono::seconds(60);
    installUnhandledExceptionFilter();
    logger::globalLogDomain()->attachAppender(std::make_unique<FaultingAppender>());
    auto never = std::make_shared<std::promise<void>>();
    std::thread([never, kReportDeadline] {
        never->get_future().wait_for(kReportDeadline);
        std::_Exit(2);
    }).detach();
    log() << "a line the appender never writes";
}

TEST(UnhandledExceptionFilterTest, AFaultInsideTheLoggerIsStillReported) {
    EXPECT_EXIT(faultInsideALogStatement(), ::testing::ExitedWithCode(kExitUnhandledFault),
                "\\*\\*\\* immediate exit due to unhandled exception\n$");
}

}  // namespace
}  // namespace telvo
