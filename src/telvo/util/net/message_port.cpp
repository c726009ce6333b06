#include "telvo/util/net/message_port.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "telvo/logger/log.h"
#include "telvo/util/net/socket.h"
#include "telvo/util/net/socket_exception.h"

namespace telvo {

namespace {

// What a web browser that knocks on the native port is told.
constexpr char kHttpNotice[] =
    "It looks like you are trying to access TelvoDB over HTTP on the native driver port.\n";

// The answer to the byte-order probe: 0x10203040, little-endian.
constexpr char kEndianAnswer[4] = {0x40, 0x30, 0x20, 0x10};

// Received buffers are allocated in whole kilobytes.
constexpr int kReceiveBufferGranule = 1024;

struct FreeDeleter {
    void operator()(char* p) const {
        std::free(p);
    }
};

// Every live port, so that closeAll can reach their sockets. Its mutex also
// orders a port's own shutdown against closeAll, so that a descriptor is
// never shut down by one thread while another closes it.
class Ports {
public:
    void insert(MessagingPort* p) {
        std::lock_guard<std::mutex> lk(_mutex);
        _ports.insert(p);
    }
    void erase(MessagingPort* p) {
        std::lock_guard<std::mutex> lk(_mutex);
        _ports.erase(p);
    }
    // Shuts down (without closing) the socket of every port whose tag has no
    // bit in common with mask; a thread blocked on one wakes with a socket
    // error, and the owner closes its descriptor.
    void closeAll(unsigned mask) {
        std::lock_guard<std::mutex> lk(_mutex);
        for (MessagingPort* p : _ports) {
            if (p->tag & mask)
                continue;
            p->socket()->shutdownForWakeUp();
        }
    }
    void closeSocket(Socket& socket) {
        std::lock_guard<std::mutex> lk(_mutex);
        socket.close();
    }

private:
    std::mutex _mutex;  // "Ports"
    std::set<MessagingPort*> _ports;
};

// Built on first use and never destroyed, so that ports made or destroyed
// during static construction and destruction still find it.
Ports& ports() {
    static Ports* const instance = new Ports;
    return *instance;
}

}  // namespace

bool opGetsReply(int op) {
    return op == dbQuery || op == dbGetMore;
}

// ---- PiggyBackData

PiggyBackData::PiggyBackData(MessagingPort* port)
    : _port(port), _buf(new char[kBufferSize]), _cur(_buf.get()) {}

PiggyBackData::~PiggyBackData() {
    try {
        flush();
    } catch (const std::exception& e) {
        log() << "caught exception (" << e.what() << ") in destructor ("
              << "telvo::PiggyBackData::~PiggyBackData"
              << ")";
    } catch (...) {
        log() << "caught unknown exception in destructor ("
              << "telvo::PiggyBackData::~PiggyBackData"
              << ")";
    }
}

void PiggyBackData::append(Message& m) {
    const int length = m.header()->len();
    verify(length >= kMsgHeaderSize && length <= kBufferSize);
    if (len() + length > kBufferSize)
        flush();
    massert(13273, "single data buffer expected", m.singleData());
    std::memcpy(_cur, m.singleData(), length);
    _cur += length;
}

void PiggyBackData::flush() {
    if (_cur == _buf.get())
        return;
    _port->send(_buf.get(), len(), "flush");
    _cur = _buf.get();
}

// ---- MessagingPort

MessagingPort::MessagingPort(int fd, const SockAddr& remote)
    : MessagingPort(std::make_shared<Socket>(fd, remote)) {}

MessagingPort::MessagingPort(double timeout, int logLevel)
    : MessagingPort(std::make_shared<Socket>(timeout, logLevel)) {}

MessagingPort::MessagingPort(std::shared_ptr<Socket> socket) : _psock(std::move(socket)) {
    verify(_psock);
    ports().insert(this);
}

MessagingPort::~MessagingPort() {
    // The port leaves the registry first, so that closeAll never reaches a
    // socket whose descriptor is being closed here.
    ports().erase(this);
    _piggyBackData.reset();
    _psock->close();
}

void MessagingPort::shutdown() {
    ports().closeSocket(*_psock);
}

void MessagingPort::setSocketTimeout(double timeout) {
    _psock->setTimeout(timeout);
}

void MessagingPort::closeAllSockets(unsigned mask) {
    ports().closeAll(mask);
}

bool MessagingPort::recv(Message& m) {
    try {
        MsgData header;
        for (;;) {
            // A peer that hangs up between messages ends the connection as
            // a closed receive does, without a thrown exception.
            if (!_psock->recvUnlessClosed(reinterpret_cast<char*>(&header), kMsgHeaderSize)) {
                logReceiveFailure(SocketException::CLOSED, nullptr);
                m.reset();
                return false;
            }
            if (std::memcmp(&header, "GET ", 4) == 0) {
                LOG(_psock->getLogLevel()) << kHttpNotice;
                const std::string answer =
                    std::string("HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                                "Content-Length: ") +
                    std::to_string(sizeof(kHttpNotice) - 1) + "\r\n\r\n" + kHttpNotice;
                send(answer.data(), static_cast<int>(answer.size()), "http");
                return false;
            }
            if (header.len() != -1)
                break;
            send(kEndianAnswer, sizeof(kEndianAnswer), "endian");
            _psock->setHandshakeReceived();
        }

        const int length = header.len();
        if (_psock->isAwaitingHandshake() && header.responseTo() != 0 && header.responseTo() != -1)
            uassertFailed(17133, "SSL handshake requested, SSL feature not available in this build");
        if (length < kMsgHeaderSize || length > kMaxMessageSizeBytes) {
            log() << "recv(): message len " << length << " is invalid. Min " << kMsgHeaderSize
                  << " Max: " << kMaxMessageSizeBytes;
            return false;
        }
        _psock->setHandshakeReceived();

        const int bufferSize = (length + kReceiveBufferGranule - 1) & ~(kReceiveBufferGranule - 1);
        std::unique_ptr<char, FreeDeleter> md(static_cast<char*>(std::malloc(bufferSize)));
        verify(md);
        std::memcpy(md.get(), &header, kMsgHeaderSize);
        _psock->recv(md.get() + kMsgHeaderSize, length - kMsgHeaderSize);

        verify(m.empty());
        m.setData(reinterpret_cast<MsgData*>(md.release()), true);
        return true;
    } catch (const SocketException& e) {
        logReceiveFailure(e.type(), &e);
        m.reset();
        return false;
    }
}

void MessagingPort::logReceiveFailure(SocketException::Type type, const SocketException* thrown) const {
    const int level = _psock->getLogLevel() + (type == SocketException::CLOSED ? 1 : 0);
    LOG(level) << "SocketException: remote: " << remote().toString() << " error: "
               << (thrown ? thrown->toString() : SocketException(type, _psock->remoteString()).toString());
}

void MessagingPort::say(Message& toSend, int responseTo) {
    verify(!toSend.empty());
    MsgData* header = toSend.header();
    header->setId(nextMessageId());
    header->setResponseTo(responseTo);

    if (_piggyBackData && _piggyBackData->len()) {
        // A message in pieces cannot join the buffer; it follows the
        // pending bytes instead.
        if (toSend.singleData() &&
            _piggyBackData->len() + header->len() <= PiggyBackData::kBufferSize) {
            _piggyBackData->append(toSend);
            _piggyBackData->flush();
            return;
        }
        _piggyBackData->flush();
    }
    sendMessage(toSend, "say");
}

void MessagingPort::piggyBack(Message& toSend) {
    MsgData* header = toSend.header();
    if (header->len() > PiggyBackData::kBufferSize) {
        say(toSend);
        return;
    }
    header->setId(nextMessageId());
    header->setResponseTo(0);
    if (!_piggyBackData)
        _piggyBackData = std::make_unique<PiggyBackData>(this);
    _piggyBackData->append(toSend);
}

bool MessagingPort::call(Message& toSend, Message& response) {
    say(toSend);
    return recvResponse(toSend, response);
}

bool MessagingPort::recvResponse(const Message& sent, Message& response) {
    if (!recv(response))
        return false;
    const MsgData* got = response.header();
    const MsgData* expected = sent.header();
    if (got->responseTo() == expected->id())
        return true;
    error() << "MessagingPort::call() wrong id got:" << std::hex
            << static_cast<unsigned>(got->responseTo()) << " expect:"
            << static_cast<unsigned>(expected->id()) << '\n'
            << std::dec << "  toSend op: " << sent.operation() << '\n'
            << "  response msgid:" << got->id() << '\n'
            << "  response len:  " << got->len() << '\n'
            << "  response op:  " << response.operation() << '\n'
            << "  remote: " << _psock->remoteString();
    verify(got->responseTo() == expected->id());
    return false;
}

void MessagingPort::reply(Message& received, Message& response) {
    say(response, received.header()->id());
}

void MessagingPort::reply(Message&, Message& response, int responseTo) {
    say(response, responseTo);
}

void MessagingPort::send(const char* data, int length, const char* context) {
    _psock->send(data, length, context);
}

void MessagingPort::send(const std::vector<std::pair<char*, int>>& pieces, const char* context) {
    _psock->send(pieces, context);
}

void MessagingPort::sendMessage(const Message& m, const char* context) {
    if (m.empty())
        return;
    if (m.singleData())
        send(m.singleData(), m.header()->len(), context);
    else
        send(m.pieces(), context);
}

HostAndPort MessagingPort::remote() const {
    if (_remoteParsed.empty()) {
        const SockAddr peer = _psock->remoteAddr();
        _remoteParsed = HostAndPort(peer.getAddr(), peer.getPort());
    }
    return _remoteParsed;
}

unsigned MessagingPort::remotePort() const {
    return _psock->remoteAddr().getPort();
}

SockAddr MessagingPort::remoteAddr() const {
    return _psock->remoteAddr();
}

SockAddr MessagingPort::localAddr() const {
    return _psock->localAddr();
}

}  // namespace telvo
