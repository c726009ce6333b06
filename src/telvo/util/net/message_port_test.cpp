/*
 * Drives MessagingPort over connected loopback sockets and checks what crosses the wire, what is
 * logged and how failures surface. One end of a LoopbackPair is wrapped in a port; the other is a
 * second port, or a raw socket fed with hand-built headers when a test needs frames that a port
 * would not send. Message ids are assigned when a port sends, so tests read them from the message
 * after the send. Tests of blocking calls or of closeAllSockets run one side on its own thread and
 * join it before leaving. closeAllSockets reaches every port in the process that its mask does not
 * spare, so these tests cannot share the process with unrelated live ports.
 */
#include "telvo/util/net/message_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "telvo/platform/thread.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/net/socket.h"
#include "telvo/util/net/socket_test_support.h"

namespace telvo {
namespace {

using unittest::failsVerify;
using unittest::LogCapture;
using unittest::thrownException;

// A message of exactly frameLength bytes (header included) whose body bytes
// are all fill.
void makeMessage(Message& m, int frameLength, char fill = 'x', int op = dbQuery) {
    // frameLength counts the 16-byte header, so 76 gives a body of 60 bytes. It must not be below
    // kMsgHeaderSize, since a negative count would turn into a huge string size.
    const std::string body(frameLength - kMsgHeaderSize, fill);
    m.setData(op, body.data(), body.size());
}

// The length is written as given and is not checked against any body, so a test can claim -1, 15
// or far more bytes than it sends.
std::string headerBytes(int length, int responseTo, int id = 1, int op = dbQuery) {
    MsgData header;
    header.setLen(length);
    header.setId(id);
    header.setResponseTo(responseTo);
    header.setOperation(op);
    return std::string(reinterpret_cast<const char*>(&header), kMsgHeaderSize);
}

void sendText(Socket& socket, const std::string& bytes) {
    socket.send(bytes.data(), static_cast<int>(bytes.size()), "test");
}

// The string is sized before the read because recv writes straight into its storage; length must
// be the exact number of bytes expected.
std::string receiveText(Socket& socket, int length) {
    std::string bytes(length, '\0');
    socket.recv(bytes.data(), length);
    return bytes;
}

// Records every single-buffer write the port makes, with its context word.
class CountingPort : public MessagingPort {
public:
    using MessagingPort::MessagingPort;
    using MessagingPort::send;
    void send(const char* data, int length, const char* context) override {
        // The write is recorded before it is passed on, so one that throws still appears in the
        // list.
        writes.emplace_back(context, length);
        MessagingPort::send(data, length, context);
    }
    // Pairs of context word and byte count, in the order written. Tests compare the whole vector,
    // so an extra, missing or reordered write fails them.
    std::vector<std::pair<std::string, int>> writes;
};

TEST(OpGetsReplyTest, OnlyQueriesAndGetMoresAreAnswered) {
    const std::vector<std::pair<int, bool>> cases = {
        {dbQuery, true},    {dbGetMore, true},      {opReply, false}, {dbMsg, false},
        {dbUpdate, false}, {dbInsert, false},      {dbDelete, false}, {dbKillCursors, false},
    };
    for (const auto& [op, answered] : cases)
        EXPECT_EQ(answered, opGetsReply(op)) << op;
}

// One side calls, the other receives the request and replies to it.
void expectCallAnswered(MessagingPort& caller, MessagingPort& answerer) {
    // The answering side needs its own thread because call does not return until its response has
    // been read.
    platform::Thread answering = platform::startThread([&answerer] {
        Message request;
        ASSERT_TRUE(answerer.recv(request));
        // A responseTo of 0 marks a message that answers nothing, which is how a fresh request
        // must arrive.
        EXPECT_EQ(0, request.header()->responseTo());
        EXPECT_EQ(std::string(60, 'q'), std::string(request.header()->data(), 60));
        Message response;
        // A frame of 40 bytes leaves 24 for the body, the count compared at the end.
        makeMessage(response, 40, 'r', opReply);
        answerer.reply(request, response);
    });
    Message request;
    makeMessage(request, 76, 'q');
    Message response;
    EXPECT_TRUE(caller.call(request, response));
    // Joined ahead of the ASSERT below, which returns from this function on failure: the thread
    // holds a reference to answerer and must be finished by then.
    answering.join();
    ASSERT_FALSE(response.empty());
    // The request got its id while being sent, and reply copied that id into responseTo; call
    // relies on this match to accept the response.
    EXPECT_EQ(request.header()->id(), response.header()->responseTo());
    EXPECT_EQ(40, response.size());
    EXPECT_EQ(opReply, response.operation());
    EXPECT_EQ(std::string(24, 'r'), std::string(response.header()->data(), 24));
}

TEST(MessagingPortTest, CallsAreAnsweredInBothDirections) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort client(pair.client);
    MessagingPort server(pair.server);
    expectCallAnswered(client, server);
    // The same two ports swap roles, which also shows that the first exchange left no unread bytes
    // behind on either side.
    expectCallAnswered(server, client);
}

TEST(MessagingPortTest, AReplyToAnotherRequestFailsAfterTheLoggedLineAndIsKept) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort client(pair.client);
    MessagingPort server(pair.server);
    Message stray;
    makeMessage(stray, 20, 's', opReply);
    // Sent before the client calls, so this reply is already first in line when call starts to
    // read its response.
    server.say(stray, 0x7ffffffe);

