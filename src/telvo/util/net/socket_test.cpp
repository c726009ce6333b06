#include "telvo/util/net/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "telvo/foundation/errno_util.h"
#include "telvo/logger/log.h"
#include "telvo/platform/socket_calls.h"
#include "telvo/unittest/fail_point_on.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {

// Moves a socket's last connectivity check back, standing for idle time.
class SocketTestAccess {
public:
    static void makeIdle(Socket& socket, long long seconds) {
        socket._lastValidityCheckAtSecs -= seconds;
    }
};

namespace {

using unittest::FailPointOn;

// The kind of the SocketException fn throws; fails the test when it throws
// none.
template <class F>
int thrownKind(F&& fn) {
    try {
        fn();
    } catch (const SocketException& e) {
        return e.type();
    }
    ADD_FAILURE() << "no SocketException";
    return -1;
}

std::string received(Socket& socket, int length) {
    std::string bytes(length, '\0');
    socket.recv(bytes.data(), length);
    return bytes;
}

TEST(SocketTest, ConnectedSocketsExchangeBytesBothWaysAndCountThem) {
    LoopbackPair pair = makeLoopbackPair();
    ASSERT_TRUE(pair.client && pair.server);
    EXPECT_FALSE(pair.client->isAwaitingHandshake());
    EXPECT_TRUE(pair.server->isAwaitingHandshake());
    EXPECT_GT(pair.client->getSockCreationMicroSec(), 0);
    EXPECT_EQ(pair.client->localAddr(), pair.server->remoteAddr());
    EXPECT_EQ(pair.server->localAddr(), pair.client->remoteAddr());
    EXPECT_EQ("127.0.0.1", pair.client->remoteAddr().getAddr());

    pair.client->send("hello", 5, "test");
    EXPECT_EQ("hello", received(*pair.server, 5));
    std::string part1 = "ab", part2 = "cde";
    pair.server->send({{part1.data(), 2}, {part2.data(), 3}}, "test");
    EXPECT_EQ("abcde", received(*pair.client, 5));

    EXPECT_EQ(5, pair.client->getBytesOut());
    EXPECT_EQ(5, pair.client->getBytesIn());
    EXPECT_EQ(5, pair.server->getBytesIn());
    EXPECT_EQ(5, pair.server->getBytesOut());

    // The raw calls move bytes without counting them.
    EXPECT_EQ(1, pair.client->sendRaw("x", 1, "test"));
    char byte = 0;
    EXPECT_EQ(1, pair.server->recvRaw(&byte, 1));
    EXPECT_EQ('x', byte);
    EXPECT_EQ(5, pair.client->getBytesOut());
    EXPECT_EQ(5, pair.server->getBytesIn());

    pair.client->close();
    pair.client->close();
    EXPECT_EQ(-1, pair.client->rawFD());
}

TEST(SocketTest, AConnectToAClosedPortFailsWithAWarning) {
    const RefusingLoopbackPort refusing;
    const int port = refusing.port();
    unittest::LogCapture capture;
    Socket socket;
    SockAddr farEnd("127.0.0.1", port);
    EXPECT_FALSE(socket.connect(farEnd));
    EXPECT_EQ(-1, socket.rawFD());
    EXPECT_EQ(1, capture.count("Failed to connect to 127.0.0.1:" + std::to_string(port) +
                               ", reason: " + errnoWithDescription(ECONNREFUSED)));
}

TEST(SocketTest, AnUnresolvedAddressIsNeverDialled) {
    // 0.0.0.0 reaches this machine on Linux: a dial of the stand-in address
    // would reach this acceptor.
    LoopbackAcceptor acceptor;
    SockAddr farEnd("::1", acceptor.port());
    ASSERT_FALSE(farEnd.isValid());

    unittest::LogCapture capture;
    Socket socket;
    EXPECT_FALSE(socket.connect(farEnd));
    EXPECT_EQ(-1, socket.rawFD());
    EXPECT_EQ(1, capture.count("Failed to connect to ::1:" + std::to_string(acceptor.port()) +
                               ", reason: " + farEnd.resolveError()));
}

TEST(SocketTest, AConnectWhoseWaitRunsOutFailsWithoutALogLine) {
    LoopbackAcceptor acceptor;
    unittest::LogCapture capture;
    Socket socket;
    SockAddr farEnd = acceptor.address();
    {
        FailPointOn timesOut(&socketConnectTimesOut);
        EXPECT_FALSE(socket.connect(farEnd));
    }
    EXPECT_EQ(-1, socket.rawFD());
    EXPECT_EQ(0, capture.count("Failed to connect"));
}

TEST(SocketTest, APeerHangUpMidMessageIsClosed) {
    for (const int level : {0, 3}) {
        LoopbackPair pair = makeLoopbackPair();
        pair.server->send("abc", 3, "test");
        pair.server->close();
        unittest::LogLevel verbosity(level);
        unittest::LogCapture capture;
        char buffer[10];
        EXPECT_EQ(SocketException::CLOSED,
                  thrownKind([&] { pair.client->recv(buffer, sizeof(buffer)); }));
        EXPECT_EQ(3, pair.client->getBytesIn());
        // The line is written only at debug level 3.
        EXPECT_EQ(level == 3 ? 1 : 0, capture.count("Socket recv() conn closed? 127.0.0.1:"));
    }
}

// Sends until the closed peer's reset makes a send fail; exits 0 on
// SEND_ERROR. A SIGPIPE would end the process with the signal instead.
void sendToAClosedPeer() {
    LoopbackPair pair = makeLoopbackPair();
    pair.server->close();
    const std::vector<char> chunk(64 * 1024, 'x');
    for (int i = 0; i < 1000; ++i) {
        try {
            pair.client->send(chunk.data(), static_cast<int>(chunk.size()), "test");
        } catch (const SocketException& e) {
            std::exit(e.type() == SocketException::SEND_ERROR ? 0 : 2);
        }
    }
    std::exit(3);
}

TEST(SocketTest, ASendToAClosedPeerIsASendErrorNotASignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sendToAClosedPeer(), ::testing::ExitedWithCode(0), "");
}

