/*
 * Runs the socket wrappers against real loopback sockets, so the tests need no outside network. A
 * Listening binds to a port the kernel picks, connectedTo opens a client to that port, and the
 * poll test carries the connection through accept, send, receive and shutdown. Error
 * classification, address text and resolver codes are checked without a connection. A Listening
 * closes its own descriptor, while those from connectedTo and acceptSocket are left to the test to
 * close.
 */
#include "telvo/platform/socket_calls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netdb.h>
#include <vector>
#include <string>

namespace telvo::platform {
namespace {

// The port is in host order; 0 lets the kernel choose a free one at bind.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A non-blocking listening descriptor on 127.0.0.1 and an ephemeral port.
struct Listening {
    Listening() {
        fd = createSocket(AF_INET);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(setReuseAddress(fd));
        // Without this, an accept with nothing pending would hang the test instead of returning
        // -1.
        EXPECT_TRUE(setNonBlocking(fd, true));
        const sockaddr_in address = loopback(0);
        EXPECT_EQ(0, bindSocket(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
        EXPECT_EQ(0, listenSocket(fd, 8));
        sockaddr_storage local{};
        // Goes in as the buffer's capacity and comes back as the size of the address written.
        socklen_t length = sizeof(local);
        EXPECT_EQ(0, localSocketAddress(fd, &local, &length));
        port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    }
    ~Listening() {
        closeSocket(fd);
    }
    int fd = -1;
    int port = 0;
};

// Returns a descriptor the caller must close. A loopback connect may end at once or still be in
// progress; only in the second case is waitForConnect called, which also puts the descriptor back
// into blocking mode.
int connectedTo(int port) {
    const int fd = createSocket(AF_INET);
    const sockaddr_in address = loopback(port);
    const ConnectStart start =
        startConnect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    EXPECT_NE(ConnectStart::failed, start);
    if (start == ConnectStart::inProgress) {
        EXPECT_EQ(ConnectOutcome::connected, waitForConnect(fd, 5000));
    }
    return fd;
}

TEST(SocketCallsTest, ErrorsAreClassified) {
    struct Case {
        int code;
        bool timedOut, addressInUse, badDescriptor, aborted, outOfDescriptors;
    };
    // Each row expects at most one class. The ECONNRESET row belongs to none, so it catches a
    // helper that answers true too widely.
    const Case cases[] = {
        {EAGAIN, true, false, false, false, false},
        {EWOULDBLOCK, true, false, false, false, false},
        {EADDRINUSE, false, true, false, false, false},
        {EBADF, false, false, true, false, false},
        {ECONNABORTED, false, false, false, true, false},
        {EMFILE, false, false, false, false, true},
        {ENFILE, false, false, false, false, true},
        {ECONNRESET, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.timedOut, isTimedOutError(c.code)) << c.code;
        EXPECT_EQ(c.addressInUse, isAddressInUseError(c.code)) << c.code;
        EXPECT_EQ(c.badDescriptor, isBadDescriptorError(c.code)) << c.code;
        EXPECT_EQ(c.aborted, isConnectionAbortedError(c.code)) << c.code;
        EXPECT_EQ(c.outOfDescriptors, isOutOfDescriptorsError(c.code)) << c.code;
    }
    setLastSocketError(ENETUNREACH);
    EXPECT_EQ(networkUnreachableError(), lastSocketError());
}

TEST(SocketCallsTest, PollReportsWhichDescriptorsAreReadyAndAcceptDoesNotBlock) {
    Listening first, second;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    EXPECT_EQ(-1, acceptSocket(first.fd, &peer, &peerLength));
    // Read directly after the failed accept, since a later call could overwrite the thread's
    // errno.
    EXPECT_TRUE(isTimedOutError(lastSocketError()));

    PollEntry entries[2];
    entries[0].fd = first.fd;
    entries[1].fd = second.fd;
    EXPECT_EQ(0, pollSockets(entries, 2, 0));

    // The connect completes before anything accepts it: the kernel finishes the handshake and
    // queues the connection in the listener's backlog.
    const int client = connectedTo(second.port);
    // A pending connection makes a listening descriptor readable. Two entries are polled but only
    // the second has a client, hence 1.
    EXPECT_EQ(1, pollSockets(entries, 2, -1));
    EXPECT_FALSE(entries[0].readable);
    EXPECT_TRUE(entries[1].readable);

    // The earlier accept was also handed this length, so it is set back to the full capacity.
    peerLength = sizeof(peer);
    const int accepted = acceptSocket(second.fd, &peer, &peerLength);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(AF_INET, peer.ss_family);

    // The bare send and receive of a benchmark's ping-pong; the accepted
    // descriptor blocks.
    EXPECT_EQ(4, sendSome(client, "ping", 4));
    char bytes[4];
    EXPECT_EQ(4, recvSome(accepted, bytes, 4));
    // The received bytes have no terminating zero, so the length is given.
    EXPECT_EQ("ping", std::string(bytes, 4));

    // A shut-down peer reads as closed.
    EXPECT_EQ(0, shutdownSocket(client));
    // The four bytes sent before were already read, so the next thing in the stream is its end.
    EXPECT_EQ(0, recvSome(accepted, bytes, 4));
    closeSocket(accepted);
    closeSocket(client);

    // The number in client no longer names an open descriptor, which poll reports as an event of
    // its own, so the count is 1 and not 0. Nothing may open a descriptor between the close and
    // this poll, or the number could be in use again.
    PollEntry closed;
    closed.fd = client;
    EXPECT_EQ(1, pollSockets(&closed, 1, 0));
    EXPECT_TRUE(closed.invalid);
}

TEST(SocketCallsTest, NumericIPv4TextIsTheResolversOverGeneratedAddresses) {
    // A fixed, nonzero seed: each run tests the same addresses, and the xorshift steps below would
    // turn 0 into 0 for ever.
    std::uint32_t state = 2463534242u;
    // The first two give the shortest and longest dotted quads, 7 and 15 characters.
    std::vector<std::uint32_t> addresses = {0, 0xffffffffu, 0x7f000001u, 0x0a000100u};
    for (int i = 0; i < 40; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        addresses.push_back(state);
    }
    for (const std::uint32_t value : addresses) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(value);
        const auto* address = reinterpret_cast<const sockaddr*>(&v4);
        char host[128];
        ASSERT_EQ(0, ::getnameinfo(address, sizeof(v4), host, sizeof(host), nullptr, 0, NI_NUMERICHOST));
        std::string text;
        ASSERT_EQ(0, numericHostText(address, sizeof(v4), &text));
        EXPECT_EQ(host, text) << value;
    }
    // Too short for its family: the resolver's refusal.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::string text;
    EXPECT_NE(0, numericHostText(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4) - 1, &text));
}

TEST(SocketCallsTest, ResolverAnswersAndErrors) {
    sockaddr_storage address{};
    socklen_t length = 0;
    ASSERT_EQ(0, resolveFirstAddress("127.0.0.1", "80", AF_INET, true, &address, &length));
    EXPECT_EQ(sizeof(sockaddr_in), length);
    std::string text;
    ASSERT_EQ(0, numericHostText(reinterpret_cast<sockaddr*>(&address), length, &text));
    EXPECT_EQ("127.0.0.1", text);

    // With numericHost true the text is only parsed, so the failure does not depend on a name
    // server.
    const int code = resolveFirstAddress("not a number", "80", AF_INET, true, &address, &length);
    EXPECT_TRUE(isHostNotFound(code));
    EXPECT_FALSE(resolverErrorText(code).empty());
}

}  // namespace
}  // namespace telvo::platform
