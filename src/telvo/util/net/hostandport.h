// HostAndPort: one server address, a host name or address text and an
// optional port (-1 when none was given, standing for the default database
// port). A small value, copied freely; it resolves nothing.
#pragma once

#include <string>
#include <utility>

namespace telvo {

class HostAndPort {
public:
    static constexpr int kDefaultPort = 27017;

    // The empty address: no host, no port.
    HostAndPort() = default;
    HostAndPort(std::string host, int port) : _host(std::move(host)), _port(port) {}

    const std::string& host() const {
        return _host;
    }
    // The effective port: the given one, else the default.
    int port() const {
        return _port >= 0 ? _port : kDefaultPort;
    }
    bool hasPort() const {
        return _port >= 0;
    }
    bool empty() const {
        return _host.empty() && _port < 0;
    }

    // The host alone, or the host, ":" and the effective port.
    std::string toString(bool includePort = true) const {
        if (!includePort)
            return _host;
        return _host + ":" + std::to_string(port());
    }

    // Host texts byte for byte and effective ports.
    bool operator==(const HostAndPort& other) const {
        return _host == other._host && port() == other.port();
    }
    bool operator!=(const HostAndPort& other) const {
        return !(*this == other);
    }

private:
    std::string _host;
    int _port = -1;
};

}  // namespace telvo
