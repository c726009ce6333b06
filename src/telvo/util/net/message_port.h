// The messaging port: wire messages framed on one connected socket.
//
// AbstractMessagingPort is the transport of one connection as the rest of
// the system sees it: replies leave through it, and it tells the peer's and
// the local address. A client record keeps a pointer to its connection's
// port (not owned) for the connection number and the peer's address.
//
// MessagingPort, the implementation, gives every outgoing message a fresh
// request id (nextMessageId), can hold small outgoing messages back so that
// they leave in the same socket write as the next one (piggy-backing),
// receives one whole, length-checked message at a time, answers a web
// browser and the byte-order probe on the native port, and matches a reply
// to the request it answers. Every live port is registered, so that
// closeAllSockets can end the connections whose tag does not keep them.
//
// A port, its piggy-back buffer and its cached peer belong to one thread at
// a time; the connection number is set once, before the port is handed to
// that thread. closeAllSockets is safe from any thread: it only shuts the
// sockets down, and the owner's next send or receive fails (recv answers
// false); the owner closes its socket.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

class Socket;
class PiggyBackData;

// Whether a request of this operation code gets a reply: only queries and
// get-mores do.
bool opGetsReply(int op);

class AbstractMessagingPort {
public:
    AbstractMessagingPort() = default;
    AbstractMessagingPort(const AbstractMessagingPort&) = delete;
    AbstractMessagingPort& operator=(const AbstractMessagingPort&) = delete;
    virtual ~AbstractMessagingPort() = default;

    // Sends response as the answer to received (responseTo = its id).
    virtual void reply(Message& received, Message& response) = 0;
    // Sends response with the given responseTo.
    virtual void reply(Message& received, Message& response, int responseTo) = 0;

    // The peer's numeric address and port.
    virtual HostAndPort remote() const = 0;
    virtual unsigned remotePort() const = 0;
    virtual SockAddr remoteAddr() const = 0;
    virtual SockAddr localAddr() const = 0;

    // 0 until the listener numbers the connection; numbered only once
    // (internal assertion "_connectionId == 0").
    long long connectionId() const {
        return _connectionId;
    }
    void setConnectionId(long long id) {
        verify(_connectionId == 0);
        _connectionId = id;
    }

    // Owners set bits to keep the port open through closeAllSockets, which
    // reads them from another thread.
    std::atomic<unsigned> tag{0};

private:
    long long _connectionId = 0;
};

class MessagingPort : public AbstractMessagingPort {
public:
    // Wraps an accepted connection's descriptor.
    MessagingPort(int fd, const SockAddr& remote);
    // An unconnected socket with that send and receive time-out in seconds
    // (0: none) and log level, for a client that connects it afterwards.
    explicit MessagingPort(double timeout = 0, int logLevel = 0);
    // Shares an existing socket (never null).
    explicit MessagingPort(std::shared_ptr<Socket> socket);
    // Sends the pending piggy-backed bytes, closes the socket and leaves the
    // registry.
    ~MessagingPort() override;

    // Closes the socket (both directions, then the descriptor); the port
    // stays registered.
    void shutdown();
    void setSocketTimeout(double timeout);

    // Receives one whole message into m, which must be empty. False when the
    // connection ended or failed (logged, m left empty), the length was
    // outside 16..kMaxMessageSizeBytes (logged), or a web browser's request
    // was answered. A first header that opens a TLS handshake is user
    // assertion 17133.
    bool recv(Message& m);

    // Stamps a fresh request id and responseTo and sends the message (with
    // the pending piggy-backed bytes when they fit in one write). Socket
    // failures leave as SocketException.
    void say(Message& toSend, int responseTo = 0);
    // Stamps a fresh request id and responseTo 0; a message of at most 1300
    // bytes waits for the next write, a larger one is said at once.
    void piggyBack(Message& toSend);

    // say, then recvResponse.
    bool call(Message& toSend, Message& response);
    // Receives one message and requires it to answer sent: false when recv
    // fails; a reply to another id is logged and fails an internal
    // assertion, leaving the reply in response.
    bool recvResponse(const Message& sent, Message& response);

    void reply(Message& received, Message& response) override;
    void reply(Message& received, Message& response, int responseTo) override;

    // Hands the bytes to the socket; context ("say", "flush", "http",
    // "endian") names the purpose in the socket's failure lines. Every
    // single-buffer write of the port goes through the first form.
    virtual void send(const char* data, int length, const char* context);
    void send(const std::vector<std::pair<char*, int>>& pieces, const char* context);

    // Cached on first use.
    HostAndPort remote() const override;
    unsigned remotePort() const override;
    SockAddr remoteAddr() const override;
    SockAddr localAddr() const override;

    // The socket, for a client that connects it.
    const std::shared_ptr<Socket>& socket() const {
        return _psock;
    }

    // Shuts down the socket of every registered port whose tag has no bit in
    // common with mask (0: every port).
    static void closeAllSockets(unsigned mask);

private:
    void sendMessage(const Message& m, const char* context);
    // The line of a failed receive: the thrown exception's text, or that of
    // one of the given kind when none was thrown.
    void logReceiveFailure(SocketException::Type type, const SocketException* thrown) const;

    std::shared_ptr<Socket> _psock;
    std::unique_ptr<PiggyBackData> _piggyBackData;
    mutable HostAndPort _remoteParsed;
};

// The pending small messages of one port: complete messages back to back in
// a 1300-byte buffer, exactly as they go on the wire.
class PiggyBackData {
public:
    static constexpr int kBufferSize = 1300;

    explicit PiggyBackData(MessagingPort* port);
    // Flushes; a failure is logged, never thrown.
    ~PiggyBackData();
    PiggyBackData(const PiggyBackData&) = delete;
    PiggyBackData& operator=(const PiggyBackData&) = delete;

    // Requires a single-buffer message (message assertion 13273) of at most
    // 1300 bytes; flushes first when it does not fit behind what is pending.
    void append(Message& m);
    // Sends what is pending in one write; nothing when nothing is.
    void flush();

    int len() const {
        return static_cast<int>(_cur - _buf.get());
    }

private:
    MessagingPort* const _port;
    std::unique_ptr<char[]> _buf;
    char* _cur;
};

}  // namespace telvo
