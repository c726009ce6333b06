// SockAddr: one endpoint address of any socket family, resolved from a host
// name or numeric text and a port; it prints, compares and orders, and hands
// its stored bytes to the socket calls. A plain value, copied freely.
//
// Beside it: the machine's host names (the name, cached after its first
// non-empty answer, and the name with the server port for messages), a
// host's numeric address, the local-socket path of a port, the resolver's
// error texts and the process-wide IPv6 switch.
//
// Thread safety: SockAddr values are not shared. The host-name cache is
// guarded by its own mutex. The IPv6 switch is set during option storage,
// before any connection work, and only read afterwards.
#pragma once

#include <string>

#include "telvo/platform/socket_calls.h"

namespace telvo {

class SockAddr {
public:
    // The unset address: family AF_UNSPEC, all zero, addressSize the whole
    // storage.
    SockAddr();
    // AF_INET, the any-address 0.0.0.0 with that port.
    explicit SockAddr(int sourcePort);
    // The resolved address of iporhost ("localhost" is 127.0.0.1; a text in
    // brackets, "[::1]", is the address between them). A '/' in
    // the text fails with uassert 13080 before any lookup. A failed lookup is
    // logged (not for "0.0.0.0") and leaves an unresolved address: isValid()
    // is false, resolveError() holds the resolver's text, and the stored
    // address is the any-address with the port, which no caller may dial.
    SockAddr(const char* iporhost, int port);

    // False only for an address whose resolution failed.
    bool isValid() const {
        return _isValid;
    }
    // The resolver's error text of an unresolved address, and the host text
    // that failed to resolve; both empty otherwise.
    const std::string& resolveError() const {
        return _resolveError;
    }
    const std::string& unresolvedHost() const {
        return _unresolvedHost;
    }

    // The family (AF_UNSPEC, AF_UNIX, AF_INET, AF_INET6).
    int getType() const {
        return sa.ss_family;
    }
    // The port in host byte order; 0 for AF_UNSPEC and AF_UNIX. Other
    // families: massert 13078.
    unsigned getPort() const;
    // "(NONE)", the local-socket path ("anonymous unix socket" when
    // addressSize is 2 or less) or the numeric text. Other families: massert
    // 13078; a getnameinfo failure: massert 13082.
    std::string getAddr() const;
    // getAddr, then ":" and the port for AF_INET and AF_INET6 when includePort.
    std::string toString(bool includePort = true) const;
    // AF_UNIX, 127.0.0.1 and ::1.
    bool isLocalHost() const;

    // Family, port, then the address (IPv6 flow and scope not compared).
    bool operator==(const SockAddr& other) const;
    bool operator!=(const SockAddr& other) const {
        return !(*this == other);
    }
    // Family (signed 16-bit), port, then the address.
    bool operator<(const SockAddr& other) const;

    // The stored address for the socket calls.
    const sockaddr* raw() const {
        return reinterpret_cast<const sockaddr*>(&sa);
    }
    sockaddr* raw() {
        return reinterpret_cast<sockaddr*>(&sa);
    }
    // Typed views: sockaddr_in, sockaddr_in6 or sockaddr_un.
    template <typename T>
    T& as() {
        return *reinterpret_cast<T*>(&sa);
    }
    template <typename T>
    const T& as() const {
        return *reinterpret_cast<const T*>(&sa);
    }

    // The number of meaningful bytes in sa.
    socklen_t addressSize;
    sockaddr_storage sa;

private:
    bool _isValid = true;
    std::string _resolveError;
    std::string _unresolvedHost;
};

// The IPv4 any-address with port 0.
extern const SockAddr unknownAddress;

// The host name, or the empty string (with a log line) when there is none.
std::string getHostName();
// getHostName remembered after its first non-empty answer; an empty answer
// is not remembered, so the next call asks again.
std::string getHostNameCached();
// The cached host name, and ":" with the server port when that port is not
// the default one.
std::string prettyHostName();
// The numeric address text of a host; empty when it does not resolve or
// resolves to "0.0.0.0".
std::string lookupHostAddress(const char* host);
// The server's socket directory, "/telvodb-", the port and ".sock".
std::string makeUnixSockPath(int port);
// The resolver's message for its result code, with the code.
std::string getAddrInfoStrError(int code);

void enableIPv6(bool state = true);
bool IPv6Enabled();

}  // namespace telvo
