#include "telvo/scripting/bench_run_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/client/replica_set_monitor.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/same_document.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

TEST(BenchRunSettingsTest, DefaultsAndWhatAConfigurationSets) {
    const std::unique_ptr<BenchRunSettings> defaults = BenchRunSettings::create(fromjson("{ops: []}"));
    EXPECT_EQ("localhost", defaults->host);
    EXPECT_EQ("test", defaults->db);
    EXPECT_EQ("", defaults->username);
    EXPECT_EQ("", defaults->password);
    EXPECT_EQ(1, defaults->parallel);
    EXPECT_EQ(1.0, defaults->seconds);
    EXPECT_TRUE(defaults->hideResults);
    EXPECT_FALSE(defaults->handleErrors);
    EXPECT_FALSE(defaults->hideErrors);
    EXPECT_FALSE(defaults->throwGLE);
    EXPECT_TRUE(defaults->breakOnTrap);
    EXPECT_FALSE(defaults->trapPattern || defaults->noTrapPattern || defaults->watchPattern || defaults->noWatchPattern);

    BenchRunSettings settings;
    settings.parseFrom(fromjson(
        "{host: 'h:5', db: 'd', username: 'u', password: 'p', parallel: 3, seconds: 0.25, hideResults: 0,"
        " handleErrors: 'yes', hideErrors: 1, throwGLE: true, breakOnTrap: null, unknownKey: 1,"
        " trapPattern: /^E11000.*/, noWatchPattern: /dup/i, ops: {a: {ns: 'x.y', op: 'findOne'}}}"));
    EXPECT_EQ("h:5", settings.host);
    EXPECT_EQ("d", settings.db);
    EXPECT_EQ("u", settings.username);
    EXPECT_EQ("p", settings.password);
    EXPECT_EQ(3, settings.parallel);
    EXPECT_EQ(0.25, settings.seconds);
    EXPECT_FALSE(settings.hideResults);
    EXPECT_TRUE(settings.handleErrors);
    EXPECT_TRUE(settings.hideErrors);
    EXPECT_TRUE(settings.throwGLE);
    EXPECT_FALSE(settings.breakOnTrap);
    ASSERT_TRUE(settings.trapPattern);
    EXPECT_TRUE(settings.trapPattern->FullMatch("E11000 duplicate key"));
    EXPECT_FALSE(settings.trapPattern->FullMatch("x E11000"));
    ASSERT_TRUE(settings.noWatchPattern);
    EXPECT_TRUE(settings.noWatchPattern->FullMatch("DUP"));
    EXPECT_FALSE(settings.watchPattern || settings.noTrapPattern);
    EXPECT_TRUE(unittest::sameDocument(fromjson("{a: {ns: 'x.y', op: 'findOne'}}"), settings.ops));

    // A second parse starts again from the defaults.
    settings.parseFrom(fromjson("{ops: []}"));
    EXPECT_EQ("localhost", settings.host);
    EXPECT_EQ(1, settings.parallel);
    EXPECT_FALSE(settings.trapPattern);
}

