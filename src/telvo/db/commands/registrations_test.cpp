// Every name the process's registries hold once start-up has ended: the
// commands (with their old names), the server-status sections (with whether
// they show by default), the server-status metrics, the server parameters
// (with when they may change) and the fail points. Each table is the list of
// what the library's subsystems register; a name missing from its registry
// fails the test and is named in the failure.
#include <gtest/gtest.h>

#include <string>

#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

using unittest::CommandTest;

// One row of the command tables. oldName has to be an empty string rather than null where there is
// no old name, because expectCommandsRegistered reads its first character to decide whether to
// look it up.
struct CommandNames {
    const char* name;
    const char* oldName;  // empty: none
};

// Registered at every start.
const CommandNames kCommands[] = {
    {"_isSelf", ""},
    {"aggregate", ""},
    {"applyOps", ""},
    {"appendOplogNote", ""},
    {"authSchemaUpgrade", ""},
    {"authenticate", ""},
    {"availableQueryOptions", "availablequeryoptions"},
    {"buildInfo", "buildinfo"},
    {"clone", ""},
    {"cloneCollection", ""},
    {"cloneCollectionAsCapped", ""},
    {"closeAllDatabases", ""},
    {"collMod", ""},
    {"collStats", "collstats"},
    {"compact", ""},
    {"connPoolStats", ""},
    {"connPoolSync", "connpoolsync"},
    {"connectionStatus", ""},
    {"convertToCapped", ""},
    {"copydb", ""},
    {"copydbgetnonce", ""},
    {"count", ""},
    {"create", ""},
    {"createIndexes", ""},
    {"createRole", ""},
    {"createUser", ""},
    {"cursorInfo", ""},
    {"dataSize", "datasize"},
    {"dbHash", "dbhash"},
    {"dbStats", "dbstats"},
    {"delete", ""},
    {"diagLogging", ""},
    {"distinct", ""},
    {"driverOIDTest", ""},
    {"drop", ""},
    {"dropAllRolesFromDatabase", ""},
    {"dropAllUsersFromDatabase", ""},
    {"dropDatabase", ""},
    {"dropIndexes", "deleteIndexes"},
    {"dropRole", ""},
    {"dropUser", ""},
    {"eval", "$eval"},
    {"features", ""},
    {"filemd5", ""},
    {"findAndModify", "findandmodify"},
    {"forceerror", ""},
    {"fsync", ""},
    {"geoNear", ""},
    {"geoSearch", ""},
    {"getCmdLineOpts", ""},
    {"getLastError", "getlasterror"},
    {"getLog", ""},
    {"getParameter", ""},
    {"getPrevError", "getpreverror"},
    {"getShardMap", ""},
    {"getnonce", ""},
    {"getoptime", ""},
    {"grantPrivilegesToRole", ""},
    {"grantRolesToRole", ""},
    {"grantRolesToUser", ""},
    {"group", ""},
    {"handshake", ""},
    {"hostInfo", ""},
    {"insert", ""},
    {"invalidateUserCache", ""},
    {"isMaster", "ismaster"},
    {"listCommands", ""},
    {"listDatabases", ""},
    {"logRotate", ""},
    {"logout", ""},
    {"mapReduce", "mapreduce"},
    {"parallelCollectionScan", ""},
    {"ping", ""},
    {"planCacheClear", ""},
    {"planCacheClearFilters", ""},
    {"planCacheDrop", ""},
    {"planCacheListFilters", ""},
    {"planCacheListPlans", ""},
    {"planCacheListQueryShapes", ""},
    {"planCacheSetFilter", ""},
    {"profile", ""},
    {"reIndex", ""},
    {"renameCollection", ""},
    {"repairDatabase", ""},
    {"resetError", "reseterror"},
    {"resync", ""},
    {"revokePrivilegesFromRole", ""},
    {"revokeRolesFromRole", ""},
    {"revokeRolesFromUser", ""},
    {"rolesInfo", ""},
    {"serverStatus", ""},
    {"setParameter", ""},
    {"shardConnPoolStats", ""},
    {"shutdown", ""},
    {"stageDebug", ""},
    {"text", ""},
    {"top", ""},
    {"update", ""},
    {"updateRole", ""},
    {"updateUser", ""},
    {"usersInfo", ""},
    {"validate", ""},
    {"whatsmyuri", ""},
};

