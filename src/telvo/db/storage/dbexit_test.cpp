#include "telvo/db/storage/dbexit.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "telvo/foundation/shutdown.h"
#include "telvo/logger/log_manager.h"
#include "telvo/logger/stderr_appender_test_support.h"
#include "telvo/platform/thread.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/net/message.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/socket_test_support.h"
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

// In a child: a listening socket and a port whose owner waits in a receive;
// the sequence closes the one and wakes the other.
void stopServiceWithAListenerAndABlockedPort() {
    sendOutputToStderr();
    Listener listener("test", "127.0.0.1", 0, false);
    listener.openListeningSockets();
    if (!listener.setupSocketsSuccessful())
        std::_Exit(2);
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort port(pair.server);
    bool received = true;
    platform::Thread owner([&] {
        Message message;
        received = port.recv(message);
    });
    dbexit(kExitServiceStop, "stop");
    owner.join();
    std::fprintf(stderr, received ? "still receiving" : "receive woke");
    std::_Exit(0);
}

TEST(DbexitTest, TheSequenceClosesListeningSocketsAndWakesEveryPort) {
    EXPECT_EXIT(stopServiceWithAListenerAndABlockedPort(), ::testing::ExitedWithCode(0),
                "shutdown: going to close listening sockets\\.\\.\\.\n"
                "closing listening socket: [0-9]+\n"
                "shutdown: going to flush diaglog\\.\\.\\.\n"
                "shutdown: going to close sockets\\.\\.\\.\n"
                ".*receive woke$");
}

}  // namespace
}  // namespace telvo