    LogCapture logs;
    Message request;
    makeMessage(request, 30);
    Message response;
    // The mismatch is an internal check that fails, not a false return, so the text of the failed
    // condition is matched.
    EXPECT_TRUE(failsVerify([&] { client.call(request, response); },
                            "got->responseTo() == expected->id()"));
    EXPECT_EQ(1, logs.count("MessagingPort::call() wrong id got:7ffffffe expect:"));
    // 2004 and 1 are the values of dbQuery and opReply. The id comes from stray after say has
    // assigned it, and the remote port is left off because it differs from run to run.
    EXPECT_EQ(1, logs.count("\n  toSend op: 2004\n  response msgid:" +
                            std::to_string(stray.header()->id()) +
                            "\n  response len:  20\n  response op:  1\n  remote: 127.0.0.1:"));
    // The response is filled before the ids are compared, so the caller can still look at the
    // wrong reply after the failure.
    ASSERT_FALSE(response.empty());
    EXPECT_EQ(0x7ffffffe, response.header()->responseTo());
}

TEST(MessagingPortTest, ABrowserIsAnsweredAndNothingMoreIsRead) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    // The request line with its line break is exactly 16 bytes, the size of a message header, so a
    // header read takes "GET / HTTP/1.1\r\n" and nothing of the next line.
    sendText(*pair.client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    Message m;
    EXPECT_FALSE(server.recv(m));
    EXPECT_TRUE(m.empty());

    // The notice is 84 bytes with its newline, the number given as Content-Length below; a change
    // to the text must change both.
    const std::string notice =
        "It looks like you are trying to access TelvoDB over HTTP on the native driver port.\n";
    const std::string answer =
        "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 84\r\n\r\n" +
        notice;
    EXPECT_EQ(answer, receiveText(*pair.client, static_cast<int>(answer.size())));
    // These 11 bytes are what followed the first 16. They are read through the server's own socket
    // to show that the port left them unconsumed.
    EXPECT_EQ("Host: x\r\n\r\n", receiveText(*pair.server, 11));
}

TEST(MessagingPortTest, TheByteOrderProbeIsAnsweredAndTheNextHeaderRead) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    // responseTo 7 after the probe shows that the probe ended the handshake.
    sendText(*pair.client, headerBytes(-1, 7) + headerBytes(kMsgHeaderSize, 7));
    Message m;
    // A single recv deals with both headers: the probe of length -1 yields no message of its own,
    // so the call goes on to return the frame behind it.
    ASSERT_TRUE(server.recv(m));
    EXPECT_EQ(kMsgHeaderSize, m.size());
    EXPECT_EQ(7, m.header()->responseTo());
    EXPECT_EQ(std::string("\x40\x30\x20\x10", 4), receiveText(*pair.client, 4));
    EXPECT_FALSE(pair.server->isAwaitingHandshake());
}

TEST(MessagingPortTest, AFirstHeaderAnsweringARequestIsARefusedHandshake) {
    // Both 0 and -1 are accepted as the responseTo of a first header; 7 stands for a header that
    // claims to answer an earlier request, which a first message cannot do.
    const std::vector<std::pair<int, bool>> cases = {{7, true}, {0, false}, {-1, false}};
    for (const auto& [responseTo, refused] : cases) {
        SCOPED_TRACE(responseTo);
        LoopbackPair pair = makeLoopbackPair();
        MessagingPort server(pair.server);
        sendText(*pair.client, headerBytes(kMsgHeaderSize, responseTo));
        Message m;
        // The expectation sits inside the lambda, so it is not reached when recv throws and the
        // refused case is judged by the exception alone.
        const auto thrown = thrownException([&] { EXPECT_TRUE(server.recv(m)); });
        if (refused) {
            ASSERT_TRUE(thrown);
            EXPECT_EQ(17133, thrown->code);
            EXPECT_EQ("SSL handshake requested, SSL feature not available in this build",
                      thrown->message);
        } else {
            EXPECT_FALSE(thrown);
            // An accepted first header ends the handshake state, so the responseTo rule no longer
            // applies to later messages.
            EXPECT_FALSE(pair.server->isAwaitingHandshake());
        }
    }
}