TEST(BenchRunSettingsTest, NumbersAndStringsOfOtherTypesLeaveTheDefaults) {
    struct Case {
        const char* config;
        int parallel;
        double seconds;
        const char* host;
    };
    const Case cases[] = {
        {"{parallel: 2.9, ops: []}", 2, 1.0, "localhost"},
        {"{parallel: '4', seconds: '2', ops: []}", 1, 1.0, "localhost"},
        {"{parallel: NumberLong(4294967298), ops: []}", 2, 1.0, "localhost"},
        {"{parallel: 0, seconds: 0, ops: []}", 0, 0.0, "localhost"},
        {"{seconds: NumberLong(3), host: 5, ops: []}", 1, 3.0, "localhost"},
        {"{seconds: 0.0004, host: '', ops: []}", 1, 0.0004, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const std::unique_ptr<BenchRunSettings> settings = BenchRunSettings::create(fromjson(c.config));
        EXPECT_EQ(c.parallel, settings->parallel);
        EXPECT_EQ(c.seconds, settings->seconds);
        EXPECT_EQ(c.host, settings->host);
    }
}

TEST(BenchRunSettingsTest, BadConfigurationsAreRefused) {
    struct Case {
        const char* config;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"{ops: [], loopCommands: []}", 16164, "loopCommands config not supported"},
        {"{}", 10065, "invalid parameter: expected an object ()"},
        {"{ops: 'x'}", 10065, "invalid parameter: expected an object (ops)"},
        // Negative counts and durations would wait for workers never made or
        // sleep for ever.
        {"{parallel: -1, ops: []}", 2, "benchRun parallel must not be negative: -1"},
        {"{parallel: -0.5, ops: []}", 0, nullptr},
        {"{seconds: -1, ops: []}", 2, "benchRun seconds must not be negative: -1.000000"},
        {"{seconds: -0.0001, ops: []}", 2, "benchRun seconds must not be negative: -0.000100"},
        {"{ops: [{ns: 'a.b', op: 'findOne', delay: 1}, {ns: 'a.b', op: 'findOne', delay: -5}]}", 2,
         "benchRun op 1 has a negative delay: -5"},
        {"{ops: {q: {ns: 'a.b', op: 'findOne', delay: -1}}}", 2, "benchRun op q has a negative delay: -1"},
        // A delay of another type fails its type check when it runs.
        {"{ops: [{ns: 'a.b', op: 'findOne', delay: -5.0}]}", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const auto thrown = unittest::thrownException([&] { BenchRunSettings::create(fromjson(c.config)); });
        if (c.code == 0) {
            EXPECT_FALSE(thrown);
            continue;
        }
        ASSERT_TRUE(thrown);
        EXPECT_EQ(c.code, thrown->code);
        EXPECT_EQ(c.message, thrown->message);
    }
}

TEST(BenchRunSettingsTest, APatternThatIsNotARegularExpressionFailsTheAccessorsAssertion) {
    for (const char* config : {"{trapPattern: 'x', ops: []}", "{noWatchPattern: 1, ops: []}"}) {
        SCOPED_TRACE(config);
        EXPECT_TRUE(unittest::failsVerify([&] { BenchRunSettings::create(fromjson(config)); }, "type() == RegEx"));
    }
}

TEST(BenchRunSettingsTest, RegexFlagsBecomeOptions) {
    struct Case {
        const char* flags;
        bool caseless, multiline, extended;
    };
    const Case cases[] = {
        {"", false, false, false}, {"i", true, false, false}, {"m", false, true, false},
        {"x", false, false, true}, {"imxsu", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const pcrecpp::RE_Options options = regexOptionsFromFlags(c.flags);
        EXPECT_TRUE(options.utf8());
        EXPECT_EQ(c.caseless, options.caseless());
        EXPECT_EQ(c.multiline, options.multiline());
        EXPECT_EQ(c.extended, options.extended());
        EXPECT_EQ(0, options.match_limit());
    }
}

TEST(BenchRunSettingsTest, OpeningAConnectionRefusesBadHosts) {
    BenchRunSettings settings;
    settings.host = "a,b,c,d";
    const auto invalid = unittest::thrownException([&] { settings.openConnection(); });
    ASSERT_TRUE(invalid);
    EXPECT_EQ(16157, invalid->code);
    EXPECT_EQ("invalid hostname [a,b,c,d]", invalid->message);
    settings.host = "set/a:1,b:2";
    const auto unreachable = unittest::thrownException([&] { settings.openConnection(); });
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(16158, unreachable->code);
    EXPECT_EQ("connect failed to replica set set/a:1,b:2", unreachable->message);
    // The set string started the monitor's watcher, which logs: it ends
    // with the test.
    ReplicaSetMonitor::clearAll();
}

}  // namespace
}  // namespace telvo
