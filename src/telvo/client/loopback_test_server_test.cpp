#include "telvo/client/loopback_test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/platform/socket_calls.h"
#include "telvo/util/net/message.h"
#include "telvo/util/net/sockaddr.h"

namespace telvo {
namespace {

// A frame of a query on "test.$cmd" with that id and responseTo.
std::string queryFrame(int id, int responseTo) {
    Message request;
    assembleQueryRequest("test.$cmd", fromjson("{ping: 1}"), 1, 0, nullptr, 0, request);
    request.header()->setId(id);
    request.header()->setResponseTo(responseTo);
    return std::string(request.singleData(), static_cast<std::size_t>(request.size()));
}

// A blocking descriptor connected to the server; -1 when it cannot connect.
int connectTo(const LoopbackTestServer& server) {
    const int fd = platform::createSocket(AF_INET);
    if (fd < 0)
        return -1;
    SockAddr address("127.0.0.1", server.port());
    platform::ConnectStart start = platform::startConnect(fd, address.raw(), address.addressSize);
    if (start == platform::ConnectStart::inProgress &&
        platform::waitForConnect(fd, 10000) == platform::ConnectOutcome::connected)
        start = platform::ConnectStart::connected;
    else if (start == platform::ConnectStart::connected)
        platform::endConnect(fd);
    if (start != platform::ConnectStart::connected) {
        platform::closeSocket(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = platform::sendSome(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The ending of each misbehaving client: the server ends that connection
// and goes on serving the next one. Run in a child: a server that let the
// error escape its serving loop would end the whole process.
void misbehavingClientsThenAWellBehavedOne() {
    // Replies large enough that they cannot all be sent before the reset.
    BSONObjBuilder big;
    big.append("s", std::string(1 << 20, 'x'));
    const std::string bigReply = client_test::replyFrame({big.obj()});
    LoopbackTestServer server([&](const LoopbackRequest&) {
        LoopbackAnswer answer;
        answer.replies.assign(8, bigReply);
        return answer;
    });
    if (!server.listening())
        std::_Exit(2);

    // Resets before reading its reply.
    const int resetting = connectTo(server);
    if (resetting < 0 || !sendAll(resetting, queryFrame(1, 0)) || !server.waitForRequests(1))
        std::_Exit(3);
    platform::setResetOnClose(resetting);
    platform::closeSocket(resetting);

    // Sends a first frame that asks for a handshake this build has not.
    const int handshaking = connectTo(server);
    if (handshaking < 0 || !sendAll(handshaking, queryFrame(2, 77)))
        std::_Exit(4);
    if (!server.waitForConnections(2) || !server.waitForNoOpenConnections())
        std::_Exit(5);
    platform::closeSocket(handshaking);

    // A client that reads its reply still gets it.
    const int reading = connectTo(server);
    if (reading < 0 || !sendAll(reading, queryFrame(3, 0)))
        std::_Exit(6);
    char header[kMsgHeaderSize];
    std::size_t got = 0;
    while (got < sizeof(header)) {
        const ssize_t n = platform::recvSome(reading, header + got, sizeof(header) - got);
        if (n <= 0)
            std::_Exit(7);
        got += static_cast<std::size_t>(n);
    }
    platform::closeSocket(reading);
    std::_Exit(0);
}

TEST(LoopbackTestServerTest, ASocketErrorEndsOnlyItsConnection) {
    EXPECT_EXIT(misbehavingClientsThenAWellBehavedOne(), ::testing::ExitedWithCode(0), "");
}

// closeConnections wakes every serving thread; each connection then ends
// and the server keeps accepting.
TEST(LoopbackTestServerTest, ClosedConnectionsEndAndTheServerKeepsAccepting) {
    LoopbackTestServer server([](const LoopbackRequest&) { return LoopbackAnswer(); });
    ASSERT_TRUE(server.listening());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int fd = connectTo(server);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(server.waitForConnections(round + 1));
        server.closeConnections();
        EXPECT_TRUE(server.waitForNoOpenConnections());
        platform::closeSocket(fd);
    }
}

}  // namespace
}  // namespace telvo