TEST(MessagingPortTest, LengthsOutsideTheFrameLimitsAreRefusedOnAnyMessage) {
    // 15 and the maximum plus one lie just outside the limits. -1 is left out because as a first
    // header it is the byte order probe and not a bad length.
    const std::vector<int> refused = {15, 0, -5, kMaxMessageSizeBytes + 1};
    // A first header also passes through the handshake checks, so the limits are tried both there
    // and after an ordinary message.
    for (const bool afterAValidMessage : {false, true}) {
        for (const int length : refused) {
            SCOPED_TRACE(std::to_string(length) + (afterAValidMessage ? " later" : " first"));
            LoopbackPair pair = makeLoopbackPair();
            MessagingPort server(pair.server);
            if (afterAValidMessage) {
                // A valid frame of 20 bytes, 16 of header and the 4 of "body", moves the
                // connection past its handshake.
                sendText(*pair.client, headerBytes(kMsgHeaderSize + 4, 0) + "body");
                Message first;
                ASSERT_TRUE(server.recv(first));
            }
            // Bytes after the header would be read as the body of a frame
            // accepted by mistake.
            sendText(*pair.client, headerBytes(length, 0) + std::string(64, 'z'));
            LogCapture logs;
            Message m;
            // A refused length gives a false return and a log line rather than an exception, and
            // the message stays empty.
            EXPECT_FALSE(server.recv(m));
            EXPECT_TRUE(m.empty());
            EXPECT_EQ(1, logs.count("recv(): message len " + std::to_string(length) +
                                    " is invalid. Min 16 Max: 48000000"));
        }
    }
}

TEST(MessagingPortTest, TheSmallestFrameHasNoBody) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    // 16 is the lowest length allowed, so the receive must finish without waiting for a body.
    sendText(*pair.client, headerBytes(kMsgHeaderSize, 0, 42));
    Message m;
    ASSERT_TRUE(server.recv(m));
    EXPECT_EQ(kMsgHeaderSize, m.size());
    EXPECT_EQ(42, m.header()->id());
}

TEST(MessagingPortTest, TheLargestFrameIsAcceptedAndItsBodyRead) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    // The header alone and a hang-up: the port goes on to read the body.
    sendText(*pair.client, headerBytes(kMaxMessageSizeBytes, 0));
    pair.client->close();
    // The socket exception line is logged at debug level 1, so the level is raised before the
    // capture starts.
    unittest::LogLevel verbose(1);
    LogCapture logs;
    Message m;
    EXPECT_FALSE(server.recv(m));
    // No complaint about the length shows that the maximum itself is allowed; the socket error on
    // the next line shows that the port then tried to read the body.
    EXPECT_EQ(0, logs.count("is invalid"));
    EXPECT_EQ(1, logs.count("SocketException: remote: 127.0.0.1:"));
}

// The peer hangs up: the port's next receive gives no message, after its
// CLOSED line at debug level 1.
void expectTheHangUpEndsTheReceive(MessagingPort& server, Socket& client) {
    client.close();
    unittest::LogLevel verbose(1);
    LogCapture logs;
    Message m;
    EXPECT_FALSE(server.recv(m));
    EXPECT_TRUE(m.empty());
    // The address is taken from the port itself, since the client's port number changes with each
    // run.
    EXPECT_EQ(1, logs.count("SocketException: remote: " + server.remote().toString() +
                            " error: 9001 socket exception [CLOSED]"));
}

TEST(MessagingPortTest, AHangUpMidMessageIsASocketErrorAndNoMessage) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    // The header promises 100 bytes, so 84 of body are due, but 10 arrive before the connection
    // ends.
    sendText(*pair.client, headerBytes(100, 0) + std::string(10, 'b'));
    expectTheHangUpEndsTheReceive(server, *pair.client);
}