// Registered only in a process started with enableTestCommands or with an
// experimental command's switch.
const CommandNames kSwitchedCommands[] = {
    {"_hashBSONElement", ""},
    {"captrunc", ""},
    {"configureFailPoint", ""},
    {"emptycapped", ""},
    {"godinsert", ""},
    {"indexStats", ""},
    {"journalLatencyTest", ""},
    {"sleep", ""},
    {"storageDetails", ""},
};

// Checks the rows from begin up to but not including end; equal pointers check nothing. Failures
// are recorded without stopping the loop, so one run names each missing command of the table. For
// {"buildInfo", "buildinfo"} it finds "buildInfo", checks that the object calls itself
// "buildInfo", and then that "buildinfo" leads to the same object. The comparison runs from table
// to registry: a command that is registered but has no row does not fail it.
void expectCommandsRegistered(const CommandNames* begin, const CommandNames* end) {
    for (const CommandNames* row = begin; row != end; ++row) {
        Command* const command = Command::findCommand(row->name);
        // The row is left here because the checks below read through the pointer, which is null
        // for an unknown name.
        if (!command) {
            ADD_FAILURE() << "command not registered: " << row->name;
            continue;
        }
        // Being found is not enough, since old names find the command too: a row that listed
        // "buildinfo" as its name would pass the lookup and fail here.
        EXPECT_EQ(row->name, command->name) << "not the primary name: " << row->name;
        // The old name must give the very same object. Comparing pointers also catches a second
        // command registered under the old name.
        if (*row->oldName)
            EXPECT_EQ(command, Command::findCommand(row->oldName)) << "old name not registered: " << row->oldName;
    }
}

TEST(RegistrationsTest, EveryCommandIsRegisteredUnderItsNames) {
    // ASSERT ends the test when start-up fails. Going on would report the commands that were not
    // registered as missing and hide the real cause.
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    expectCommandsRegistered(std::begin(kCommands), std::end(kCommands));
}

TEST(RegistrationsTest, TheSwitchedCommandsAreRegisteredWithTheirSwitches) {
    // The switches are process-wide variables that matter at start-up, so this test needs a
    // start-up of its own. Running it in a child keeps the switches and the extra commands out of
    // the other tests' process.
    unittest::expectInChild([] {
        // The switches have to be set before runStartUpInitializers; set afterwards, they would
        // come too late for the commands that are registered during start-up.
        enableTestCommands = 1;
        serverGlobalParams.experimentalIndexStats = true;
        serverGlobalParams.experimentalStorageDetails = true;
        unittest::runStartUpInitializers();
        expectCommandsRegistered(std::begin(kSwitchedCommands), std::end(kSwitchedCommands));
    });
}

TEST(RegistrationsTest, EveryServerStatusSectionIsRegistered) {
    // byDefault is what includeByDefault() must return. In this table "oplog" and "workingSet" are
    // the two rows that expect false; a new section needs a row with its own default.
    const struct {
        const char* name;
        bool byDefault;
    } sections[] = {
        {"asserts", true},
        {"connections", true},
        {"cursors", true},
        {"dur", true},
        {"extra_info", true},
        {"globalLock", true},
        {"indexCounters", true},
        {"locks", true},
        {"network", true},
        {"opcounters", true},
        {"opcountersRepl", true},
        {"oplog", false},
        {"recordStats", true},
        {"repl", true},
        {"workingSet", false},
    };
    // This test runs no initializers itself, so it relies on the sections being in the map by the
    // time its body starts. The pointer is dereferenced at once and must not be null.
    const SectionMap& registered = *serverStatusSections();
    for (const auto& row : sections) {
        const auto found = registered.find(row.name);
        if (found == registered.end()) {
            // The end iterator has no section behind it, so the default can't be read; the loop
            // goes on to report further missing sections.
            ADD_FAILURE() << "section not registered: " << row.name;
            continue;
        }
        EXPECT_EQ(row.byDefault, found->second->includeByDefault()) << "default of section " << row.name;
    }
}

