/*
 * Checks how SockAddr resolves, prints, compares and refuses addresses, and what the host-name
 * helpers beside it answer. Addresses come from text, from a bare port or, for local sockets, from
 * bytes written straight into the storage, because the constructor refuses a path. Captured log
 * lines and assertion codes let a test tell a lookup that failed from one that never ran. Two
 * process-wide settings are changed on the way, the IPv6 switch and the server port, and each test
 * that changes one has to put it back.
 */
#include "telvo/util/net/sockaddr.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "telvo/platform/socket_calls.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// Turns the IPv6 switch on for one scope and back off after it.
class ScopedIPv6 {
public:
    ScopedIPv6() {
        enableIPv6(true);
    }
    // Switches off rather than back to an earlier state, so two of these must not be nested. As a
    // destructor it also runs when an ASSERT leaves the test early.
    ~ScopedIPv6() {
        enableIPv6(false);
    }
};

// True when this machine can bind the IPv6 loopback.
bool ipv6LoopbackAvailable() {
    const int fd = platform::createSocket(AF_INET6);
    if (fd < 0)
        return false;
    // The port stays 0 from the zeroed structure, so the system picks a free one and the bind
    // cannot collide with a running server.
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool bound =
        platform::bindSocket(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) == 0;
    platform::closeSocket(fd);
    return bound;
}

// Builds an AF_UNIX address in place. The path must fit in sun_path; its terminating zero comes
// from the all-zero storage and is not counted in addressSize, so "/a" gives the offset of
// sun_path plus 2.
SockAddr unixAddress(const std::string& path) {
    SockAddr address;
    sockaddr_un& un = address.as<sockaddr_un>();
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    address.addressSize = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return address;
}

TEST(SockAddrTest, ResolvesAndPrintsNumericAndLocalhostTargets) {
    struct Case {
        const char* target;
        int port;
        const char* withPort;
        const char* withoutPort;
        bool isLocalHost;
    };
    const Case cases[] = {
        {"localhost", 27017, "127.0.0.1:27017", "127.0.0.1", true},
        {"127.0.0.1", 1, "127.0.0.1:1", "127.0.0.1", true},
        {"10.0.0.1", 80, "10.0.0.1:80", "10.0.0.1", false},
        {"0.0.0.0", 5, "0.0.0.0:5", "0.0.0.0", false},
    };
    for (const Case& c : cases) {
        unittest::LogCapture capture;
        const SockAddr address(c.target, c.port);
        EXPECT_TRUE(address.isValid()) << c.target;
        EXPECT_EQ(AF_INET, address.getType()) << c.target;
        EXPECT_EQ(static_cast<unsigned>(c.port), address.getPort()) << c.target;
        EXPECT_EQ(c.withPort, address.toString()) << c.target;
        EXPECT_EQ(c.withoutPort, address.toString(false)) << c.target;
        EXPECT_EQ(c.isLocalHost, address.isLocalHost()) << c.target;
        EXPECT_EQ(sizeof(sockaddr_in), address.addressSize) << c.target;
        EXPECT_EQ(0, capture.count("getaddrinfo")) << c.target;
    }
}

TEST(SockAddrTest, OnlyLowerCaseLocalhostIsSubstituted) {
    // "LOCALHOST" goes to the resolver as written: the address is whatever
    // the resolver answers for it.
    sockaddr_storage resolved{};
    socklen_t length = 0;
    const int code = platform::resolveFirstAddress("LOCALHOST", "7", AF_INET, false, &resolved, &length);
    const SockAddr address("LOCALHOST", 7);
    ASSERT_EQ(code == 0, address.isValid());
    // Comparing up to the length the direct lookup reported covers family, port and address, but
    // not the unused rest of the storage.
    if (code == 0)
        EXPECT_EQ(0, std::memcmp(&resolved, &address.sa, length));
    else
        EXPECT_EQ("LOCALHOST", address.unresolvedHost());
}

TEST(SockAddrTest, AFailedLookupIsLoggedAndMarksTheAddressUnresolved) {
    // With the IPv6 switch off an IPv6 text cannot resolve, and no name
    // server is asked.
    unittest::LogCapture capture;
    const SockAddr address("::1", 4321);
    EXPECT_FALSE(address.isValid());
    EXPECT_EQ("::1", address.unresolvedHost());
    EXPECT_FALSE(address.resolveError().empty());
    EXPECT_EQ(1, capture.count("getaddrinfo(\"::1\") failed: " + address.resolveError()));
    // The printed text looks like a usable address with its port, so only isValid() tells that the
    // lookup failed.
    EXPECT_EQ("0.0.0.0:4321", address.toString());
    EXPECT_EQ("", lookupHostAddress("::1"));
}