TEST(MessagingPortTest, MessagesThatArriveTogetherAreReceivedOneByOneThenTheHangUp) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    // Frame lengths around the socket's read-ahead: inside it, across it and
    // past it, a bare header, and one whose body comes in a second write.
    const std::vector<int> lengths = {40, Socket::kReadAheadBytes - 8, Socket::kReadAheadBytes + 300, 16, 3000};
    std::string together;
    // Stops before the last frame, which goes out in two parts. Each frame has its index as id and
    // its own letter as filler, so a byte taken from a neighbouring frame shows up in the
    // comparison.
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i)
        together += headerBytes(lengths[i], 0, static_cast<int>(i)) +
            std::string(lengths[i] - kMsgHeaderSize, static_cast<char>('a' + i));
    const int last = lengths.back();
    // The last frame starts with its header and a single "e", the letter for index 4, so its body
    // is incomplete when the first write ends.
    together += headerBytes(last, 0, static_cast<int>(lengths.size() - 1)) + "e";
    sendText(*pair.client, together);
    long long expectedIn = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // The missing 3000 - 16 - 1 = 2983 bytes are sent just before the last receive, which must
        // join them to the one byte that came earlier.
        if (i + 1 == lengths.size())
            sendText(*pair.client, std::string(last - kMsgHeaderSize - 1, 'e'));
        Message m;
        ASSERT_TRUE(server.recv(m)) << i;
        EXPECT_EQ(lengths[i], m.size());
        EXPECT_EQ(static_cast<int>(i), m.header()->id());
        EXPECT_EQ(std::string(lengths[i] - kMsgHeaderSize, static_cast<char>('a' + i)),
                  std::string(m.header()->data(), lengths[i] - kMsgHeaderSize));
        expectedIn += lengths[i];
        // The count covers bytes handed out, not bytes read ahead: after the first message it must
        // be 40, though the frames behind it may already have arrived.
        EXPECT_EQ(expectedIn, pair.server->getBytesIn());
    }
    // With all five frames consumed, the next receive must meet the end of the connection and not
    // leftover bytes.
    expectTheHangUpEndsTheReceive(server, *pair.client);
}

// Whether a say on the port fails as a socket error (its socket shut down).
bool sayFails(MessagingPort& port) {
    Message m;
    makeMessage(m, 20);
    // Just SocketException counts as a failed say; another exception type escapes and fails the
    // calling test.
    try {
        port.say(m);
    } catch (const SocketException&) {
        return true;
    }
    return false;
}

TEST(MessagingPortTest, SendingToAPeerThatHungUpIsASocketErrorNotASignal) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    // On POSIX systems, writing to a closed connection raises SIGPIPE by default, which would end
    // the whole test program, so reaching the expectation is part of the check.
    pair.client->close();
    // The first sends may still be taken in before the peer's reset arrives.
    EXPECT_TRUE(unittest::waitUntil([&] { return sayFails(server); }));
}

TEST(MessagingPortTest, PortsDrawRequestIdsFromOneSequence) {
    LoopbackPair first = makeLoopbackPair();
    LoopbackPair second = makeLoopbackPair();
    MessagingPort one(first.client);
    MessagingPort other(second.client);
    Message a, b;
    makeMessage(a, 20);
    makeMessage(b, 20);
    // The ids are assigned here, in the order of the two calls. Nothing may draw an id between
    // them, or the difference would no longer be 1.
    one.say(a);
    other.say(b);
    EXPECT_EQ(a.header()->id() + 1, b.header()->id());
}

TEST(MessagingPortTest, PiggyBackHoldsMessagesThatFitTheBuffer) {
    // 1300 bytes are still held back and cause no write; at 1301 the message goes out at once
    // through say.
    const std::vector<std::pair<int, std::vector<std::pair<std::string, int>>>> cases = {
        {1300, {}},
        {1301, {{"say", 1301}}},
    };
    for (const auto& [length, writes] : cases) {
        SCOPED_TRACE(length);
        LoopbackPair pair = makeLoopbackPair();
        CountingPort client(pair.client);
        Message m;
        makeMessage(m, length);
        client.piggyBack(m);
        // Compared while the port is alive, because its destruction sends the bytes it still
        // holds.
        EXPECT_EQ(writes, client.writes);
        EXPECT_EQ(0, m.header()->responseTo());
    }
}

