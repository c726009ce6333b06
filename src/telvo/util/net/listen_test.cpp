/*
 * Runs real listeners over loopback sockets and checks the ids they hand out, the lines they log
 * and how they behave when an address fails or shutdown has begun. A typical case opens a listener
 * on port 0, asks boundPort which port the system chose, starts a LoopRunner and connects a
 * client. The loop runs on a second thread, so a test waits for the recorded ids, then stops the
 * loop before it reads the log. The connection counter, the tickets, the IPv6 switch and the
 * record of listening sockets belong to the whole process, so tests compare with a value read
 * beforehand, put the state back, or run in a child process.
 */
#include "telvo/util/net/listen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/foundation/shutdown.h"
#include "telvo/platform/thread.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/net/message.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/net/socket.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using unittest::LogCapture;
using unittest::waitUntil;

// Records the ids of the connections it is handed and keeps their sockets.
class RecordingListener : public Listener {
public:
    // Port 0 lets the system choose a free port, so cases do not collide with each other or with
    // other programs.
    explicit RecordingListener(const std::string& ip, int port = 0) : Listener("test", ip, port) {}

    // Called on the loop thread while the test thread polls ids, hence the mutex. Keeping the
    // shared pointers holds the server ends until the listener is destroyed.
    void accepted(std::shared_ptr<Socket> socket, long long connectionId) override {
        std::lock_guard<std::mutex> lk(_mutex);
        _sockets.push_back(std::move(socket));
        _ids.push_back(connectionId);
    }

