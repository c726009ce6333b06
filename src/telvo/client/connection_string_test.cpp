/*
 * Checks ConnectionString through tables of texts: parsing to a type, printing, refusing malformed
 * input, the constructors' invariants and the comparison of endpoints. Parsing reports trouble in
 * two ways, an INVALID result with a message or a thrown MsgAssertionException, and the tests keep
 * the two apart. Printed texts carry port 27017 wherever the input names none.
 */
#include "telvo/client/connection_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

using CS = ConnectionString;

// The shape of the text picks the type. A leading '$' gives CUSTOM even with a comma, a name
// before a slash gives SET for one host or five, and otherwise the commas decide: none is MASTER,
// one is PAIR, two is SYNC. A leading slash names no set, so "/a" is a single host.
TEST(ConnectionStringTest, ParsesEveryType) {
    struct Case {
        std::string text;
        CS::ConnectionType type;
        std::string printed;
        std::string setName;
        size_t servers;
    };
    const Case cases[] = {
        {"db1", CS::MASTER, "db1:27017", "", 1},
        {"db1:27018", CS::MASTER, "db1:27018", "", 1},
        {"/a", CS::MASTER, "/a:27017", "", 1},
        {"a,b:27018", CS::PAIR, "a:27017,b:27018", "", 2},
        {"a,b,c", CS::SYNC, "a:27017,b:27017,c:27017", "", 3},
        {"rs0/a,b", CS::SET, "rs0/a:27017,b:27017", "rs0", 2},
        {"rs0/a", CS::SET, "rs0/a:27017", "rs0", 1},
        {"rs0/a,b,c,d,e", CS::SET, "rs0/a:27017,b:27017,c:27017,d:27017,e:27017", "rs0", 5},
        {"$x", CS::CUSTOM, "$x:27017", "", 1},
        {"$x,y", CS::CUSTOM, "$x:27017,y:27017", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string errmsg;
        const CS parsed = CS::parse(c.text, errmsg);
        EXPECT_EQ("", errmsg);
        EXPECT_EQ(c.type, parsed.type());
        EXPECT_TRUE(parsed.isValid());
        EXPECT_EQ(c.printed, parsed.toString());
        EXPECT_EQ(c.setName, parsed.getSetName());
        EXPECT_EQ(c.servers, parsed.getServers().size());

        std::string reparseError;
        // The printed text must parse back to the same endpoint: "a,b:27018" prints as
        // "a:27017,b:27018", which is the same PAIR again.
        EXPECT_TRUE(parsed.sameLogicalEndpoint(CS::parse(parsed.toString(), reparseError)));
    }
    std::string errmsg;
    EXPECT_EQ(HostAndPort("db1", 27017), CS::parse("db1", errmsg).getServers()[0]);
}

// Four or six hosts without a set name, or a leading slash with several hosts, come back as
// INVALID; an empty host or a bad port throws instead.
TEST(ConnectionStringTest, RefusesMalformedText) {
    struct Case {
        std::string text;
        int code;  // 0: an INVALID result with errmsg
        std::string message;
    };
    const Case cases[] = {
        {"a,b,c,d", 0, "invalid hostname [a,b,c,d]"},
        {"a,b,c,d,e,f", 0, "invalid hostname [a,b,c,d,e,f]"},
        {"/a,b", 0, "invalid hostname [/a,b]"},
        {"/a,b,c", 0, "invalid hostname [/a,b,c]"},
        {"rs0/", 13110, "HostAndPort: host is empty"},
        {"a,,b", 13110, "HostAndPort: host is empty"},
        {"a,", 13110, "HostAndPort: host is empty"},
        {"", 13110, "HostAndPort: host is empty"},
        {"rs0/a,", 13110, "HostAndPort: host is empty"},
        {"db1:0", 13095, "HostAndPort: bad port #"},
        {"db1:70000", 13095, "HostAndPort: bad port #"},
        {"a,db1:12x", 13095, "HostAndPort: bad port #"},
        {"rs0/a:abc", 13095, "HostAndPort: bad port #"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string errmsg;
        try {
            const CS parsed = CS::parse(c.text, errmsg);
            // Reached when parse returned, so a row that expects a throw fails here on its nonzero
            // code.
            EXPECT_EQ(0, c.code);
            EXPECT_EQ(c.message, errmsg);
            EXPECT_EQ(CS::INVALID, parsed.type());
            EXPECT_FALSE(parsed.isValid());
            EXPECT_EQ("", parsed.toString());
            EXPECT_TRUE(parsed.getServers().empty());
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(c.code, e.getCode());
            EXPECT_EQ(c.message, e.what());
        }
    }
}

TEST(ConnectionStringTest, Constructors) {
    const CS master(HostAndPort("db1", 5));
    EXPECT_EQ(CS::MASTER, master.type());
    EXPECT_EQ("db1:5", master.toString());
    EXPECT_EQ(CS::CUSTOM, CS(HostAndPort("$hook")).type());

    const CS set(CS::SET, "a,b", "rs1");
    EXPECT_EQ("rs1/a:27017,b:27017", set.toString());
    // The set name inside the text wins over the SYNC argument, so the empty third argument is
    // accepted.
    const CS setFromText(CS::SYNC, "rs2/a", "");
    EXPECT_EQ(CS::SET, setFromText.type());
    EXPECT_EQ("rs2/a:27017", setFromText.toString());

    // With two arguments the text can overrule the type asked for: a lone host becomes MASTER and
    // a '$' prefix gives CUSTOM, while three plain hosts keep SYNC.
    EXPECT_EQ(CS::MASTER, CS("a", CS::SYNC).type());
    EXPECT_EQ(CS::SYNC, CS("a,b,c", CS::SYNC).type());
    EXPECT_EQ(CS::SET, CS("a,b", CS::SET).type());
    EXPECT_EQ(CS::SET, CS("rs/a,b", CS::SYNC).type());
    EXPECT_EQ(CS::CUSTOM, CS("$a,b", CS::SYNC).type());
}

// Broken invariants are internal assertions, never a string of the wrong
// shape.
TEST(ConnectionStringTest, InvariantsAreInternalAssertions) {
    // MASTER refuses two servers, PAIR refuses one or three, and SET needs a name in this
    // constructor. SYNC is not held to three hosts: one passes.
    EXPECT_THROW(CS(CS::MASTER, "a,b", ""), AssertionException);
    EXPECT_THROW(CS(CS::PAIR, "a", ""), AssertionException);
    EXPECT_THROW(CS(CS::PAIR, "a,b,c", ""), AssertionException);
    EXPECT_THROW(CS(CS::SET, "a,b", ""), AssertionException);
    EXPECT_THROW(CS("a,b", CS::PAIR), AssertionException);
    EXPECT_THROW(CS("a,b", CS::MASTER), AssertionException);
    EXPECT_NO_THROW(CS(CS::SYNC, "a", ""));
}

TEST(ConnectionStringTest, TypeNames) {
    const std::vector<std::pair<CS::ConnectionType, std::string>> names = {
        {CS::INVALID, "invalid"}, {CS::MASTER, "master"}, {CS::PAIR, "pair"},
        {CS::SET, "set"},         {CS::SYNC, "sync"},     {CS::CUSTOM, "custom"},
    };
    for (const auto& [type, name] : names)
        EXPECT_EQ(name, CS::typeToString(type));
    EXPECT_THROW(CS::typeToString(static_cast<CS::ConnectionType>(17)), AssertionException);
}

TEST(ConnectionStringTest, SameLogicalEndpoint) {
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // Order and repeats of hosts don't count: "a,a,b" equals "a,b,b" because each host of one
    // occurs in the other. Two sets match by name alone, so "rs0/a,b" equals "rs0/c". The last row
    // compares two INVALID results, which count as the same.
    const Case cases[] = {
        {"db1", "db1:27017", true},
        {"db1", "db2", false},
        {"db1", "db1,db2", false},
        {"a,b", "b,a", true},
        {"a,b", "a:27017,b", true},
        {"a,b", "a,c", false},
        {"a,b", "c,a", false},
        {"rs0/a,b", "rs0/c", true},
        {"rs0/a", "rs1/a", false},
        {"a,b,c", "c,a,b", true},
        {"a,b,c", "a,b,d", false},
        {"a,a,b", "a,b,b", true},
        {"$x", "$x", true},
        {"$x", "$x:27017", true},
        {"$x", "$y", false},
        {"a,b,c,d", "e,f,g,h", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        std::string errmsg;
        const CS a = CS::parse(c.a, errmsg);
        const CS b = CS::parse(c.b, errmsg);
        EXPECT_EQ(c.same, a.sameLogicalEndpoint(b));
        EXPECT_EQ(c.same, b.sameLogicalEndpoint(a));
    }
    // Built by constructor since parsing "a,b" would give a PAIR; here both sides are SYNC and the
    // number of hosts differs.
    const CS fromSync(CS::SYNC, "a,b,c", "");
    EXPECT_FALSE(fromSync.sameLogicalEndpoint(CS(CS::SYNC, "a,b", "")));
}

}  // namespace
}  // namespace telvo