TEST(MessagingPortTest, SayTakesPendingBytesAlongWhenTheyFitInOneWrite) {
    // With 1000 bytes pending, a message of 300 makes 1300 and leaves with them in one flush; 301
    // would make 1301, so the pending bytes go first and the message follows in its own write.
    const std::vector<std::pair<int, std::vector<std::pair<std::string, int>>>> cases = {
        {300, {{"flush", 1300}}},
        {301, {{"flush", 1000}, {"say", 301}}},
    };
    for (const auto& [length, writes] : cases) {
        SCOPED_TRACE(length);
        LoopbackPair pair = makeLoopbackPair();
        CountingPort client(pair.client);
        MessagingPort server(pair.server);
        Message pending, request;
        makeMessage(pending, 1000, 'p');
        makeMessage(request, length, 'r');
        client.piggyBack(pending);
        client.say(request, 5);
        EXPECT_EQ(writes, client.writes);

        Message first, second;
        // However the bytes were grouped into writes, the receiver must see two separate messages
        // with the held one first.
        ASSERT_TRUE(server.recv(first));
        ASSERT_TRUE(server.recv(second));
        EXPECT_EQ(pending.header()->id(), first.header()->id());
        EXPECT_EQ(1000, first.size());
        EXPECT_EQ(request.header()->id(), second.header()->id());
        // The 5 passed to say must reach the header even when the message leaves as part of a
        // flush.
        EXPECT_EQ(5, second.header()->responseTo());
        EXPECT_EQ(length, second.size());
    }
}

TEST(MessagingPortTest, AMessageInPiecesFollowsThePendingBytes) {
    LoopbackPair pair = makeLoopbackPair();
    CountingPort client(pair.client);
    MessagingPort server(pair.server);
    Message pending;
    makeMessage(pending, 100, 'p');
    client.piggyBack(pending);

    // The claimed length of 24 is the 16-byte header plus the 8 bytes of tail, which are added as
    // a separate buffer.
    std::string head = headerBytes(24, 0);
    std::string tail = "pieces!!";
    Message inPieces;
    inPieces.appendData(head.data(), kMsgHeaderSize);
    inPieces.appendData(tail.data(), static_cast<int>(tail.size()));
    client.say(inPieces);
    // Just the flush is recorded: CountingPort overrides the single-buffer send, and a message in
    // pieces leaves through another overload.
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"flush", 100}}), client.writes);

    Message first, second;
    ASSERT_TRUE(server.recv(first));
    ASSERT_TRUE(server.recv(second));
    EXPECT_EQ(100, first.size());
    EXPECT_EQ(24, second.size());
    EXPECT_EQ(tail, std::string(second.header()->data(), tail.size()));
}

TEST(MessagingPortTest, PiggyBackRefusesAMessageInPieces) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort client(pair.client);
    std::string head = headerBytes(kMsgHeaderSize, 0);
    Message inPieces;
    // One appended buffer is enough to count as a message in pieces, even though it holds the
    // complete frame.
    inPieces.appendData(head.data(), kMsgHeaderSize);
    const auto thrown = thrownException([&] { client.piggyBack(inPieces); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13273, thrown->code);
    EXPECT_EQ("single data buffer expected", thrown->message);
}

TEST(MessagingPortTest, DestroyingAPortSendsItsPendingBytesFirst) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    // Held by pointer so that the test can destroy the port at a chosen moment, while the pair and
    // the server are still in use.
    auto client = std::make_unique<MessagingPort>(pair.client);
    Message pending;
    makeMessage(pending, 100, 'p');
    client->piggyBack(pending);
    client.reset();

    Message m;
    ASSERT_TRUE(server.recv(m));
    EXPECT_EQ(100, m.size());
    EXPECT_EQ(pending.header()->id(), m.header()->id());
    Message none;
    // The destroyed port must also have ended the connection, though pair still refers to its
    // socket; otherwise this receive would wait for more data.
    EXPECT_FALSE(server.recv(none));
}

TEST(MessagingPortTest, MisuseFailsItsInternalChecks) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort client(pair.client);
    Message empty;
    EXPECT_TRUE(failsVerify([&] { client.say(empty); }, "!toSend.empty()"));
    client.setConnectionId(3);
    // The connection id can be set once, while it is still 0. The refused second call must leave
    // the 3 in place.
    EXPECT_TRUE(failsVerify([&] { client.setConnectionId(4); }, "_connectionId == 0"));
    EXPECT_EQ(3, client.connectionId());
}