TEST(SockAddrTest, ASlashIsRefusedBeforeAnyLookup) {
    unittest::LogCapture capture;
    const auto thrown = unittest::thrownException([] { SockAddr("/tmp/telvodb-27017.sock", 0); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13080, thrown->code);
    EXPECT_EQ("no unix socket support in this build", thrown->message);
    // A path handed to the resolver would fail and leave a getaddrinfo line, so a count of 0 shows
    // that the refusal came first.
    EXPECT_EQ(0, capture.count("getaddrinfo"));
}

TEST(SockAddrTest, ResolvesIPv6OnlyWithTheSwitchOn) {
    if (!ipv6LoopbackAvailable())
        GTEST_SKIP() << "::1 cannot be bound here";
    // Has to stand before the first SockAddr: with the switch off, "::1" does not resolve.
    ScopedIPv6 ipv6;
    const SockAddr address("::1", 27017);
    ASSERT_TRUE(address.isValid());
    EXPECT_EQ(AF_INET6, address.getType());
    // The printed form has no brackets; the port is what follows the last colon.
    EXPECT_EQ("::1:27017", address.toString());
    EXPECT_EQ("::1", address.toString(false));
    EXPECT_TRUE(address.isLocalHost());
    // The brackets that keep an address's colons apart from a port's are
    // not part of the address.
    const SockAddr bracketed("[::1]", 27017);
    ASSERT_TRUE(bracketed.isValid());
    EXPECT_TRUE(bracketed == address);

    // Scope ids are not compared.
    SockAddr scoped = address;
    scoped.as<sockaddr_in6>().sin6_scope_id = 3;
    EXPECT_TRUE(scoped == address);
    // Neither is below the other, in step with equality. Otherwise an ordered container could hold
    // two equal addresses as separate keys.
    EXPECT_FALSE(scoped < address);
    EXPECT_FALSE(address < scoped);
}

TEST(SockAddrTest, UnsetAndLocalSocketAddressesPrintWithoutAPort) {
    const SockAddr unset;
    EXPECT_EQ(AF_UNSPEC, unset.getType());
    EXPECT_EQ(sizeof(sockaddr_storage), unset.addressSize);
    EXPECT_EQ("(NONE)", unset.toString());
    EXPECT_EQ(0u, unset.getPort());
    EXPECT_FALSE(unset.isLocalHost());

    const SockAddr path = unixAddress("/tmp/telvodb-1.sock");
    EXPECT_EQ("/tmp/telvodb-1.sock", path.toString());
    EXPECT_EQ(0u, path.getPort());
    EXPECT_TRUE(path.isLocalHost());

    SockAddr anonymous = unixAddress("");
    // Set outright, so that the case sits on getAddr's limit of 2 whatever the offset of sun_path
    // is.
    anonymous.addressSize = 2;
    EXPECT_EQ("anonymous unix socket", anonymous.getAddr());

    EXPECT_EQ("0.0.0.0:0", unknownAddress.toString());
    EXPECT_EQ("0.0.0.0:9", SockAddr(9).toString());
}

TEST(SockAddrTest, EqualityAndOrderGoByFamilyPortThenAddress) {
    struct Case {
        SockAddr lower;
        SockAddr higher;
    };
    const Case cases[] = {
        {SockAddr("10.0.0.2", 1), SockAddr("10.0.0.1", 2)},  // the port before the address
        {SockAddr("10.0.0.1", 1), SockAddr("10.0.0.2", 1)},
        {SockAddr(), SockAddr("10.0.0.1", 1)},               // AF_UNSPEC before AF_INET
        {unixAddress("/a"), SockAddr("10.0.0.1", 0)},        // AF_UNIX before AF_INET
        {unixAddress("/a"), unixAddress("/b")},
    };
    // Each pair is tried in both directions, so an order that calls both sides smaller, or
    // neither, fails.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.lower < c.higher) << c.lower.toString() << " < " << c.higher.toString();
        EXPECT_FALSE(c.higher < c.lower) << c.higher.toString() << " < " << c.lower.toString();
        EXPECT_TRUE(c.lower != c.higher) << c.lower.toString();
    }
    EXPECT_TRUE(SockAddr("10.0.0.1", 1) == SockAddr("10.0.0.1", 1));
    EXPECT_TRUE(SockAddr() == SockAddr());
    EXPECT_FALSE(SockAddr() < SockAddr());
    EXPECT_TRUE(unixAddress("/a") == unixAddress("/a"));
}

TEST(SockAddrTest, AnUnknownFamilyIsRefused) {
    SockAddr address;
    address.sa.ss_family = AF_APPLETALK;
    // std::function gives the three lambdas one type, which the list needs. The last one compares
    // the address with itself, so equality must reject the family before it could answer true.
    for (const auto& call : {std::function<void()>([&] { (void)address.getPort(); }),
                             std::function<void()>([&] { (void)address.toString(); }),
                             std::function<void()>([&] { (void)(address == address); })}) {
        const auto thrown = unittest::thrownException(call);
        ASSERT_TRUE(thrown);
        EXPECT_EQ(13078, thrown->code);
        EXPECT_EQ("unsupported address family", thrown->message);
    }
    // Unlike the calls above, isLocalHost answers false for an unknown family instead of throwing.
    EXPECT_FALSE(address.isLocalHost());
}

TEST(SockAddrTest, HostNamesAndPaths) {
    EXPECT_EQ("127.0.0.1", lookupHostAddress("localhost"));
    EXPECT_EQ("", lookupHostAddress("0.0.0.0"));
    EXPECT_EQ("/tmp/telvodb-27017.sock", makeUnixSockPath(27017));

    const std::string host = getHostNameCached();
    // Stops here when the machine has no name, before the server port is changed.
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(host, getHostName());
    // The port is shared by the whole process; without the restore at the end, later tests would
    // see 27018.
    const int savedPort = serverGlobalParams.port;
    serverGlobalParams.port = ServerGlobalParams::kDefaultPort;
    EXPECT_EQ(host, prettyHostName());
    serverGlobalParams.port = 27018;
    EXPECT_EQ(host + ":27018", prettyHostName());
    serverGlobalParams.port = savedPort;
}

}  // namespace
}  // namespace telvo