TEST(SocketTest, ASilentPeerTimesOutTheReceiveOnlyUnderTheConstructionTimeOut) {
    char byte;
    {
        // 0.2 seconds: a whole-second rounding would leave no time-out at all.
        LoopbackPair pair = makeLoopbackPair(0.2);
        EXPECT_EQ(SocketException::RECV_TIMEOUT, thrownKind([&] { pair.client->recv(&byte, 1); }));
    }
    {
        LoopbackPair pair = makeLoopbackPair(0);
        pair.client->setTimeout(0.2);
        EXPECT_EQ(SocketException::RECV_ERROR, thrownKind([&] { pair.client->recv(&byte, 1); }));
    }
}

TEST(SocketTest, TimeOutsAreSetInMilliseconds) {
    LoopbackPair pair = makeLoopbackPair();
    const int fd = pair.client->rawFD();
    struct Case {
        double seconds;
        int millis;
    };
    for (const Case& c : {Case{0.5, 500}, Case{2, 2000}, Case{0, 0}}) {
        setSockTimeouts(fd, c.seconds);
        int receiveMillis = -1, sendMillis = -1;
        ASSERT_TRUE(platform::getReceiveTimeoutMillis(fd, &receiveMillis));
        ASSERT_TRUE(platform::getSendTimeoutMillis(fd, &sendMillis));
        EXPECT_EQ(c.millis, receiveMillis) << c.seconds;
        EXPECT_EQ(c.millis, sendMillis) << c.seconds;
    }
    // The kernel rounds up to its clock tick, so only "some time-out" is
    // certain for a sub-millisecond request.
    setSockTimeouts(fd, 0.0001);
    int receiveMillis = 0;
    ASSERT_TRUE(platform::getReceiveTimeoutMillis(fd, &receiveMillis));
    EXPECT_GT(receiveMillis, 0);
}

TEST(SocketTest, ThrowSockExcepFailsSendsAndReceivesBeforeAnyByteMoves) {
    LoopbackPair pair = makeLoopbackPair();
    char byte;
    {
        FailPointOn fails(&throwSockExcep);
        EXPECT_EQ(SocketException::SEND_ERROR, thrownKind([&] { pair.client->send("abc", 3, "test"); }));
        EXPECT_EQ(SocketException::RECV_ERROR, thrownKind([&] { pair.client->recv(&byte, 1); }));
        pair.client->send("", 0, "test");  // nothing to send: the fail point is not consulted
    }
    EXPECT_EQ(0, pair.client->getBytesOut());
    EXPECT_EQ(0, pair.client->getBytesIn());
    pair.client->send("z", 1, "test");
    EXPECT_EQ("z", received(*pair.server, 1));
}

TEST(SocketTest, ShortReceivesAreServedFromTheBytesTakenAhead) {
    LoopbackPair pair = makeLoopbackPair();
    // A header, the rest of a read-ahead, and a receive too long to read
    // ahead for, which takes its bytes directly.
    const std::vector<int> reads = {16, Socket::kReadAheadBytes - 16, 2 * Socket::kReadAheadBytes};
    std::string sent;
    for (std::size_t i = 0; i < reads.size(); ++i)
        sent += std::string(reads[i], static_cast<char>('a' + i));
    pair.server->send(sent.data(), static_cast<int>(sent.size()), "test");
    std::string got = received(*pair.client, reads[0]);
    EXPECT_EQ(reads[0], pair.client->getBytesIn());
    got += received(*pair.client, reads[1]);
    got += received(*pair.client, reads[2]);
    EXPECT_EQ(sent, got);
    EXPECT_EQ(static_cast<long long>(sent.size()), pair.client->getBytesIn());

    // Bytes read ahead and left unread are pending data to the check.
    pair.server->send("xyz", 3, "test");
    EXPECT_EQ("x", received(*pair.client, 1));
    unittest::LogCapture capture;
    SocketTestAccess::makeIdle(*pair.client, Socket::kValidityCheckIntervalSecs);
    EXPECT_FALSE(pair.client->isStillConnected());
    EXPECT_EQ(1, capture.count("Socket found pending 2 bytes of data during connectivity check (idle "));
    pair.server->send("b", 1, "test");
    EXPECT_EQ("b", received(*pair.client, 1));
}

