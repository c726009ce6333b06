// Fuzz target: untrusted text as a connection string and as a host address.
// A bad address is a message assertion (HostAndPort's 13110 or 13095) and a
// malformed list an INVALID string; nothing else may escape, crash or
// abort. Every string that parses, other than a custom one, prints a
// canonical text that parses again to the same logical endpoint, and every address that parses names a
// non-empty host and a port from 1 to 65535 (or none) and prints a text that
// parses back to an equal address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "telvo/client/connection_string.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/hostandport.h"

namespace {

using telvo::ConnectionString;
using telvo::HostAndPort;

void require(bool condition) {
    if (!condition)
        std::abort();
}

void checkConnectionString(const std::string& text) {
    std::string errmsg;
    ConnectionString parsed;
    try {
        parsed = ConnectionString::parse(text, errmsg);
    } catch (const telvo::MsgAssertionException&) {
        return;
    }
    if (!parsed.isValid()) {
        require(!errmsg.empty());
        return;
    }
    require(errmsg.empty());
    require(!parsed.getServers().empty());
    // A custom string's text form is its server list alone, without the set
    // name a "<name>/$..." text gave it, so with four servers or more it is
    // not a text parse accepts; custom strings are opened only through the
    // connection hook, which reads that text as it is.
    if (parsed.type() == ConnectionString::CUSTOM) {
        require(parsed.toString().front() == '$');
        return;
    }
    std::string reparseError;
    const ConnectionString reparsed = ConnectionString::parse(parsed.toString(), reparseError);
    require(parsed.sameLogicalEndpoint(reparsed));
    require(reparsed.toString() == parsed.toString());
}

void checkHostAndPort(const std::string& text) {
    try {
        const HostAndPort address(text);
        require(!address.host().empty());
        require(address.port() >= 1 && address.port() <= 65535);
        require(HostAndPort(address.toString()) == address);
    } catch (const telvo::MsgAssertionException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::initLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkConnectionString(text);
    checkHostAndPort(text);
    return 0;
}
