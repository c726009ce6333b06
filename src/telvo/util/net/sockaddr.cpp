/*
 * Builds, prints and compares socket addresses, and answers questions about this machine's names.
 * A SockAddr holds raw storage whose family field decides how it is read, so nearly every method
 * switches on getType() before it casts. Resolving a host can fail without an exception: the
 * object then holds the any-address and is marked invalid, so callers check isValid() before they
 * use it. A process-wide flag decides whether resolving may yield IPv6 addresses.
 */
#include "telvo/util/net/sockaddr.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/logger/log.h"
#include "telvo/platform/host_name.h"
#include "telvo/platform/os_error.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

namespace {

// Read each time a host is resolved, so a change affects addresses built later and leaves existing
// ones as they are. Until it is switched on, hosts resolve to IPv4 only.
std::atomic<bool> ipv6Enabled{false};

// Being declared noreturn, it lets the switches below end in it without a return value.
[[noreturn]] void unsupportedFamily() {
    massertFailed(13078, "unsupported address family");
}

// Clears the whole storage first, so nothing that a failed lookup left behind survives. Port and
// address are stored in network byte order, and the port must fit 16 bits.
void setAnyAddress(SockAddr* address, int port) {
    std::memset(&address->sa, 0, sizeof(address->sa));
    sockaddr_in& in = address->as<sockaddr_in>();
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    address->addressSize = sizeof(sockaddr_in);
}

// An address no longer than its two-byte family field carries no path, which is how an unnamed
// unix socket looks. A path may fill sun_path without a closing zero byte, hence the bounded
// length.
std::string unixPath(const SockAddr& address) {
    if (address.addressSize <= 2)
        return "anonymous unix socket";
    const sockaddr_un& un = address.as<sockaddr_un>();
    const std::size_t maxLength = sizeof(un.sun_path);
    return std::string(un.sun_path, strnlen(un.sun_path, maxLength));
}

}  // namespace

const SockAddr unknownAddress(0);

// The size covers the whole storage, so there is room for an address of any family. Until one is
// filled in, getAddr() gives "(NONE)" and getPort() 0.
SockAddr::SockAddr() : addressSize(sizeof(sockaddr_storage)) {
    std::memset(&sa, 0, sizeof(sa));
    sa.ss_family = AF_UNSPEC;
}

SockAddr::SockAddr(int sourcePort) {
    setAnyAddress(this, sourcePort);
}

SockAddr::SockAddr(const char* iporhost, int port) {
    std::string target = iporhost;
    // Replaced before any lookup, so "localhost" means the IPv4 loopback address even when IPv6 is
    // enabled.
    if (target == "localhost")
        target = "127.0.0.1";
    // "[address]" is an IPv6 address written with the brackets that keep its
    // colons apart from a port's.
    if (target.size() >= 2 && target.front() == '[' && target.back() == ']')
        target = target.substr(1, target.size() - 2);
    uassert(13080, "no unix socket support in this build", target.find('/') == std::string::npos);

    const int family = IPv6Enabled() ? AF_UNSPEC : AF_INET;
    const std::string service = std::to_string(port);
    std::memset(&sa, 0, sizeof(sa));
    socklen_t length = 0;
    // The second attempt differs only in the fifth argument and is made only when the first finds
    // no such host. Any other error goes straight to the failure branch below.
    int result =
        platform::resolveFirstAddress(target.c_str(), service.c_str(), family, true, &sa, &length);
    if (platform::isHostNotFound(result))
        result = platform::resolveFirstAddress(
            target.c_str(), service.c_str(), family, false, &sa, &length);
    platform::setLastSocketError(result);

    if (result != 0) {
        // The any-address is kept as the stored value, but an address that
        // did not resolve is marked so that nobody dials 0.0.0.0 (which on
        // Linux reaches this machine) in place of the host asked for.
        if (target != "0.0.0.0") {
            _resolveError = getAddrInfoStrError(result);
            _unresolvedHost = target;
            _isValid = false;
            log() << "getaddrinfo(\"" << target << "\") failed: " << _resolveError;
        }
        setAnyAddress(this, port);
        return;
    }
    fassert(16501, length <= sizeof(sockaddr_storage));
    addressSize = length;
}

unsigned SockAddr::getPort() const {
    switch (getType()) {
        case AF_INET:
            return ntohs(as<sockaddr_in>().sin_port);
        case AF_INET6:
            return ntohs(as<sockaddr_in6>().sin6_port);
        case AF_UNIX:
        case AF_UNSPEC:
            return 0;
        default:
            unsupportedFamily();
    }
}