TEST(SocketTest, OnlyAHangUpBeforeTheFirstByteIsAnOrderlyEnd) {
    struct Case {
        std::string sent;
        bool closes;
        bool received;  // else an orderly end, or CLOSED when bytes came
    };
    const std::vector<Case> cases = {{"", true, false}, {"ab", true, false}, {"abcd", false, true}};
    for (const Case& c : cases) {
        LoopbackPair pair = makeLoopbackPair();
        if (!c.sent.empty())
            pair.server->send(c.sent.data(), static_cast<int>(c.sent.size()), "test");
        if (c.closes)
            pair.server->close();
        unittest::LogLevel verbosity(3);
        unittest::LogCapture capture;
        char buffer[4];
        if (c.sent.empty()) {
            EXPECT_FALSE(pair.client->recvUnlessClosed(buffer, sizeof(buffer)));
        } else if (c.received) {
            EXPECT_TRUE(pair.client->recvUnlessClosed(buffer, sizeof(buffer)));
            EXPECT_EQ(c.sent, std::string(buffer, sizeof(buffer)));
        } else {
            EXPECT_EQ(SocketException::CLOSED,
                      thrownKind([&] { pair.client->recvUnlessClosed(buffer, sizeof(buffer)); }));
        }
        EXPECT_EQ(static_cast<long long>(c.sent.size()), pair.client->getBytesIn()) << c.sent;
        EXPECT_EQ(c.closes ? 1 : 0, capture.count("Socket recv() conn closed? 127.0.0.1:")) << c.sent;
    }
}

TEST(SocketTest, TheConnectivityCheckPollsAtMostEveryFiveSeconds) {
    LoopbackPair pair = makeLoopbackPair();
    pair.server->close();
    // Within five seconds of construction the peer's close is not looked at.
    EXPECT_TRUE(pair.client->isStillConnected());

    unittest::LogCapture capture;
    SocketTestAccess::makeIdle(*pair.client, Socket::kValidityCheckIntervalSecs);
    EXPECT_FALSE(pair.client->isStillConnected());
    EXPECT_EQ(1, capture.count("Socket closed remotely, no longer connected (idle "));
    // That poll restarted the interval.
    EXPECT_TRUE(pair.client->isStillConnected());
}

TEST(SocketTest, TheConnectivityCheckConsumesPendingData) {
    LoopbackPair pair = makeLoopbackPair();
    SocketTestAccess::makeIdle(*pair.client, Socket::kValidityCheckIntervalSecs);
    EXPECT_TRUE(pair.client->isStillConnected());  // an idle, healthy connection

    pair.server->send("xyz", 3, "test");
    platform::PollEntry entry;
    entry.fd = pair.client->rawFD();
    ASSERT_EQ(1, platform::pollSockets(&entry, 1, -1));  // the bytes have arrived

    unittest::LogCapture capture;
    SocketTestAccess::makeIdle(*pair.client, Socket::kValidityCheckIntervalSecs);
    EXPECT_FALSE(pair.client->isStillConnected());
    EXPECT_EQ(1, capture.count("Socket found pending 3 bytes of data during connectivity check (idle "));

    pair.server->send("a", 1, "test");
    char bytes[4];
    EXPECT_EQ(1, pair.client->recvSome(bytes, sizeof(bytes)));
    EXPECT_EQ('a', bytes[0]);
}

// A refusing port refuses connections and cannot be bound by another socket
// while it lives, even one that asks to reuse the address as servers do.
TEST(RefusingLoopbackPortTest, RefusesConnectionsAndKeepsItsPort) {
    const RefusingLoopbackPort refusing;
    const int client = platform::createSocket(AF_INET);
    ASSERT_GE(client, 0);
    SockAddr address("127.0.0.1", refusing.port());
    platform::ConnectStart start = platform::startConnect(client, address.raw(), address.addressSize);
    if (start == platform::ConnectStart::inProgress)
        EXPECT_EQ(platform::waitForConnect(client, 10000), platform::ConnectOutcome::failed);
    else
        EXPECT_EQ(start, platform::ConnectStart::failed);
    platform::closeSocket(client);

    const int other = platform::createSocket(AF_INET);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(platform::setReuseAddress(other));
    EXPECT_NE(platform::bindSocket(other, address.raw(), address.addressSize), 0);
    platform::closeSocket(other);
}

}  // namespace
}  // namespace telvo