    std::vector<long long> ids() const {
        std::lock_guard<std::mutex> lk(_mutex);
        return _ids;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<Socket>> _sockets;
    std::vector<long long> _ids;
};

// EXPECT_EQ does not leave the function, so the empty case needs its own return before bound[0] is
// read.
int boundPort(const Listener& listener) {
    const std::vector<SockAddr> bound = listener.boundAddresses();
    EXPECT_EQ(1u, bound.size());
    return bound.empty() ? 0 : static_cast<int>(bound[0].getPort());
}

// Runs the listener's accept loop on a thread of its own; stop() hangs up
// every listening socket, which ends the loop, and waits for it.
class LoopRunner {
public:
    // The lambda captures the listener by reference, so the listener must be declared before the
    // runner and outlive it. Its sockets must already be open, or the loop returns at once.
    explicit LoopRunner(Listener& listener)
        : _loop(platform::startThread([&listener] { listener.runAcceptLoop(); })) {}
    // Covers the early return of a failed ASSERT: the loop is joined before the listener, declared
    // earlier, is destroyed.
    ~LoopRunner() {
        stop();
    }
    // A second call does nothing, because the thread is no longer joinable after the join.
    // closeAll reaches the listening sockets of the whole process, not just this listener's.
    void stop() {
        if (_loop.joinable()) {
            ListeningSockets::get()->closeAll();
            _loop.join();
        }
    }

private:
    platform::Thread _loop;
};

TEST(ListenerTest, AcceptedConnectionsAreNumberedAndLogged) {
    LogCapture logs;
    RecordingListener listener("127.0.0.1");
    listener.openListeningSockets();
    ASSERT_TRUE(listener.setupSocketsSuccessful());
    const int port = boundPort(listener);
    // Earlier tests may have raised the counter, so ids are checked relative to it: with 7 here,
    // the two clients get 8 and 9.
    const long long before = globalConnectionNumber.load();
    LoopRunner loop(listener);

    Socket first;
    Socket second;
    SockAddr address("127.0.0.1", port);
    ASSERT_TRUE(first.connect(address));
    // Waiting for the first id before the second client connects fixes which client gets which
    // number; the log checks below rely on that pairing.
    ASSERT_TRUE(waitUntil([&] { return listener.ids().size() == 1; }));
    ASSERT_TRUE(second.connect(address));
    ASSERT_TRUE(waitUntil([&] { return listener.ids().size() == 2; }));
    // The join comes before the checks so that the loop has written its last lines, including the
    // one about the closed listening socket.
    loop.stop();

    EXPECT_EQ((std::vector<long long>{before + 1, before + 2}), listener.ids());
    EXPECT_EQ(1, logs.count("test waiting for connections on port " + std::to_string(port)));
    EXPECT_EQ(0, logs.count("waiting for connections on port 0"));
    for (const Socket* client : {&first, &second}) {
        const long long id = client == &first ? before + 1 : before + 2;
        // Both lines say 1 connection although two clients are connected: the count comes from the
        // tickets in use, and RecordingListener takes none.
        EXPECT_EQ(1, logs.count("connection accepted from " + client->localAddr().toString() + " #" +
                                std::to_string(id) + " (1 connection now open)"))
            << id;
    }
    EXPECT_EQ(1, logs.count("listen socket closed"));
}

// The count of open connections is the tickets in use and the new one, with
// the plural from two on.
TEST(ListenerTest, TheAcceptedLineCountsTheConnectionsOpen) {
    const struct {
        int ticketsHeld;
        const char* count;
    } cases[] = {{0, " (1 connection now open)"}, {1, " (2 connections now open)"}, {9, " (10 connections now open)"},
                 {99, " (100 connections now open)"}};
    for (const auto& c : cases) {
        // A ticket left in use by an earlier case would shift the expected counts, so each case
        // insists on starting from zero.
        ASSERT_EQ(0, connTicketHolder.used());
        for (int i = 0; i < c.ticketsHeld; ++i)
            ASSERT_TRUE(connTicketHolder.tryAcquire());
        LogCapture logs;
        RecordingListener listener("127.0.0.1");
        listener.openListeningSockets();
        ASSERT_TRUE(listener.setupSocketsSuccessful());
        const long long id = globalConnectionNumber.load() + 1;
        LoopRunner loop(listener);
        Socket client;
        SockAddr address("127.0.0.1", boundPort(listener));
        // The outcome is kept in a variable and asserted after the cleanup. An ASSERT here would
        // leave the test with the tickets still held, and later tests would count them.
        const bool accepted = client.connect(address) && waitUntil([&] { return listener.ids().size() == 1; });
        loop.stop();
        for (int i = 0; i < c.ticketsHeld; ++i)
            connTicketHolder.release();
        ASSERT_TRUE(accepted) << c.ticketsHeld;
        EXPECT_EQ(1, logs.count("connection accepted from " + client.localAddr().toString() + " #" +
                                std::to_string(id) + c.count))
            << c.ticketsHeld;
    }
}

TEST(ListenerTest, FirstConnectionOfTheProcessIsNumberOne) {
    // The counter is process-wide: a child process starts it afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent sees just the exit status, so the child folds its checks into it. Testing ok
    // first also keeps ids()[0] from being read when nothing was accepted.
    EXPECT_EXIT(
        {
            LogCapture logs;
            RecordingListener listener("127.0.0.1");
            listener.openListeningSockets();
            LoopRunner loop(listener);
            Socket client;
            SockAddr address("127.0.0.1", boundPort(listener));
            const bool ok = client.connect(address) && waitUntil([&] { return listener.ids().size() == 1; });
            loop.stop();
            std::exit(ok && listener.ids()[0] == 1 && logs.count(" #1 (1 connection now open)") == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Wraps each accepted socket in a MessagingPort and answers one message on
// it, as the listener's default handling hands it over.
class EchoListener : public Listener {
public:
    EchoListener() : Listener("", "127.0.0.1", 0) {}

    // The unique_ptr takes over the port first, so the early return frees it too. This runs on the
    // loop thread, which accepts nothing further until the message has been answered.
    void accepted(MessagingPort* port) override {
        std::unique_ptr<MessagingPort> owned(port);
        connectionId = port->connectionId();
        Message request;
        if (!port->recv(request))
            return;
        Message reply;
        const std::string text = "reply";
        // The length counts the terminating NUL, 6 bytes for "reply", so the client can compare
        // the data as a C string.
        reply.setData(opReply, text.c_str(), static_cast<int>(text.size() + 1));
        port->reply(request, reply);
        served.store(true);
    }

    // A plain field written on the loop thread; the test reads it after stop has joined that
    // thread.
    long long connectionId = 0;
    std::atomic<bool> served{false};
};

TEST(ListenerTest, DefaultAcceptedHandsOverANumberedMessagingPort) {
    EchoListener listener;
    listener.openListeningSockets();
    ASSERT_TRUE(listener.setupSocketsSuccessful());
    const long long before = globalConnectionNumber.load();
    LoopRunner loop(listener);

    MessagingPort client;
    SockAddr address("127.0.0.1", boundPort(listener));
    ASSERT_TRUE(client.socket()->connect(address));
    Message request;
    const std::string text = "request";
    request.setData(dbQuery, text.c_str(), static_cast<int>(text.size() + 1));
    Message response;
    ASSERT_TRUE(client.call(request, response));
    EXPECT_EQ(request.header()->id(), response.header()->responseTo());
    EXPECT_STREQ("reply", response.header()->data());
    // The reply can reach the client before the listener has set served, so the end of the call
    // does not yet mean that accepted has finished.
    ASSERT_TRUE(waitUntil([&] { return listener.served.load(); }));
    loop.stop();
    EXPECT_EQ(before + 1, listener.connectionId);
}

TEST(ListenerTest, AcceptsOnAnIPv6Address) {
    enableIPv6(true);
    LogCapture logs;
    RecordingListener listener("::1");
    listener.openListeningSockets();
    // The switch goes back off before the skip and the assertions, so no way out of the test
    // leaves IPv6 enabled for the others.
    enableIPv6(false);
    if (!listener.setupSocketsSuccessful())
        GTEST_SKIP() << "::1 cannot be bound here";
    const SockAddr bound = listener.boundAddresses().at(0);
    EXPECT_EQ(AF_INET6, bound.getType());
    LoopRunner loop(listener);
    Socket client;
    SockAddr address = bound;
    ASSERT_TRUE(client.connect(address));
    ASSERT_TRUE(waitUntil([&] { return listener.ids().size() == 1; }));
    loop.stop();
    EXPECT_EQ(1, logs.count("connection accepted from " + client.localAddr().toString() + " #"));
}

TEST(ListenerTest, WithoutAnOverrideAcceptedFailsVerify) {
    Listener listener("", "127.0.0.1", 0);
    EXPECT_TRUE(unittest::failsVerify([&] { listener.accepted(static_cast<MessagingPort*>(nullptr)); },
                                      "!\"You must overwrite one of the accepted methods\""));
}

TEST(ListenerTest, PortInUseGivesTheBindErrorLines) {
    LoopbackAcceptor taken;
    LogCapture logs;
    RecordingListener listener("127.0.0.1", taken.port());
    listener.openListeningSockets();
    EXPECT_FALSE(listener.setupSocketsSuccessful());
    EXPECT_EQ(1, logs.count("listen(): bind() failed "));
    EXPECT_EQ(1, logs.count(" for socket: 127.0.0.1:" + std::to_string(taken.port())));
    EXPECT_EQ(1, logs.count("  addr already in use"));
    // The loop never starts.
    listener.runAcceptLoop();
    // The loop was called on the test's own thread, so getting here shows that it returned without
    // being stopped.
    EXPECT_EQ(0, logs.count("waiting for connections"));
}

TEST(ListenerTest, AFailedSecondAddressKeepsTheFirstOpen) {
    // 127.0.0.2 is a loopback address of its own: only 127.0.0.1 holds the
    // port in use.
    LoopbackAcceptor taken;
    const struct {
        std::string ips;
        int port;
        std::string errorLine;
    } cases[] = {
        {"127.0.0.2,127.0.0.1", taken.port(), " for socket: 127.0.0.1:" + std::to_string(taken.port())},
        {"127.0.0.1,no-such-host.invalid", 0, "listen(): cannot bind to \"no-such-host.invalid\", it does not resolve"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        RecordingListener listener(c.ips, c.port);
        listener.openListeningSockets();
        EXPECT_FALSE(listener.setupSocketsSuccessful()) << c.ips;
        EXPECT_EQ(1u, listener.boundAddresses().size()) << c.ips;
        EXPECT_EQ(1, logs.count(c.errorLine)) << c.ips;
        // An unresolved name must end in its own error and not in an attempt to bind the wildcard
        // address.
        EXPECT_EQ(0, logs.count("for socket: 0.0.0.0")) << c.ips;
        // No LoopRunner exists here to close the socket that did open, so the case does it itself.
        ListeningSockets::get()->closeAll();
    }
}

TEST(ListenerTest, IpToAddrsSplitsAtCommas) {
    const std::vector<SockAddr> addrs = ipToAddrs("127.0.0.1,10.0.0.5", 99, false);
    ASSERT_EQ(2u, addrs.size());
    EXPECT_EQ("127.0.0.1:99", addrs[0].toString());
    EXPECT_EQ("10.0.0.5:99", addrs[1].toString());
    EXPECT_EQ(1u, ipToAddrs("127.0.0.1,", 99, false).size());

    // The switch decides whether an empty list gives one wildcard address or two, so it is set
    // explicitly for both halves.
    enableIPv6(false);
    const std::vector<SockAddr> any = ipToAddrs("", 98, false);
    ASSERT_EQ(1u, any.size());
    EXPECT_EQ("0.0.0.0:98", any[0].toString());
    enableIPv6(true);
    const std::vector<SockAddr> both = ipToAddrs("", 98, false);
    // Switched off before the ASSERT, which could otherwise leave the test with IPv6 still
    // enabled.
    enableIPv6(false);
    ASSERT_EQ(2u, both.size());
    EXPECT_EQ(AF_INET6, both[1].getType());
    EXPECT_EQ(98u, both[1].getPort());

    const std::vector<SockAddr> unresolved = ipToAddrs("no-such-host.invalid", 97, false);
    ASSERT_EQ(1u, unresolved.size());
    EXPECT_FALSE(unresolved[0].isValid());
}

TEST(ListenerTest, CheckTicketNumbersCapsTheTotal) {
    unittest::LogLevel debug(1);
    const struct {
        int total;
        int after;
        const char* line;
    } cases[] = {
        {100, 100, " only allowing 100 connections"},
        {30000, 20000, " --maxConns too high, can only handle 20000"},
        {20000, 20000, nullptr},
    };
    // The 20000 case stands last, so the holder ends with the total it has at program load.
    for (const auto& c : cases) {
        ASSERT_TRUE(connTicketHolder.resize(c.total));
        LogCapture logs;
        checkTicketNumbers();
        EXPECT_EQ(c.after, connTicketHolder.outof()) << c.total;
        if (c.line)
            EXPECT_EQ(1, logs.count(c.line)) << c.total;
        else
            EXPECT_TRUE(logs.lines().empty()) << c.total;
    }
}

TEST(ListenerTest, ALoopReachedAfterShutdownBeganAcceptsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Setting exitCallCount marks the whole process as shutting down, which would stop the loops
    // of later tests, so this happens in a child. The counter still at 0 shows that the waiting
    // client was never accepted.
    EXPECT_EXIT(
        {
            RecordingListener listener("127.0.0.1");
            listener.openListeningSockets();
            Socket client;
            SockAddr address("127.0.0.1", boundPort(listener));
            const bool connected = client.connect(address);  // waits in the backlog
            exitCallCount.store(1);
            listener.runAcceptLoop();
            std::exit(connected && listener.ids().empty() && globalConnectionNumber.load() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
