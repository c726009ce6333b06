// The numeric addresses of this machine's network interfaces and of a host
// name, for deciding whether an address names this machine. Both answer
// numeric texts as getnameinfo writes them ("127.0.0.1", "::1"), IPv4 and
// IPv6 alike, without a scope suffix. Safe from any thread; each call asks
// the kernel or the resolver afresh.
#pragma once

#include <string>
#include <vector>

namespace telvo::platform {

// Every address configured on an interface of this machine, the loopback
// interface included; empty when the kernel refuses the listing.
std::vector<std::string> localInterfaceAddresses();

// Every address the resolver gives for host (a name or a numeric text);
// empty when it resolves to nothing.
std::vector<std::string> resolveHostAddresses(const std::string& host);

}  // namespace telvo::platform
