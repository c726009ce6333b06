// FakeMessagingPort: a port that has a connection number and a fixed peer
// but no socket; replies go nowhere. For tests of code that keeps a port
// only for its number and its peer's address. For tests only.
#pragma once

#include <utility>

#include "telvo/util/net/message_port.h"

namespace telvo::unittest {

class FakeMessagingPort : public AbstractMessagingPort {
public:
    explicit FakeMessagingPort(long long connectionId, HostAndPort peer = HostAndPort())
        : _peer(std::move(peer)) {
        setConnectionId(connectionId);
    }
    void reply(Message&, Message&) override {}
    void reply(Message&, Message&, int) override {}
    HostAndPort remote() const override {
        return _peer;
    }
    unsigned remotePort() const override {
        return _peer.port();
    }
    SockAddr remoteAddr() const override {
        return SockAddr();
    }
    SockAddr localAddr() const override {
        return SockAddr();
    }

private:
    const HostAndPort _peer;
};

}  // namespace telvo::unittest
