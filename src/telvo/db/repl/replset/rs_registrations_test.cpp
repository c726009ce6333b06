// What the replica-set and replication code registers before and at
// start-up: its commands with their flags and help, its fail points, its
// server-status metrics with their initial values, its server parameters,
// its start-up self-test and the initial rollback id. The registrations that
// depend on a fresh process (counters still at zero, the test-command switch
// at the initializers' run) are checked in a child process of their own.

#include <cxxabi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/repl/replset/rs_admin_commands.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/foundation/time_support.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

// The help of a command with usage text is not the internal one-word help.
constexpr const char* kUsageHelp = nullptr;

// Both tests walk this table, so a row added here is checked with the test-command switch on and,
// unless it is replSetTest, with it off. A null help asks only that the command's text differs
// from the word "internal"; other texts must match exactly, trailing newline included.
const struct {
    const char* name;
    bool webVisible;
    // The help text, or kUsageHelp.
    const char* help;
} kReplSetCommandRows[] = {
    {"replSetFresh", false, "internal"},
    {"replSetElect", false, "internal"},
    {"replSetHeartbeat", false, "internal"},
    {"replSetTest", false, "Just for regression tests.\n"},
    {"replSetGetRBID", false, "internal"},
    {"replSetGetStatus", true, kUsageHelp},
    {"replSetReconfig", false, kUsageHelp},
    {"replSetFreeze", false, kUsageHelp},
    {"replSetStepDown", false, kUsageHelp},
    {"replSetMaintenance", false, kUsageHelp},
    {"replSetSyncFrom", false, kUsageHelp},
    {"replSetUpdatePosition", false, "internal"},
    {"replSetInitiate", false, kUsageHelp},
};

const char* const kReplSetFailPointNames[] = {
    "rsBgSyncProduce", "rsDelayHeartbeatResponse", "rsStopHeartbeatRequest", "rsChaining1",
    "rsChaining2",     "rsChaining3",              "rsSyncApplyStop",
};

// The path is walked below the "metrics" object, and initial is the whole element as printed,
// field name included: "repl.network.ops" must print as "ops: 0". Counters moved by earlier work
// would fail the comparison, so this needs the child process.
const struct {
    const char* path;
    // The leaf's text on a fresh server.
    const char* initial;
} kReplMetricRows[] = {
    {"repl.preload.indexes", "indexes: { num: 0, totalMillis: 0 }"},
    {"repl.preload.docs", "docs: { num: 0, totalMillis: 0 }"},
    {"repl.network.getmores", "getmores: { num: 0, totalMillis: 0 }"},
    {"repl.network.ops", "ops: 0"},
    {"repl.network.bytes", "bytes: 0"},
    {"repl.buffer.count", "count: 0"},
    {"repl.buffer.sizeBytes", "sizeBytes: 0"},
    {"repl.buffer.maxSizeBytes", "maxSizeBytes: 268435456"},
    {"repl.network.readersCreated", "readersCreated: 0"},
    {"repl.apply.batches", "batches: { num: 0, totalMillis: 0 }"},
    {"repl.apply.ops", "ops: 0"},
};

std::string replSetCommandHelp(const Command& command) {
    std::ostringstream help;
    command.help(help);
    return help.str();
}

// Every name under which the registry holds command.
int registeredNamesOf(const Command* command) {
    int names = 0;
    // Entries are compared by object address, so a command also registered under an alias counts
    // twice and fails the caller's expectation of one.
    for (const auto& [name, registered] : *Command::commandsByName)
        names += registered == command;
    return names;
}

// A failed ASSERT leaves just this helper, so the test goes on to the next row, and the trace puts
// the command's name on each failure. The flags checked last are the same for all rows, so the
// table has no columns for them.
void expectReplSetCommandRegistered(const char* name, bool webVisible, const char* help) {
    SCOPED_TRACE(name);
    Command* const command = Command::findCommand(name);
    ASSERT_NE(nullptr, command);
    EXPECT_EQ(1, registeredNamesOf(command)) << "no old name";
    // The set of web commands is reached through a pointer; a null one counts as no command being
    // visible on the web.
    EXPECT_EQ(webVisible, Command::webCommands && Command::webCommands->count(name) == 1);
    if (help)
        EXPECT_EQ(help, replSetCommandHelp(*command));
    else
        EXPECT_NE("internal", replSetCommandHelp(*command));
    EXPECT_EQ(0, command->lockType());
    EXPECT_TRUE(command->adminOnly());
    EXPECT_TRUE(command->slaveOk());
    EXPECT_FALSE(command->slaveOverrideOk());
    EXPECT_FALSE(command->lockGlobally());
    EXPECT_FALSE(command->logTheOp());
    EXPECT_TRUE(command->affectsCommandCounter());
    EXPECT_FALSE(command->requiresLocalHostWithoutAuth(BSONObj()));
    EXPECT_FALSE(command->entersMaintenanceMode());
    EXPECT_TRUE(command->allowedInMaintenance());
}

