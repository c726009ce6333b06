#include "telvo/db/storage/dbexit.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "telvo/foundation/shutdown.h"
#include "telvo/logger/log_manager.h"
#include "telvo/logger/stderr_appender_test_support.h"
#include "telvo/util/raw_out.h"

namespace telvo {
namespace {

// In a child: the log's lines and the raw last words both go to standard
// error, the raw ones unadorned.
void sendOutputToStderr() {
    setRawOutToStderr();
    logger::globalLogDomain()->clearAppenders();
    logger::globalLogDomain()->attachAppender(std::make_unique<logger::StderrAppender>());
}

// In a child: pretends that earlier exits are under way, then exits.
void exitAfterEarlierCalls(unsigned earlierCalls, int code, const char* reason) {
    sendOutputToStderr();
    exitCallCount.store(earlierCalls);
    dbexit(code, reason);
}

TEST(DbexitTest, FirstCallRunsTheSequenceAndEndsWithTheCode) {
    EXPECT_EXIT(exitAfterEarlierCalls(0, 3, "why"), ::testing::ExitedWithCode(3),
                "^dbexit: why\nshutdown: going to close listening sockets\\.\\.\\.\n.*"
                "shutdown: closing all files\\.\\.\\.\n.*dbexit: really exiting now\n$");
}

TEST(DbexitTest, LaterCallsEndAtOnce) {
    EXPECT_EXIT(exitAfterEarlierCalls(1, 7, "again"), ::testing::ExitedWithCode(7),
                "^dbexit: again; exiting immediately$");
    EXPECT_EXIT(exitAfterEarlierCalls(4, 7, "again"), ::testing::ExitedWithCode(7),
                "^dbexit: again; exiting immediately$");
    // The sixth and later calls say nothing.
    EXPECT_EXIT(exitAfterEarlierCalls(5, 9, "again"), ::testing::ExitedWithCode(9), "^$");
}

void stopServiceAndReturn() {
    sendOutputToStderr();
    dbexit(kExitServiceStop, "stop");
    std::fprintf(stderr, "returned");
    std::_Exit(0);
}

TEST(DbexitTest, ServiceStopReturnsAfterTheSequence) {
    EXPECT_EXIT(stopServiceAndReturn(), ::testing::ExitedWithCode(0),
                "^dbexit: stop\n.*shutdown: closing all files\\.\\.\\.\n.*\nreturned$");
}

}  // namespace
}  // namespace telvo