std::string SockAddr::getAddr() const {
    switch (getType()) {
        case AF_INET:
        case AF_INET6: {
            std::string text;
            // Asks for the numeric form, so printing an address does not depend on a host name
            // being found for it.
            const int result = platform::numericHostText(raw(), addressSize, &text);
            platform::setLastSocketError(result);
            massert(13082, std::string("getnameinfo error ") + getAddrInfoStrError(result), result == 0);
            return text;
        }
        case AF_UNIX:
            return unixPath(*this);
        case AF_UNSPEC:
            return "(NONE)";
        default:
            unsupportedFamily();
    }
}

std::string SockAddr::toString(bool includePort) const {
    std::string out = getAddr();
    if (includePort && (getType() == AF_INET || getType() == AF_INET6))
        out += ":" + std::to_string(getPort());
    return out;
}

bool SockAddr::isLocalHost() const {
    switch (getType()) {
        case AF_INET:
            return getAddr() == "127.0.0.1";
        case AF_INET6:
            return getAddr() == "::1";
        case AF_UNIX:
            return true;
        default:
            return false;
    }
}

// Validity is not compared: an address that failed to resolve equals a real any-address with the
// same port. Two unspecified addresses are equal.
bool SockAddr::operator==(const SockAddr& other) const {
    if (getType() != other.getType())
        return false;
    if (getPort() != other.getPort())
        return false;
    switch (getType()) {
        case AF_INET:
            return as<sockaddr_in>().sin_addr.s_addr == other.as<sockaddr_in>().sin_addr.s_addr;
        case AF_INET6:
            return std::memcmp(&as<sockaddr_in6>().sin6_addr, &other.as<sockaddr_in6>().sin6_addr,
                               sizeof(in6_addr)) == 0;
        case AF_UNIX:
            return unixPath(*this) == unixPath(other);
        case AF_UNSPEC:
            return true;
        default:
            unsupportedFamily();
    }
}

bool SockAddr::operator<(const SockAddr& other) const {
    const int16_t family = static_cast<int16_t>(getType());
    const int16_t otherFamily = static_cast<int16_t>(other.getType());
    if (family != otherFamily)
        return family < otherFamily;
    if (getPort() != other.getPort())
        return getPort() < other.getPort();
    switch (getType()) {
        case AF_INET:
            // The stored network-order word read as a native number.
            return as<sockaddr_in>().sin_addr.s_addr < other.as<sockaddr_in>().sin_addr.s_addr;
        case AF_INET6:
            return std::memcmp(&as<sockaddr_in6>().sin6_addr, &other.as<sockaddr_in6>().sin6_addr,
                               sizeof(in6_addr)) < 0;
        case AF_UNIX:
            return unixPath(*this) < unixPath(other);
        case AF_UNSPEC:
            return false;
        default:
            unsupportedFamily();
    }
}

std::string getHostName() {
    std::string name;
    const bool read = platform::readHostName(&name);
    // Taken at once, before logging or any other call can replace the system's error code.
    const int errorCode = platform::lastSystemError();
    if (!read || name.empty()) {
        log() << "can't get this server's hostname " << errnoWithDescription(errorCode);
        return std::string();
    }
    return name;
}

std::string getHostNameCached() {
    static std::mutex cacheMutex;
    // Empty means not known yet, which is why an empty answer may be stored without being
    // remembered.
    static std::string cached;
    {
        std::lock_guard<std::mutex> lk(cacheMutex);
        if (!cached.empty())
            return cached;
    }
    // Asked without the lock, so a slow answer does not block other callers. Two threads that both
    // found the cache empty may therefore both ask.
    std::string name = getHostName();
    std::lock_guard<std::mutex> lk(cacheMutex);
    cached = name;
    return name;
}

std::string prettyHostName() {
    std::string name = getHostNameCached();
    if (serverGlobalParams.port != ServerGlobalParams::kDefaultPort)
        name += ":" + std::to_string(serverGlobalParams.port);
    return name;
}

std::string lookupHostAddress(const char* host) {
    const SockAddr address(host, 0);
    if (!address.isValid())
        return std::string();
    std::string text = address.getAddr();
    return text == "0.0.0.0" ? std::string() : text;
}

// With the directory "/tmp" and port 1234 this gives "/tmp/telvodb-1234.sock". The SockAddr
// constructor that takes a host refuses any text with a slash, so the path cannot be passed to it.
std::string makeUnixSockPath(int port) {
    return serverGlobalParams.socketDirectory + "/telvodb-" + std::to_string(port) + ".sock";
}

std::string getAddrInfoStrError(int code) {
    // Resolver codes are not errno values on this platform: the resolver's
    // own message stands in for the system's, in errnoWithDescription's form.
    return "errno:" + std::to_string(code) + " " + platform::resolverErrorText(code);
}

void enableIPv6(bool state) {
    ipv6Enabled.store(state);
}

bool IPv6Enabled() {
    return ipv6Enabled.load();
}

}  // namespace telvo