TEST(MessagingPortTest, AddressesAreThoseOfTheSocket) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    // The two ends mirror each other: the client's local address is what the server sees as
    // remote.
    const SockAddr clientLocal = pair.client->localAddr();
    EXPECT_EQ(HostAndPort("127.0.0.1", static_cast<int>(clientLocal.getPort())), server.remote());
    EXPECT_EQ(clientLocal.getPort(), server.remotePort());
    EXPECT_TRUE(server.remoteAddr() == clientLocal);
    EXPECT_TRUE(server.localAddr() == pair.server->localAddr());
}

TEST(MessagingPortTest, CloseAllSocketsSparesThePortsTaggedByTheMask) {
    std::vector<LoopbackPair> pairs;
    std::vector<std::unique_ptr<MessagingPort>> ports;
    for (unsigned tag = 0; tag < 4; ++tag) {
        pairs.push_back(makeLoopbackPair());
        ports.push_back(std::make_unique<MessagingPort>(pairs.back().client));
        ports.back()->tag = tag;
    }
    // A port is spared when its tag shares a bit with the mask, so mask 1 keeps tags 1 and 3 open
    // and shuts down 0 and 2.
    MessagingPort::closeAllSockets(1);
    for (unsigned tag = 0; tag < 4; ++tag)
        EXPECT_EQ((tag & 1) == 0, sayFails(*ports[tag])) << "tag " << tag;
    // No tag shares a bit with mask 0, so this call spares nothing and the two remaining ports go
    // down too.
    MessagingPort::closeAllSockets(0);
    for (unsigned tag = 0; tag < 4; ++tag)
        EXPECT_TRUE(sayFails(*ports[tag])) << "tag " << tag;
}

TEST(MessagingPortTest, AnOwnerTagsItsPortWhileAnotherThreadClosesSockets) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort port(pair.client);
    // Set before the other thread starts, so that the port matches mask 2 from the first
    // closeAllSockets call on.
    port.tag = 2;
    std::atomic<bool> closing{false};
    std::atomic<bool> tagged{false};
    platform::Thread owner = platform::startThread([&] {
        // The owner spins until the main thread is about to close sockets, so that the tagging and
        // the closing overlap.
        while (!closing.load()) {
        }
        for (int i = 0; i < 1000; ++i)
            port.tag |= 1;
        tagged = true;
    });
    closing = true;
    while (!tagged.load())
        MessagingPort::closeAllSockets(2);
    owner.join();
    // 2 | 1 is 3: no update was lost. Bit 2 stayed set throughout, so every closeAllSockets(2) had
    // to spare the port.
    EXPECT_EQ(3u, static_cast<unsigned>(port.tag));
    EXPECT_FALSE(sayFails(port)) << "a port tagged by the mask stays open";
}

// A port's socket takes its descriptor, and gives it back, on its own
// thread while closeAllSockets may be shutting the sockets down from
// another: the shutdown never meets a descriptor half set or already closed.
TEST(MessagingPortTest, CloseAllSocketsWhilePortsConnectAndClose) {
    LoopbackAcceptor acceptor;
    std::atomic<bool> connecting{true};
    platform::Thread closer = platform::startThread([&] {
        while (connecting.load())
            MessagingPort::closeAllSockets(0);
    });
    for (int i = 0; i < 8; ++i) {
        // Each turn builds, connects and destroys a port, so both the start and the end of its
        // life can fall into a shutdown.
        MessagingPort port(5.0, 0);
        SockAddr farEnd = acceptor.address();
        // A connect the shutdown overtook fails; either outcome will do.
        (void)port.socket()->connect(farEnd);
    }
    // Cleared before the join, because the closer loops until it sees this.
    connecting = false;
    closer.join();
}

TEST(MessagingPortTest, CloseAllSocketsWakesABlockedReceive) {
    LoopbackPair pair = makeLoopbackPair();
    MessagingPort server(pair.server);
    std::promise<bool> received;
    std::future<bool> result = received.get_future();
    std::atomic<bool> started{false};
    platform::Thread receiving = platform::startThread([&] {
        // Set just before recv, so the shutdown may come shortly before the receive blocks or
        // after it; both orders must end in a false return.
        started = true;
        Message m;
        received.set_value(server.recv(m));
    });
    ASSERT_TRUE(unittest::waitUntil([&] { return started.load(); }));
    MessagingPort::closeAllSockets(0);
    const bool woke = result.wait_for(unittest::kBoundedWait) == std::future_status::ready;
    EXPECT_TRUE(woke);
    // If the shutdown did not wake the receiver, hanging up the client does, so the join below
    // cannot wait forever and the test fails instead of hanging.
    if (!woke)
        pair.client->close();
    receiving.join();
    EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace telvo