// The element at a dotted path of the metrics tree.
BSONElement metricAt(const BSONObj& metrics, const std::string& path) {
    BSONObj node = metrics;
    std::string rest = path;
    // Each turn descends one level and cuts the first name off rest: for "repl.network.ops" node
    // becomes repl, then network, and the remaining "ops" is read as the leaf. A path without a
    // dot is read straight from metrics.
    for (std::size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1))
        node = node.getObjectField(rest.substr(0, dot));
    return node.getField(rest);
}

std::string demangledName(const StartupTest& test) {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so std::free has to release it. The text is
    // copied into the returned string before that happens, and a name that cannot be demangled
    // comes back in its raw form.
    const std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(typeid(test).name(), nullptr, nullptr, &status), std::free);
    return status == 0 ? demangled.get() : typeid(test).name();
}

TEST(ReplSetRegistrationsTest, AFreshServerRegistersTheWholeVocabularyWithTheTestCommandSwitchOn) {
    unittest::expectInChild([] {
        // Set before the initializers run, because replSetTest is registered then or not at all.
        enableTestCommands = 1;
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        for (const auto& row : kReplSetCommandRows)
            expectReplSetCommandRegistered(row.name, row.webVisible, row.help);

        for (const char* name : kReplSetFailPointNames) {
            FailPoint* const failPoint = getGlobalFailPointRegistry()->getFailPoint(name);
            ASSERT_NE(nullptr, failPoint) << name;
            EXPECT_EQ(FailPoint::off, failPoint->toBSON().getField("mode").numberInt()) << name;
        }

        BSONObjBuilder tree;
        ASSERT_NE(nullptr, MetricTree::theMetricTree);
        MetricTree::theMetricTree->appendTo(tree);
        const BSONObj status = tree.obj();
        const BSONObj metrics = status.getObjectField("metrics");
        for (const auto& row : kReplMetricRows)
            EXPECT_EQ(row.initial, metricAt(metrics, row.path).toString()) << row.path;

        const ServerParameterSet::Map& parameters = ServerParameterSet::getGlobal()->getMap();
        for (const char* name : {"replApplyBatchSize", "replIndexPrefetch"})
            EXPECT_EQ(1u, parameters.count(name)) << name;

        int healthTests = 0;
        for (StartupTest* test : StartupTest::registeredTests()) {
            // The class sits in an unnamed namespace and cannot be named here, so its demangled
            // name identifies it. Counting the matches catches a second registration as well as
            // none.
            if (demangledName(*test) == "telvo::replset::(anonymous namespace)::Test") {
                ++healthTests;
                EXPECT_NO_THROW(test->run());
            }
        }
        EXPECT_EQ(1, healthTests);

        // The rollback id starts as the low 32 bits of the time in
        // milliseconds when the process started.
        const std::uint32_t sinceStart =
            static_cast<std::uint32_t>(curTimeMillis64()) - static_cast<std::uint32_t>(rollbackId());
        // The subtraction is unsigned and wraps, so the low 32 bits may roll over between the two
        // readings: an id of 4294967290 and a present value of 4 give 10. The bound is 600000 ms,
        // ten minutes.
        EXPECT_LT(sinceStart, 10u * 60 * 1000);
        EXPECT_EQ(std::string("local.system.replset"), kReplSetConfigNs);
    });
}

TEST(ReplSetRegistrationsTest, WithTheTestCommandSwitchOffOnlyReplSetTestIsMissing) {
    unittest::expectInChild([] {
        enableTestCommands = 0;
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        EXPECT_EQ(nullptr, Command::findCommand("replSetTest"));
        // Turning the switch on after start-up must not bring the command in, so the second lookup
        // has to give null like the first.
        enableTestCommands = 1;
        EXPECT_EQ(nullptr, Command::findCommand("replSetTest")) << "the switch is read once, at start-up";
        for (const auto& row : kReplSetCommandRows) {
            if (std::string(row.name) != "replSetTest")
                EXPECT_NE(nullptr, Command::findCommand(row.name)) << row.name;
        }
    });
}

}  // namespace
}  // namespace telvo
