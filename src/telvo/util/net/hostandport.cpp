#include "telvo/util/net/hostandport.h"

#include <atomic>
#include <charconv>
#include <cstring>

#include "telvo/foundation/assert_util.h"

namespace telvo {

int parsePortNumber(const std::string& text) {
    int port = 0;
    const char* end = text.data() + text.size();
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
    if (text[0] == '[' && colon && closingBracket && colon < closingBracket)
        colon = nullptr;
    if (colon) {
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
std::atomic<SelfDetector> registeredSelfDetector{nullptr};
}  // namespace

void setSelfDetector(SelfDetector detector) {
    registeredSelfDetector.store(detector);
}

bool HostAndPort::isSelf() const {
    const SelfDetector detector = registeredSelfDetector.load();
    return detector ? detector(*this) : false;
}

}  // namespace telvo
