// AbstractMessagingPort: the transport of one client connection, through
// which requests arrive and replies leave. A client record keeps a pointer
// to its connection's port (not owned) for the connection number and the
// peer's address.
//
// A port is used by its connection's thread; the connection number is set
// once, before the port is handed to that thread.
#pragma once

#include "telvo/util/net/hostandport.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class AbstractMessagingPort {
public:
    AbstractMessagingPort() = default;
    AbstractMessagingPort(const AbstractMessagingPort&) = delete;
    AbstractMessagingPort& operator=(const AbstractMessagingPort&) = delete;
    virtual ~AbstractMessagingPort() = default;

    // The peer's address.
    virtual HostAndPort remote() const = 0;

    // 0 until the listener numbers the connection; numbered only once.
    long long connectionId() const {
        return _connectionId;
    }
    void setConnectionId(long long id) {
        verify(_connectionId == 0);
        _connectionId = id;
    }

    // Owners set bits to keep the port open when all ports are closed.
    unsigned tag = 0;

private:
    long long _connectionId = 0;
};

}  // namespace telvo
