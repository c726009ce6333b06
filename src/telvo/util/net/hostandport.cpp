/*
 * Parses "host:port" texts into HostAndPort values and answers which address stands for this
 * server. Parsing goes through init, which lets parsePortNumber judge the port text and turns its
 * -1 into a message assertion. Self detection is a call through one process-wide function pointer,
 * while selfAddress reads the bind addresses and port from the server options and falls back to
 * the machine's host name.
 */
#include "telvo/util/net/hostandport.h"

#include <atomic>
#include <charconv>
#include <cstring>

#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

int parsePortNumber(const std::string& text) {
    int port = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no leading space or '+', but it does read "-5", which the range test below
    // refuses. Comparing last with end refuses "12x", where reading stops after 12.
    const auto [last, error] = std::from_chars(text.data(), end, port);
    if (error != std::errc() || last != end || port < 1 || port > kMaxPortNumber)
        return -1;
    return port;
}

void HostAndPort::init(const char* text) {
    massert(13110, "HostAndPort: host is empty", *text);
    const char* colon = std::strrchr(text, ':');
    // The colons of a bracketed IPv6 address are its own, not a port's.
    const char* closingBracket = std::strrchr(text, ']');
    // In "[::1]" the last colon (index 3) lies before the bracket (index 4), so there is no port;
    // in "[::1]:5" it lies after it.
    if (text[0] == '[' && colon && closingBracket && colon < closingBracket)
        colon = nullptr;
    if (colon) {
        // The port is judged before the host, so ":abc" fails with 13095 and ":27017" with 13110.
        _port = parsePortNumber(colon + 1);
        massert(13095, "HostAndPort: bad port #", _port > 0);
        massert(13110, "HostAndPort: host is empty", colon > text);
        _host.assign(text, colon);
    } else {
        _host = text;
        _port = -1;
    }
}

namespace {
// Constant-initialized, so a registration made while other static objects are constructed is not
// overwritten later.
std::atomic<SelfDetector> registeredSelfDetector{nullptr};
}  // namespace

void setSelfDetector(SelfDetector detector) {
    registeredSelfDetector.store(detector);
}

bool HostAndPort::isSelf() const {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // registers meanwhile.
    const SelfDetector detector = registeredSelfDetector.load();
    return detector ? detector(*this) : false;
}

namespace {

// A loopback name or address, or the anonymous Unix socket.
bool isLocalAddressText(const std::string& host) {
    return host == "localhost" || host.starts_with("127.") || host == "anonymous unix socket";
}

}  // namespace

HostAndPort HostAndPort::selfAddress() {
    const int port = serverGlobalParams.port;
    const std::string& bindAddresses = serverGlobalParams.bind_ip;
    std::size_t start = 0;
    while (start < bindAddresses.size()) {
        const std::size_t comma = bindAddresses.find(',', start);
        const std::string address =
            bindAddresses.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        verify(!address.starts_with("#"));
        if (!address.empty() && !isLocalAddressText(address))
            return HostAndPort(address, port);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    const std::string host = getHostName();
    verify(!host.empty());
    verify(host != "localhost");
    return HostAndPort(host, port);
}

}  // namespace telvo
