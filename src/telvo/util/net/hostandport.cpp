#include "telvo/util/net/hostandport.h"

#include <cstring>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr int kMaxPort = 65535;

// The port of a "host:port" text: decimal digits only, 1 to 65535. Signs,
// spaces, trailing letters and out-of-range values would otherwise dial a
// port the user did not name.
int parsePort(const char* text) {
    const size_t length = std::strlen(text);
    bool valid = length > 0 && length <= 5;
    int port = 0;
    for (size_t i = 0; valid && i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            valid = false;
        else
            port = port * 10 + (text[i] - '0');
    }
    massert(13095, "HostAndPort: bad port #", valid && port >= 1 && port <= kMaxPort);
    return port;
}

}  // namespace

void HostAndPort::init(const char* text) {
    massert(13110, "HostAndPort: host is empty", *text);
    const char* colon = std::strrchr(text, ':');
    if (colon) {
        _port = parsePort(colon + 1);
        massert(13110, "HostAndPort: host is empty", colon > text);
        _host.assign(text, colon);
    } else {
        _host = text;
        _port = -1;
    }
}

}  // namespace telvo