// Metrics are judged by the reply of a real serverStatus command and not by a registry, so a
// metric has to be registered and also reported under the expected path. Presence is what counts:
// a metric whose value is 0 passes.
TEST_F(CommandTest, EveryServerStatusMetricIsInTheReply) {
    // A leading "." places the metric at the top level, else below "metrics".
    const char* const metrics[] = {
        ".mem.bits",
        "cursor.open.noTimeout",
        "cursor.open.pinned",
        "cursor.open.total",
        "cursor.timedOut",
        "document.deleted",
        "document.inserted",
        "document.returned",
        "document.updated",
        "getLastError.wtime",
        "getLastError.wtimeouts",
        "operation.fastmod",
        "operation.idhack",
        "operation.scanAndOrder",
        "queryExecutor.scanned",
        "record.moves",
        "storage.freelist.search.bucketExhausted",
        "storage.freelist.search.requests",
        "storage.freelist.search.scanned",
        "ttl.deletedDocuments",
        "ttl.passes",
    };
    const BSONObj reply = run("{serverStatus: 1}", "admin");
    // A failed command would carry none of the metrics and give one failure per row. Stopping here
    // shows the reply with its error instead.
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    for (const std::string name : metrics) {
        // ".mem.bits" loses its dot and is looked up as "mem.bits"; "ttl.passes" becomes
        // "metrics.ttl.passes".
        const std::string path = name[0] == '.' ? name.substr(1) : "metrics." + name;
        // An eoo element is what a BSON lookup yields for a missing field, whatever type the field
        // would have had.
        EXPECT_FALSE(reply.getFieldByDottedPath(path).eoo()) << "metric not registered: " << name;
    }
}

// The two flags are checked separately, since a parameter may allow one way of changing and not
// the other. enableTestCommands expects true and false: it can be given at start-up but not
// changed in a running server. authSchemaVersion expects false for both, logLevel true for both.
TEST(RegistrationsTest, EveryServerParameterIsRegisteredWithItsChangeability) {
    const struct {
        const char* name;
        bool atStartup;
        bool atRuntime;
    } parameters[] = {
        {"authSchemaVersion", false, false},
        {"clusterAuthMode", true, true},
        {"enableIndexIntersection", true, true},
        {"enableLocalhostAuthBypass", true, false},
        {"enableTestCommands", true, false},
        {"logLevel", true, true},
        {"newCollectionsUsePowerOf2Sizes", true, true},
        {"notablescan", true, true},
        {"queueForMigrationCommit", true, true},
        {"quiet", true, true},
        {"releaseConnectionsAfterResponse", true, true},
        {"sslMode", true, true},
        {"supportCompatibilityFormPrivilegeDocuments", true, false},
        {"syncdelay", true, true},
        {"textSearchEnabled", true, true},
        {"ttlMonitorEnabled", true, true},
        {"verboseQueryLogging", true, true},
    };
    // The lookup comes after the initializers have run, so parameters registered during start-up
    // are in the map too.
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    const ServerParameterSet::Map& registered = ServerParameterSet::getGlobal()->getMap();
    for (const auto& row : parameters) {
        const auto found = registered.find(row.name);
        if (found == registered.end()) {
            ADD_FAILURE() << "server parameter not registered: " << row.name;
            continue;
        }
        // Both checks print just the parameter's name; the expression that gtest adds to the
        // failure tells which of the two flags differs.
        EXPECT_EQ(row.atStartup, found->second->allowedToChangeAtStartup()) << row.name;
        EXPECT_EQ(row.atRuntime, found->second->allowedToChangeAtRuntime()) << row.name;
    }
}

// Looks fail points up by name and asks for no more than a non-null result; none is switched on,
// so the test leaves their modes as they were.
TEST(RegistrationsTest, EveryFailPointIsRegistered) {
    const char* const failPoints[] = {
        "checkForInterruptFail",
        "dummy",
        "fetchInMemoryFail",
        "fetchInMemorySucceed",
        "maxTimeAlwaysTimeOut",
        "maxTimeNeverTimeOut",
        "rsStopGetMore",
        "throwSockExcep",
    };
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    const FailPointRegistry* const registry = getGlobalFailPointRegistry();
    // The loop below calls through this pointer, so a null registry has to end the test rather
    // than record a failure and go on.
    ASSERT_NE(nullptr, registry);
    for (const char* name : failPoints)
        EXPECT_NE(nullptr, registry->getFailPoint(name)) << "fail point not registered: " << name;
}

}  // namespace
}  // namespace telvo
