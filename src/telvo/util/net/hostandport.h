// HostAndPort: one server address, a host name or address text and an
// optional port (-1 when none was given, standing for the default database
// port). A small value, copied freely; it resolves nothing.
//
// Parsed from text, the host is everything before the last ':' (so a:b:27018
// has host a:b) and the port the text after it; a host in brackets keeps
// its brackets and the colons inside them ("[::1]" has no port, "[::1]:5"
// port 5), and resolution takes the address between them. The port text
// must be decimal digits only with a value from 1 to 65535; anything else is
// message assertion 13095 "HostAndPort: bad port #". An empty text or host is message assertion 13110
// "HostAndPort: host is empty".
#pragma once

#include <string>
#include <utility>

namespace telvo {

constexpr int kMaxPortNumber = 65535;

// The port of a "host:port" text: decimal digits only, with a value from 1
// to kMaxPortNumber; -1 for anything else (a sign, a space, trailing
// letters, an empty text, a value out of range), so that no text dials a
// port other than the one it names.
int parsePortNumber(const std::string& text);

class HostAndPort {
public:
    static constexpr int kDefaultPort = 27017;

    // The empty address: no host, no port.
    HostAndPort() = default;
    HostAndPort(std::string host, int port) : _host(std::move(host)), _port(port) {}
    // Parses "host" or "host:port" (see above).
    explicit HostAndPort(const char* text) {
        init(text);
    }
    explicit HostAndPort(const std::string& text) {
        init(text.c_str());
    }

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
    // Host texts byte for byte (a prefix first), then effective ports.
    bool operator<(const HostAndPort& other) const {
        const int byHost = _host.compare(other._host);
        return byHost != 0 ? byHost < 0 : port() < other.port();
    }

    // Whether the address reaches this very server, as the registered self
    // detector decides; false in a process that registered none.
    bool isSelf() const;

    // The address by which this server names itself to the members of a
    // replica set: the first bind address that is not a local one, with the
    // server's port; without one, the machine's host name (which must be
    // neither empty nor "localhost", verify) with the server's port.
    static HostAndPort selfAddress();

private:
    void init(const char* text);

    std::string _host;
    int _port = -1;
};

// The answer of HostAndPort::isSelf. The command layer, which can ask a
// server who it is, registers it while static objects are constructed;
// it must be safe to call from any thread.
using SelfDetector = bool (*)(const HostAndPort& address);
void setSelfDetector(SelfDetector detector);

}  // namespace telvo
