/*
 * Checks how modes compile and how their rules move, using configurations parsed from short member
 * lists. withModes builds the document and parses it, reports are fed straight into advanceGroups
 * on the member entries, and lastOf reads back where a rule stands. Tests that need this server
 * among the members hold a ScopedSelfHost, which must exist before the parse because needed is
 * worked out while the modes compile. The last two tests cover copied entries that outlive their
 * configuration and reports from several threads.
 */
#include "telvo/db/repl/replset/rs_config_modes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/commands/is_self.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/hostandport.h"

namespace telvo {
namespace {

// For its lifetime the host named "self" is this server; afterwards the
// command layer's detector answers again.
class ScopedSelfHost {
public:
    ScopedSelfHost() {
        // The detector is process-wide, so two of these objects must not overlap: the first to end
        // would switch the detector back for both.
        setSelfDetector([](const HostAndPort& address) { return address.host() == "self"; });
    }
    // The destructor of a copy would restore the usual detector while the original is still in
    // use.
    ScopedSelfHost(const ScopedSelfHost&) = delete;
    ScopedSelfHost& operator=(const ScopedSelfHost&) = delete;
    // Runs also when a failed ASSERT leaves the test early, so later tests do not see the replaced
    // detector.
    ~ScopedSelfHost() {
        setSelfDetector([](const HostAndPort& address) { return IsSelfCommand::instance().isSelf(address); });
    }
};

// A configuration of the members, each "host:dc" (tagged dc: <dc>) or a
// bare host, with the modes document.
std::unique_ptr<ReplSetConfig> withModes(const std::vector<std::string>& members, const std::string& modes) {
    std::string entries;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The first colon splits host from tag value, so a host with a port cannot be given here.
        // Without a colon, npos makes substr(0, colon) take the whole string.
        const std::size_t colon = members[i].find(':');
        entries += std::string(i ? ", " : "") + "{_id: " + std::to_string(i) + ", host: '" +
                   members[i].substr(0, colon) + "'" +
                   (colon == std::string::npos ? "" : ", tags: {dc: '" + members[i].substr(colon + 1) + "'}") + "}";
    }
    auto cfg = std::make_unique<ReplSetConfig>();
    cfg->parse(fromjson("{_id: 'rs0', version: 1, members: [" + entries +
                        "], settings: {getLastErrorModes: " + modes + "}}"));
    return cfg;
}

// Gives "ok" or the code and message of the error, so that a table can compare both at once. The
// compiled configuration is dropped.
std::string compileOutcome(const std::vector<std::string>& members, const std::string& modes) {
    try {
        (void)withModes(members, modes);
        return "ok";
    } catch (const DBException& e) {
        return std::to_string(e.getCode()) + " " + e.what();
    }
}

OpTime at(std::uint32_t seconds) {
    return OpTime(seconds, 0);
}

// The text of the mode's rule's last, or "none".
std::string lastOf(const ReplSetConfig& cfg, const std::string& mode) {
    // An unknown mode yields no value, which keeps it apart from a known mode that still stands at
    // its initial position.
    const std::optional<OpTime> last = cfg.modeRuleLast(mode);
    return last ? last->toString() : "none";
}

// The members carry two values of dc, and c carries no tag. So {dc: 2} is the largest count that
// compiles, {dc: 3} fails on the number of groups, and rack has no group at all. An array is
// refused like a number, since its type is not Object, and 0.5 is cut to 0 before the test for a
// positive count.
TEST(TagRulesTest, CompileOutcomes) {
    const std::vector<std::string> members{"a:ny", "b:sf", "c"};
    struct Case {
        std::string modes;
        std::string outcome;
    } const cases[] = {
        {"{m: {dc: 2}}", "ok"},
        {"{m: {}}", "ok"},
        {"{m: 5}", "14046 getLastErrorMode rules must be objects"},
        {"{m: [1]}", "14046 getLastErrorMode rules must be objects"},
        {"{m: {dc: '2'}}", "14829 getLastErrorMode criteria must be numeric"},
        {"{m: {dc: 0}}", "14828 getLastErrorMode criteria must be greater than 0: dc: 0"},
        {"{m: {dc: -1}}", "14828 getLastErrorMode criteria must be greater than 0: dc: -1"},
        {"{m: {dc: 0.5}}", "14828 getLastErrorMode criteria must be greater than 0: dc: 0.5"},
        {"{m: {dc: 3}}", "14831 mode { dc: 3 } requires 3 tagged with dc, but only 2 with this tag were found"},
        {"{m: {rack: 1}}", "14831 mode { rack: 1 } requires 1 tagged with rack, but only 0 with this tag were found"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compileOutcome(members, c.modes), c.outcome) << c.modes;
}

TEST(TagRulesTest, CompilesOneClausePerTagOverOneGroupPerValue) {
    const ScopedSelfHost self;
    // Mode m is given twice, and the later {dc: 3} is the one that the name finds. This server is
    // in ny, so needed becomes 3 - 1 = 2.
    const auto cfg = withModes({"self:ny", "b:ny", "c:sf", "d:la"}, "{m: {dc: 2}, m: {dc: 3}, one: {dc: 1}}");
    ASSERT_EQ(cfg->rules.size(), 2u);
    const ModeRule* const rule = cfg->rules.at("m");
    ASSERT_EQ(rule->clauses.size(), 1u);
    const TagClause* const clause = rule->clauses[0];
    EXPECT_EQ(clause->name, "dc");
    EXPECT_EQ(clause->target, 3);
    EXPECT_EQ(clause->needed, 2);
    EXPECT_EQ(clause->rule, rule);
    ASSERT_EQ(clause->groups.size(), 3u);
    EXPECT_EQ(clause->groups.at("ny")->members.size(), 2u);
    EXPECT_EQ(rule->toString(), "{dc: {TagClause toString TEMPORARILY DISABLED},}");

    // The group holding this server is in no member's groups; every clause
    // of the tag counts the same group objects.
    EXPECT_TRUE(cfg->members[0].groups.empty());
    // b is not this server, but it shares the value ny with it, and that whole group is kept out
    // of its members' sets.
    EXPECT_TRUE(cfg->members[1].groups.empty());
    ASSERT_EQ(cfg->members[2].groups.size(), 1u);
    EXPECT_EQ(*cfg->members[2].groups.begin(), clause->groups.at("sf"));
    EXPECT_EQ(cfg->rules.at("one")->clauses[0]->groups.at("sf"), clause->groups.at("sf"));
    // One clause from each m and one from one: the replaced rule's clause remains in the group.
    EXPECT_EQ(clause->groups.at("sf")->clauses.size(), 3u);
}

// With this server in ny, one needs 1 - 1 = 0 other groups and none has no clauses, so both stand
// at the maximum. two still needs sf and starts at the default position.
TEST(TagRulesTest, ModesThisServerSatisfiesAloneHoldEveryWrite) {
    const ScopedSelfHost self;
    const auto cfg = withModes({"self:ny", "b:sf"}, "{one: {dc: 1}, none: {}, two: {dc: 2}}");
    EXPECT_EQ(lastOf(*cfg, "one"), maxModeOpTime().toString());
    EXPECT_EQ(cfg->rules.at("one")->clauses[0]->last.toString(), maxModeOpTime().toString());
    EXPECT_EQ(lastOf(*cfg, "none"), maxModeOpTime().toString());
    EXPECT_EQ(lastOf(*cfg, "two"), OpTime().toString());
    EXPECT_EQ(lastOf(*cfg, "three"), "none");
    EXPECT_EQ(maxModeOpTime().toString(), "7fffffff:7fffffff");
}

TEST(TagRulesTest, AServerNamedTwiceInItsGroupsStillHoldsEveryWrite) {
    const ScopedSelfHost self;
    ReplSetConfig cfg;
    // Written out in full because these hosts have ports, which withModes would take for tag
    // values.
    cfg.parse(fromjson("{_id: 'rs0', version: 1, members: [{_id: 0, host: 'self:1', tags: {dc: 'ny'}},"
                       " {_id: 1, host: 'self:2', tags: {dc: 'ny'}}, {_id: 2, host: 'b', tags: {dc: 'sf'}}],"
                       " settings: {getLastErrorModes: {m: {dc: 1}}}}"));
    // Both entries named self lower needed: 1 - 2 = -1.
    EXPECT_EQ(cfg.rules.at("m")->clauses[0]->needed, -1);
    EXPECT_EQ(lastOf(cfg, "m"), maxModeOpTime().toString());
}

// Each report is (member index, seconds); the rule of mode m must then stand
// at the expected seconds.
TEST(TagRulesTest, RulesAdvanceAsMembersReport) {
    struct Report {
        std::size_t member;
        std::uint32_t seconds;
    };
    struct Case {
        std::vector<std::string> members;
        std::string modes;
        std::vector<Report> reports;
        std::uint32_t last;
    } const cases[] = {
        // Groups reach a position in different reports: a stands at 11, b at
        // 12, so 11 is held by both.
        {{"a:x", "b:y"}, "{m: {dc: 2}}", {{0, 10}, {1, 5}}, 5},
        {{"a:x", "b:y"}, "{m: {dc: 2}}", {{0, 10}, {1, 5}, {0, 11}, {1, 12}}, 11},
        {{"a:x", "b:y"}, "{m: {dc: 2}}", {{1, 12}, {0, 11}}, 11},
        {{"a:x", "b:y"}, "{m: {dc: 2}}", {{0, 10}, {0, 20}}, 0},
        // A lower report changes nothing.
        {{"a:x", "b:y"}, "{m: {dc: 2}}", {{0, 10}, {1, 10}, {1, 4}}, 10},
        // Two members of one value form one group, which counts once.
        {{"a:x", "a2:x", "b:y"}, "{m: {dc: 2}}", {{0, 10}, {1, 10}}, 0},
        {{"a:x", "a2:x", "b:y"}, "{m: {dc: 2}}", {{0, 10}, {1, 12}, {2, 11}}, 11},
        // With this server in ny, one other value suffices; the other ny
        // member's reports advance nothing.
        {{"self:ny", "b:ny", "c:sf", "d:la"}, "{m: {dc: 2}}", {{1, 30}}, 0},
        {{"self:ny", "b:ny", "c:sf", "d:la"}, "{m: {dc: 2}}", {{1, 30}, {3, 7}}, 7},
        {{"self:ny", "b:ny", "c:sf", "d:la"}, "{m: {dc: 3}}", {{2, 7}, {3, 9}, {2, 12}}, 9},
        // Of a three-value clause target 2 the second-newest group counts.
        {{"a:x", "b:y", "c:z"}, "{m: {dc: 2}}", {{0, 10}, {1, 20}, {2, 30}}, 20},
    };
    const ScopedSelfHost self;
    for (const Case& c : cases) {
        // A fresh configuration per case, because positions never move back and would carry over
        // into the next one.
        const auto cfg = withModes(c.members, c.modes);
        std::string trace;
        for (const Report& report : c.reports) {
            cfg->members[report.member].advanceGroups(at(report.seconds));
            // The trace names the reports of a failing case, for example " 0@10 1@5".
            trace += " " + std::to_string(report.member) + "@" + std::to_string(report.seconds);
        }
        EXPECT_EQ(lastOf(*cfg, "m"), at(c.last).toString()) << c.modes << trace;
    }
}

// After a and b report 10, ny, r1 and r2 stand at 10 but sf has nothing, so the dc clause holds
// the rule back. When c reports 8, dc reaches 8 while r1 keeps its 10, and the rule moves to 8.
// When c reports 12, ny at 10 and r2 at 10 limit both clauses, and the rule stands at 10.
TEST(TagRulesTest, ARuleStandsAtItsOldestClause) {
    const auto cfg = std::make_unique<ReplSetConfig>();
    cfg->parse(fromjson("{_id: 'rs0', version: 1, members: ["
                        "{_id: 0, host: 'a', tags: {dc: 'ny', rack: 'r1'}},"
                        "{_id: 1, host: 'b', tags: {dc: 'ny', rack: 'r2'}},"
                        "{_id: 2, host: 'c', tags: {dc: 'sf', rack: 'r1'}}],"
                        " settings: {getLastErrorModes: {m: {dc: 2, rack: 2}}}}"));
    cfg->members[0].advanceGroups(at(10));
    cfg->members[1].advanceGroups(at(10));
    EXPECT_EQ(lastOf(*cfg, "m"), OpTime().toString());  // racks at 10, one dc only
    cfg->members[2].advanceGroups(at(8));
    EXPECT_EQ(lastOf(*cfg, "m"), at(8).toString());
    cfg->members[2].advanceGroups(at(12));
    EXPECT_EQ(lastOf(*cfg, "m"), at(10).toString());
}

TEST(TagRulesTest, CopiesOfAnEntryAdvanceItsGroupsAndKeepThemAlive) {
    auto cfg = withModes({"a:x", "b:y"}, "{m: {dc: 2}}");
    MemberCfg liveA = cfg->members[0];
    MemberCfg liveB = cfg->members[1];
    liveA.advanceGroups(at(3));
    liveB.advanceGroups(at(4));
    EXPECT_EQ(lastOf(*cfg, "m"), at(3).toString());
    // From here only the copies' groupsOwner keeps the groups, clauses and rules alive. The rule
    // is then reached through the group's plain pointers, as cfg can no longer be asked.
    cfg.reset();
    liveA.advanceGroups(at(9));
    liveB.advanceGroups(at(9));
    EXPECT_EQ((*liveA.groups.begin())->clauses[0]->rule->last().toString(), at(9).toString());
}

// All three groups are needed, so the rule follows the slowest reporter and must end at the last
// report. Seconds and increment are equal in each report, which lets the reader notice a position
// put together from two different writes.
TEST(TagRulesTest, ReportsFromSeveralThreadsAdvanceAsOneStep) {
    const auto cfg = withModes({"a:x", "b:y", "c:z"}, "{m: {dc: 3}}");
    constexpr std::uint32_t kReports = 2000;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        OpTime seen;
        while (!stop.load()) {
            const OpTime last = cfg->rules.at("m")->last();
            EXPECT_EQ(last.getInc(), last.getSecs());
            // The rule must never be seen to move back, whatever the order in which the reporters
            // get the mutex.
            EXPECT_GE(last, seen);
            seen = last;
        }
    });
    std::vector<std::thread> reporters;
    for (std::size_t member = 0; member < 3; ++member) {
        reporters.emplace_back([&cfg, member] {
            // Each thread reports through its own copy of the entry, and the copies meet in the
            // shared groups, where groupsMutex puts them in order.
            MemberCfg live = cfg->members[member];
            for (std::uint32_t i = 1; i <= kReports; ++i)
                live.advanceGroups(OpTime(i, i));
        });
    }
    for (std::thread& t : reporters)
        t.join();
    // Set only after the reporters have joined, so the reader runs for as long as they do; it must
    // be joined before cfg goes away.
    stop = true;
    reader.join();
    EXPECT_EQ(lastOf(*cfg, "m"), OpTime(kReports, kReports).toString());
}

}  // namespace
}  // namespace telvo
