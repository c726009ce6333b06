/*
 * Checks HostAndPort through tables of texts: what each parses into, how values compare and order,
 * and which texts are refused with which assertion. The tables hold literal expected values, so a
 * change to the default port or to a message shows up here.
 */
#include "telvo/util/net/hostandport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

TEST(HostAndPortTest, ParsesHostAndPort) {
    struct Case {
        const char* text;
        std::string host;
        bool hasPort;
        int port;
        std::string printed;
    };
    // A text without a port has hasPort false yet reports and prints 27017. "db1:00080" prints as
    // "db1:80", since the port is kept as a number and its leading zeros are lost.
    const Case cases[] = {
        {"db1", "db1", false, 27017, "db1:27017"},
        {"db1:27018", "db1", true, 27018, "db1:27018"},
        {"db1:1", "db1", true, 1, "db1:1"},
        {"db1:65535", "db1", true, 65535, "db1:65535"},
        {"db1:00080", "db1", true, 80, "db1:80"},
        {"a:b:27018", "a:b", true, 27018, "a:b:27018"},
        {"/a", "/a", false, 27017, "/a:27017"},
        {"$x", "$x", false, 27017, "$x:27017"},
        {"10.0.0.1:5", "10.0.0.1", true, 5, "10.0.0.1:5"},
        {"[::1]", "[::1]", false, 27017, "[::1]:27017"},
        {"[::1]:5", "[::1]", true, 5, "[::1]:5"},
        {"[fe80::1%lo]:27018", "[fe80::1%lo]", true, 27018, "[fe80::1%lo]:27018"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const HostAndPort fromCString(c.text);
        const HostAndPort fromString{std::string(c.text)};
        // Equality compares effective ports and so cannot tell a missing port from a given 27017;
        // hasPort is therefore checked separately below.
        EXPECT_EQ(fromCString, fromString);
        EXPECT_EQ(c.host, fromCString.host());
        EXPECT_EQ(c.hasPort, fromCString.hasPort());
        EXPECT_EQ(c.port, fromCString.port());
        EXPECT_EQ(c.printed, fromCString.toString());
        EXPECT_EQ(c.host, fromCString.toString(false));
        EXPECT_FALSE(fromCString.empty());
    }
}

TEST(HostAndPortTest, EqualityUsesTheEffectivePort) {
    EXPECT_EQ(HostAndPort("db1"), HostAndPort("db1:27017"));
    // A port of -1 given to the two-argument constructor means the same as no port.
    EXPECT_EQ(HostAndPort("db1"), HostAndPort("db1", -1));
    EXPECT_NE(HostAndPort("db1"), HostAndPort("db1:27018"));
    EXPECT_NE(HostAndPort("DB1"), HostAndPort("db1"));
}

TEST(HostAndPortTest, OrdersByHostTextThenEffectivePort) {
    // The plain "a" counts as port 27017 and so sits between ports 1 and 27018. "ab:1" follows
    // every "a" entry despite its low port, because the host decides first.
    const std::vector<HostAndPort> ascending = {HostAndPort("a:1"), HostAndPort("a"), HostAndPort("a:27018"),
                                                HostAndPort("ab:1"), HostAndPort("b:1")};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        // Checking each pair in both directions, and each element against itself, also proves that
        // no value is less than itself.
        for (std::size_t j = 0; j < ascending.size(); ++j)
            EXPECT_EQ(i < j, ascending[i] < ascending[j]) << i << " " << j;
    }
    // Neither is less than the other, in agreement with operator==; an ordered container would
    // treat the two as one key.
    EXPECT_FALSE(HostAndPort("a") < HostAndPort("a:27017"));
    EXPECT_FALSE(HostAndPort("a:27017") < HostAndPort("a"));
}

// Every port text but decimal digits from 1 to 65535 is refused, so that no
// text dials a port other than the one it names.
TEST(HostAndPortTest, RefusesBadPortsAndEmptyHosts) {
    struct Case {
        const char* text;
        int code;
        std::string message;
    };
    const std::string badPort = "HostAndPort: bad port #";
    const std::string emptyHost = "HostAndPort: host is empty";
    // 65536 is the first value past the range. 4294967297 is 2^32 + 1 and would become port 1 if
    // it wrapped to 32 bits. "[::1]x:5x" has its last colon after the bracket, so "5x" is taken as
    // the port text.
    const Case cases[] = {
        {"db1:0", 13095, badPort},      {"db1:", 13095, badPort},
        {"db1:abc", 13095, badPort},    {"db1:-5", 13095, badPort},
        {"db1:70000", 13095, badPort},  {"db1:65536", 13095, badPort},
        {"db1:12x", 13095, badPort},    {"db1:+5", 13095, badPort},
        {"db1: 5", 13095, badPort},     {"db1:99999999999", 13095, badPort},
        {"db1:4294967297", 13095, badPort},
        {"", 13110, emptyHost},         {":27017", 13110, emptyHost},
        {"[::1]:", 13095, badPort},     {"[::1]x:5x", 13095, badPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            HostAndPort parsed(c.text);
            // Reached when the constructor did not throw; the printed value shows what the text
            // was taken for.
            ADD_FAILURE() << "parsed as " << parsed.toString();
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(c.code, e.getCode());
            EXPECT_EQ(c.message, e.what());
        }
    }
}

}  // namespace
}  // namespace telvo
