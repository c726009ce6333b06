/*
 * Checks the path of a configuration document through parse, check and toBSON. Most tests are
 * tables: a document goes in as relaxed JSON, and its outcome is compared as one string, either
 * "ok", a code with its message, or the text written back. parse judges the document and its
 * single members, while check applies the limits of the whole set and compares the set name with
 * the one this server was started for. The helpers only build documents, so a case shows just the
 * part that matters to it. The last tests read the process-wide logs.
 */
#include "telvo/db/repl/replset/rs_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/warning_logs.h"

namespace telvo {
namespace {

// What a parse of the document gave: "ok", "<code> <message>" for a coded
// error, or "host: <message>" for the host failure.
std::string parseOutcome(const BSONObj& doc) {
    ReplSetConfig cfg;
    try {
        cfg.parse(doc);
        return "ok";
    } catch (const DBException& e) {
        // The code is part of the outcome, so a case fails also when the right message comes with
        // another code.
        return std::to_string(e.getCode()) + " " + e.what();
    } catch (const ReplSetConfigHostError& e) {
        // A host failure has no code to show, so its prefix tells it from the coded errors.
        return std::string("host: ") + e.what();
    }
}

// For documents that are expected to parse: an error is not caught here and fails the calling
// test.
std::unique_ptr<ReplSetConfig> parsed(const std::string& json) {
    auto cfg = std::make_unique<ReplSetConfig>();
    cfg->parse(fromjson(json));
    return cfg;
}

// A configuration of set rs0 whose members are the given entries and which
// carries the given extra top-level fields.
std::string withMembers(const std::string& members, const std::string& rest = "") {
    // The extra fields come without a leading comma, which is added only when there are some.
    return "{_id: 'rs0', version: 1, members: [" + members + "]" + (rest.empty() ? "" : ", " + rest) + "}";
}

// Most member errors come out as 13135 with the member's index in front of the reason, but a
// non-numeric _id keeps its own 13107 and a host failure its own exception type. Numeric limits
// are tried on both sides of the edge, such as votes 100 and 101. The 16 and 2 in the type errors
// are the BSON codes for a 32-bit integer and a string.
TEST(ReplSetConfigTest, ParseOutcomes) {
    struct Case {
        // Some documents fail through defaults they do not mention. An entry with slaveDelay 10 or
        // hidden true is refused because its priority is 1 when not given, and h1 next to h1:27017
        // is a duplicate because the port defaults to 27017.
        std::string doc;
        // A missing version or an empty member list is no parse error; the set-wide check refuses
        // those. A version that is present must be a positive number.
        std::string outcome;
    } const cases[] = {
        {withMembers("{_id: 0, host: 'h1'}"), "ok"},
        {"{_id: 'rs0', members: [{_id: 0, host: 'h1'}]}", "ok"},
        {withMembers("{_id: 0, host: 'h1'}", "extra: 1"), "13434 unexpected field 'extra' in object"},
        {"{_id: 5, members: [{_id: 0, host: 'h1'}]}", "13111 wrong type for field (_id) 16 != 2"},
        {"{members: [{_id: 0, host: 'h1'}]}", "13111 field not found, expected type 2"},
        {"{_id: 'rs0', version: 0, members: []}", "13115 bad local.system.replset config: version"},
        {"{_id: 'rs0', version: -3, members: []}", "13115 bad local.system.replset config: version"},
        {"{_id: 'rs0', version: '2', members: []}", "13115 bad local.system.replset config: version"},
        {"{_id: 'rs0', version: 1}", "13131 replSet error parsing (or missing) 'members' field in config object"},
        {"{_id: 'rs0', version: 1, members: {a: 1}}",
         "13131 replSet error parsing (or missing) 'members' field in config object"},
        {withMembers("5"), "10065 invalid parameter: expected an object (0)"},
        {withMembers("{_id: 0, host: 'h1', foo: 1}"), "13135 bad config for member[0] unexpected field 'foo' in object"},
        {withMembers("{_id: 0, host: 'h1'}, {_id: 'a', host: 'h2'}"), "13107 replSet members[1] _id must be numeric"},
        {withMembers("{host: 'h1'}"), "13107 replSet members[0] _id must be numeric"},
        {withMembers("{_id: 0}"), "host: bad or missing host field? { _id: 0 }"},
        {withMembers("{_id: 0, host: 5}"), "host: bad or missing host field? { _id: 0, host: 5 }"},
        {withMembers("{_id: 0, host: '  '}"), "host: bad or missing host field? { _id: 0, host: \"  \" }"},
        {withMembers("{_id: 0, host: 'h1:x'}"), "host: bad or missing host field? { _id: 0, host: \"h1:x\" }"},
        {withMembers("{_id: 256, host: 'h1'}"), "13135 bad config for member[0] bad Member config"},
        {withMembers("{_id: -1, host: 'h1'}"), "13135 bad config for member[0] bad Member config"},
        {withMembers("{_id: 255, host: 'h1', priority: 1000}"), "ok"},
        {withMembers("{_id: 0, host: 'h1', priority: 1000.5}"), "13135 bad config for member[0] bad Member config"},
        {withMembers("{_id: 0, host: 'h1', priority: -0.5}"), "13135 bad config for member[0] bad Member config"},
        {withMembers("{_id: 0, host: 'h1', priority: NaN}"), "13135 bad config for member[0] bad Member config"},
        {withMembers("{_id: 0, host: 'h1', priority: '1'}"),
         "13135 bad config for member[0] unexpected or missing type value in BSON object"},
        {withMembers("{_id: 0, host: 'h1', votes: 100}"), "ok"},
        {withMembers("{_id: 0, host: 'h1', votes: 101}"), "13135 bad config for member[0] bad Member config"},
        {withMembers("{_id: 0, host: 'h1', votes: -1}"), "13135 bad config for member[0] bad Member config"},
        {withMembers("{_id: 0, host: 'h1', votes: true}"),
         "13135 bad config for member[0] unexpected or missing type value in BSON object"},
        {withMembers("{_id: 0, host: 'h1', priority: 0, slaveDelay: 31622400}"), "ok"},
        {withMembers("{_id: 0, host: 'h1', priority: 0, slaveDelay: 31622401}"),
         "13135 bad config for member[0] bad slaveDelay value"},
        {withMembers("{_id: 0, host: 'h1', priority: 0, slaveDelay: -1}"),
         "13135 bad config for member[0] bad slaveDelay value"},
        {withMembers("{_id: 0, host: 'h1', slaveDelay: 10}"),
         "13135 bad config for member[0] slaveDelay requires priority be zero"},
        {withMembers("{_id: 0, host: 'h1', hidden: true}"),
         "13135 bad config for member[0] priority must be 0 when hidden=true"},
        {withMembers("{_id: 0, host: 'h1', buildIndexes: false, priority: 0.5}"),
         "13135 bad config for member[0] priority must be 0 when buildIndexes=false"},
        {withMembers("{_id: 0, host: 'h1', buildIndexes: false, priority: 0}"), "ok"},
        {withMembers("{_id: 0, host: 'h1', arbiterOnly: true, tags: {}}"), "ok"},
        {withMembers("{_id: 0, host: 'h1', arbiterOnly: true, tags: {dc: 'ny'}}"),
         "13135 bad config for member[0] arbiters cannot have tags"},
        {withMembers("{_id: 0, host: 'h1', tags: 5}"),
         "13135 bad config for member[0] invalid parameter: expected an object (tags)"},
        {withMembers("{_id: 0, host: 'h1', tags: {dc: 1}}"),
         "13135 bad config for member[0] wrong type for field (dc) 16 != 2"},
        {withMembers("{_id: 0, host: 'h1', initialSync: {anything: 1}}"), "ok"},
        {withMembers("{_id: 0, host: 'h1'}, {_id: 1, host: 'h1:27017'}"),
         "13108 bad replset config -- duplicate hosts in the config object?"},
        {withMembers("{_id: 0, host: 'h1'}, {_id: 0, host: 'h2'}"),
         "13108 bad replset config -- duplicate hosts in the config object?"},
        {withMembers("{_id: 0, host: 'localhost:1'}, {_id: 1, host: 'h2'}"),
         "13393 can't use localhost in repl set member names except when using it for all members"},
        {withMembers("{_id: 0, host: 'localhost:1'}, {_id: 1, host: '127.0.0.1:2'}"), "ok"},
        {"{_id: '', version: 1, members: [{_id: 0, host: 'h1'}]}", "13117 bad local.system.replset config"},
        {withMembers("{_id: 0, host: 'h1'}", "settings: 5"), "10065 invalid parameter: expected an object (settings)"},
        {withMembers("{_id: 0, host: 'h1'}", "settings: {getLastErrorModes: 5}"),
         "10065 invalid parameter: expected an object (getLastErrorModes)"},
        {withMembers("{_id: 0, host: 'h1'}", "settings: {getLastErrorDefaults: 5, other: 1}"), "ok"},
        {withMembers("{_id: 0, host: 'h1'}", "settings: {heartbeatTimeoutSecs: -1}"),
         "16438 Heartbeat timeout must be non-negative"},
        {withMembers("{_id: 0, host: 'h1'}", "settings: {heartbeatTimeoutSecs: 0}"), "ok"},
    };
    // The document is printed with a failure, since the cases share this one line.
    for (const Case& c : cases)
        EXPECT_EQ(parseOutcome(fromjson(c.doc)), c.outcome) << c.doc;
}

// Arrays whose element names are not the positions 0, 1, ...: a gap is a
// member that is no document, and a position past the array limit fails the
// read of "members".
TEST(ReplSetConfigTest, ParseOutcomesOfIrregularMemberArrays) {
    // With only '1' present, position 0 is the gap, and its missing element has an empty name,
    // hence the empty parentheses in the message. In the last case the names are out of order and
    // x is no position, yet both members are found.
    struct Case {
        const char* members;
        std::string outcome;
    } const cases[] = {
        {"{'1': {_id: 1, host: 'h1'}}", "10065 invalid parameter: expected an object ()"},
        {"{'1000000': {_id: 1, host: 'h1'}}",
         "13131 replSet error parsing (or missing) 'members' field in config object"},
        {"{'1': {_id: 1, host: 'h2'}, '0': {_id: 0, host: 'h1'}, x: 5}", "ok"},
    };
    for (const Case& c : cases) {
        // Built by hand, because a JSON array would number its elements 0, 1, and so on and could
        // not have a gap.
        BSONObjBuilder b;
        b.append("_id", "rs0");
        b.appendArray("members", fromjson(c.members));
        EXPECT_EQ(parseOutcome(b.obj()), c.outcome) << c.members;
    }
}

// The first member leaves nearly everything out and shows the defaults; the second sets each
// option away from them. Numbers serve as booleans, fractions are cut off (_id 7.9 gives 7,
// heartbeatTimeoutSecs 4.5 gives 4), and blanks, tabs and newlines around a host are dropped.
TEST(ReplSetConfigTest, ParseFillsTheFields) {
    const auto cfg = parsed(withMembers(
        "{_id: 3, host: ' \\t h1:1234 \\n'}, {_id: 7.9, host: 'h2', votes: 0, priority: 0, arbiterOnly: 1,"
        " slaveDelay: 30, hidden: 1, buildIndexes: 0, initialSync: 5}",
        "settings: {getLastErrorDefaults: {w: 2}, heartbeatTimeoutSecs: 4.5, chainingAllowed: 0}"));
    ASSERT_EQ(cfg->members.size(), 2u);
    const MemberCfg& first = cfg->members[0];
    EXPECT_EQ(first._id, 3);
    EXPECT_EQ(first.h.toString(), "h1:1234");
    EXPECT_EQ(first.votes, 1u);
    EXPECT_EQ(first.priority, 1.0);
    EXPECT_FALSE(first.arbiterOnly);
    EXPECT_TRUE(first.buildIndexes);
    EXPECT_TRUE(first.electable());
    const MemberCfg& second = cfg->members[1];
    EXPECT_EQ(second._id, 7);
    EXPECT_TRUE(second.h.hasPort());
    EXPECT_EQ(second.h.toString(), "h2:27017");
    EXPECT_EQ(second.votes, 0u);
    EXPECT_TRUE(second.arbiterOnly);
    EXPECT_EQ(second.slaveDelay, 30);
    EXPECT_TRUE(second.hidden);
    EXPECT_FALSE(second.buildIndexes);
    // It is an arbiter with priority 0, so it cannot be elected.
    EXPECT_FALSE(second.electable());

    EXPECT_EQ(cfg->_id, "rs0");
    EXPECT_EQ(cfg->version, 1);
    // An MD5 digest is 16 bytes, written as 32 hexadecimal digits.
    EXPECT_EQ(cfg->md5.size(), 32u);
    EXPECT_EQ(cfg->getLastErrorDefaults.toString(), "{ w: 2 }");
    EXPECT_EQ(cfg->heartbeatTimeoutSecs, 4);
    EXPECT_FALSE(cfg->chainingAllowed);
    // Two entries would ask for 2, but one is an arbiter, so the single other member is enough.
    EXPECT_EQ(cfg->getMajority(), 1);
    // Parsing alone leaves both flags false, so code that relies on them must not take a parsed
    // configuration for a finished one.
    EXPECT_FALSE(cfg->ok);
    EXPECT_FALSE(cfg->constructed);
}

TEST(ReplSetConfigTest, Md5IsOfTheParsedBytes) {
    const BSONObj doc = fromjson(withMembers("{_id: 0, host: 'h1'}"));
    ReplSetConfig cfg;
    cfg.parse(doc);
    EXPECT_EQ(cfg.md5, doc.md5Hex());
    // A change of one member's _id must show in the digest, so that differing configurations can
    // be told apart by it.
    EXPECT_NE(cfg.md5, fromjson(withMembers("{_id: 1, host: 'h1'}")).md5Hex());
}

TEST(ReplSetConfigTest, AVersionlessDocumentKeepsTheVersionItHad) {
    ReplSetConfig fresh;
    EXPECT_EQ(fresh.version, ReplSetConfig::kNoConfigVersion);
    EXPECT_EQ(fresh.getMajority(), -1);
    // A value other than the initial one, to show that parse leaves the field alone instead of
    // resetting it.
    fresh.version = -1;
    fresh.parse(fromjson("{_id: 'rs0', members: [{_id: 0, host: 'h1'}]}"));
    EXPECT_EQ(fresh.version, -1);
    // A fractional version is cut to its whole part. The empty member list is accepted because
    // only parse runs here.
    EXPECT_EQ(parsed("{_id: 'rs0', version: 4.7, members: []}")->version, 4);
}

TEST(ReplSetConfigTest, ARepeatedTagKeepsTheLastValue) {
    // dc appears twice, and the later sf replaces ny without an error.
    const auto cfg = parsed(withMembers("{_id: 0, host: 'h1', tags: {dc: 'ny', rack: 'r1', dc: 'sf'}}"));
    const std::map<std::string, std::string> expected{{"dc", "sf"}, {"rack", "r1"}};
    EXPECT_EQ(cfg->members[0].tags, expected);
}

// Values equal to their defaults vanish from the output, as do initialSync and unknown settings,
// while the host always gets its port. Tags and modes are written in name order, so a comes before
// z, but the criteria inside a mode keep the order of the document: rack, then dc. Counts are
// written as the integers that were used, so 1.9 comes back as 1.
TEST(ReplSetConfigTest, WritesBackOnlyWhatDiffersFromTheDefaults) {
    struct Case {
        std::string doc;
        std::string written;
    } const cases[] = {
        {withMembers("{_id: 0, host: 'h1', votes: 1, priority: 1, arbiterOnly: false, slaveDelay: 0,"
                     " hidden: false, buildIndexes: true, tags: {}, initialSync: 1}"),
         "{ _id: \"rs0\", version: 1, members: [ { _id: 0, host: \"h1:27017\" } ] }"},
        {withMembers("{_id: 1, host: 'h1:5', votes: 2, priority: 0, arbiterOnly: true, slaveDelay: 9, hidden: true,"
                     " buildIndexes: false}, {_id: 2, host: 'h2', priority: 2.5, tags: {z: 'b', a: 'c'}}"),
         "{ _id: \"rs0\", version: 1, members: [ { _id: 1, host: \"h1:5\", votes: 2, priority: 0.0, arbiterOnly: "
         "true, slaveDelay: 9, hidden: true, buildIndexes: false }, { _id: 2, host: \"h2:27017\", priority: 2.5, "
         "tags: { a: \"c\", z: \"b\" } } ] }"},
        {withMembers("{_id: 0, host: 'h1'}", "settings: {chainingAllowed: true, heartbeatTimeoutSecs: 10, x: 1}"),
         "{ _id: \"rs0\", version: 1, members: [ { _id: 0, host: \"h1:27017\" } ] }"},
        {withMembers("{_id: 0, host: 'h1'}",
                     "settings: {chainingAllowed: false, heartbeatTimeoutSecs: 0, getLastErrorDefaults: {w: 1}}"),
         "{ _id: \"rs0\", version: 1, members: [ { _id: 0, host: \"h1:27017\" } ], settings: { "
         "getLastErrorDefaults: { w: 1 }, heartbeatTimeoutSecs: 0, chainingAllowed: false } }"},
        {withMembers("{_id: 0, host: 'h1', tags: {dc: 'ny', rack: 'r1'}}, {_id: 1, host: 'h2', tags: {dc: 'sf'}}",
                     "settings: {getLastErrorModes: {z: {rack: 1.9, dc: NumberLong(2)}, a: {}}}"),
         "{ _id: \"rs0\", version: 1, members: [ { _id: 0, host: \"h1:27017\", tags: { dc: \"ny\", rack: \"r1\" } }, "
         "{ _id: 1, host: \"h2:27017\", tags: { dc: \"sf\" } } ], settings: { getLastErrorModes: { a: {}, z: { "
         "rack: 1, dc: 2 } } } }"},
    };
    for (const Case& c : cases) {
        const auto cfg = parsed(c.doc);
        const BSONObj written = cfg->toBSON();
        // Compared as text, so a change in field order or in number format (priority 0.0 against
        // 0) fails the case too.
        EXPECT_EQ(written.toString(), c.written) << c.doc;
        // The written document parses to a configuration that writes the same.
        EXPECT_EQ(parsed(written.toString())->toBSON().toString(), c.written) << c.doc;
        // toString must give the same text as the written document.
        EXPECT_EQ(cfg->toString(), c.written);
    }
}

// Types are fixed by the field and not copied from the input: priority goes in as an integer and
// comes out as a double, votes goes in as a 64-bit integer and comes out as a 32-bit one. A reader
// of the stored document can therefore rely on them.
TEST(ReplSetConfigTest, WritesTheTypesOfTheDocument) {
    const BSONObj written = parsed(withMembers("{_id: 0, host: 'h1', priority: 2, votes: NumberLong(3)}",
                                               "settings: {heartbeatTimeoutSecs: 2.5}"))
                                ->toBSON();
    // Array elements are fields named by position, so the first member is found under "0".
    const BSONObj member = written.getField("members").Obj().getField("0").Obj();
    EXPECT_EQ(written.getField("version").type(), NumberInt);
    EXPECT_EQ(written.getField("members").type(), Array);
    EXPECT_EQ(member.getField("_id").type(), NumberInt);
    EXPECT_EQ(member.getField("priority").type(), NumberDouble);
    EXPECT_EQ(member.getField("votes").type(), NumberInt);
    EXPECT_EQ(written.getField("settings").Obj().getField("heartbeatTimeoutSecs").type(), NumberInt);
}

// The expected values are half the entries, rounded down, plus one, but no more than the entries
// that are not arbiters. Seven with two arbiters give min(4, 5) = 4; five with three arbiters give
// min(3, 2) = 2.
TEST(ReplSetConfigTest, MajorityCountsEveryEntryButNeedsNoArbiter) {
    struct Case {
        int members;
        int arbiters;
        int majority;
    } const cases[] = {{1, 0, 1}, {3, 0, 2}, {4, 0, 3}, {3, 1, 2}, {5, 3, 2}, {7, 2, 4}, {2, 1, 1}};
    for (const Case& c : cases) {
        std::string entries;
        for (int i = 0; i < c.members; ++i) {
            if (i > 0)
                entries += ", ";
            // The other members get votes 0 and are hidden, which shows that entries are counted
            // and not votes. A hidden member must have priority 0, or the parse would refuse it.
            entries += "{_id: " + std::to_string(i) + ", host: 'h" + std::to_string(i) + "'" +
                       (i < c.arbiters ? ", arbiterOnly: true" : ", votes: 0, hidden: true, priority: 0") + "}";
        }
        EXPECT_EQ(parsed(withMembers(entries))->getMajority(), c.majority) << entries;
    }
}

// Runs the set-wide check with this server started for set rs0.
std::string checkOutcome(const std::string& json) {
    // replSettings is shared by the whole process, so the old value is put back before returning,
    // after success and after a coded error alike.
    const std::string previous = replSettings.replSet;
    // Only the part before the slash is the set name, as the message "rs1 vs. rs0" in the table
    // below shows; the rest is a seed host.
    replSettings.replSet = "rs0/seed:1";
    std::string outcome = "ok";
    try {
        // The parse is inside the try as well, so a document that already fails there shows up
        // with the parse error's code.
        parsed(json)->check();
    } catch (const DBException& e) {
        outcome = std::to_string(e.getCode()) + " " + e.what();
    }
    replSettings.replSet = previous;
    return outcome;
}

// Makes members h0, h1 and so on with matching _id. The extra text goes inside each entry and has
// to bring its own leading comma.
std::string membersOf(int count, const std::string& extra = "") {
    std::string entries;
    for (int i = 0; i < count; ++i)
        entries += std::string(i ? ", " : "") + "{_id: " + std::to_string(i) + ", host: 'h" + std::to_string(i) +
                   "'" + extra + "}";
    return entries;
}

// The size cases give their filler members votes 0, since twelve voters would break the limit of 7
// voting members as well. One voter with _id 99 is added so that the set does not fail for having
// none: 12 + 1 entries are too many, 11 + 1 just fit. Eight members with the default vote then
// exceed the voter limit alone.
TEST(ReplSetConfigTest, SetWideCheck) {
    struct Case {
        std::string doc;
        std::string outcome;
    } const cases[] = {
        {withMembers(membersOf(3)), "ok"},
        {"{_id: 'rs1', version: 1, members: [{_id: 0, host: 'h1'}]}",
         "13132 nonmatching repl set name in _id field: rs1 vs. rs0"},
        {"{_id: 'rs0', members: [{_id: 0, host: 'h1'}]}", "13308 replSet bad config version #"},
        {withMembers(""), "13133 replSet bad config no members"},
        {withMembers(membersOf(12, ", votes: 0") + ", {_id: 99, host: 'v'}"),
         "13309 replSet bad config maximum number of members is 12"},
        {withMembers(membersOf(11, ", votes: 0") + ", {_id: 99, host: 'v'}"), "ok"},
        {withMembers(membersOf(7)), "ok"},
        {withMembers(membersOf(8)), "13612 replSet bad config maximum number of voting members is 7"},
        {withMembers(membersOf(3, ", votes: 0")), "13613 replSet bad config no voting members"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkOutcome(c.doc), c.outcome) << c.doc;
}

using unittest::linesContaining;

// The two parses differ in their number of votes, so the warning is not repeated for a new value
// either. Other tests in this program also parse members with more than one vote, so the count of
// 1 is for the whole process and must hold in whatever order the tests run.
TEST(ReplSetConfigTest, MoreThanOneVoteIsWarnedOfOnce) {
    (void)parsed(withMembers("{_id: 0, host: 'h1', votes: 2}"));
    (void)parsed(withMembers("{_id: 0, host: 'h1', votes: 3}"));
    EXPECT_EQ(linesContaining(startupWarningsLog(), "\t\tWARNING: Having more than 1 vote on a single replicaset"),
              1);
    // The warning spans several log lines, and each is counted on its own, so a partly repeated
    // warning would be noticed.
    EXPECT_EQ(linesContaining(startupWarningsLog(), "\t\tdeprecated, as it causes issues with majority"), 1);
    EXPECT_EQ(linesContaining(startupWarningsLog(), "\t\tmore information, see "), 1);
}

TEST(ReplSetConfigTest, MemberFailuresAreRecordedInTheReplicaSetLog) {
    (void)parseOutcome(fromjson(withMembers("{_id: 0, host: 'h1'}, {_id: 'x', host: 'h2'}")));
    // At least one and not exactly one, because the log is shared by the process and the table of
    // parse outcomes also has a second member with a non-numeric _id. The logged text names the
    // member without the "replSet" that starts the exception's message.
    EXPECT_GE(linesContaining(RamLog::get("rs"), "replSet cfg parsing exception for members[1] _id must be numeric"),
              1);
}

}  // namespace
}  // namespace telvo
