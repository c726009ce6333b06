/*
 * Turns two system lists, the interface entries and the resolver's answers, into vectors of
 * numeric address texts. Every entry goes through numericAddressText, which gives an empty string
 * for what it cannot express, and then addDistinct, which drops empties and repeats and keeps
 * first-seen order. A failed query gives an empty vector, the same as a list with no usable
 * address.
 */
#include "telvo/platform/interface_addresses.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace telvo::platform {
namespace {

// The numeric text of an IPv4 or IPv6 address, with any "%scope" removed;
// empty for other families or when getnameinfo fails.
std::string numericAddressText(const sockaddr* address) {
    // getifaddrs lists entries with a null address and link-layer entries of other families; both
    // end here as empty text.
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return std::string();
    const socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char text[NI_MAXHOST] = {};
    if (getnameinfo(address, length, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0)
        return std::string();
    std::string result = text;
    // "fe80::1%eth0" becomes "fe80::1", so the same link-local address on two interfaces is stored
    // once.
    const std::size_t scope = result.find('%');
    if (scope != std::string::npos)
        result.resize(scope);
    return result;
}

void addDistinct(std::vector<std::string>* out, std::string text) {
    if (!text.empty() && std::find(out->begin(), out->end(), text) == out->end())
        out->push_back(std::move(text));
}

}  // namespace

std::vector<std::string> localInterfaceAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
        addDistinct(&addresses, numericAddressText(entry->ifa_addr));
    freeifaddrs(list);
    return addresses;
}

std::vector<std::string> resolveHostAddresses(const std::string& host) {
    std::vector<std::string> addresses;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // With no socket type set, the resolver would repeat an address for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answers) != 0)
        return addresses;
    for (const addrinfo* answer = answers; answer; answer = answer->ai_next)
        addDistinct(&addresses, numericAddressText(answer->ai_addr));
    freeaddrinfo(answers);
    return addresses;
}

}  // namespace telvo::platform
