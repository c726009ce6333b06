// The properties every registered command answers the dispatcher with, as
// a table: the lock it runs under, where it may run, whether it is logged,
// counted, web-visible, and the old name it is also found by. Each row
// lists only what differs from the base's answers ("write" for the lock,
// and no flag); a command missing from the table, or answering otherwise,
// fails with the row it should have, ready to paste.
#include "telvo/db/commands/commands.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

// properties is compared with the text of propertiesOf as one whole string, so the flags of a row
// must stand in the order that function writes them, with one space between. "slaveOk adminOnly"
// would fail where "adminOnly slaveOk" passes.
struct CommandRow {
    // The command's own name, as it stands in commandsByBestName. An old name written here would
    // end as "not registered", because old names are entered in commandsByName only.
    const char* name;
    // "none", "read" or "write", then the flags that differ from the base's
    // answers, and "alias=<old name>" for the name it is also found by.
    const char* properties;
};

// clang-format off
const CommandRow kRegisteredCommands[] = {
    {"_hashBSONElement", "none slaveOk"},
    {"_isSelf", "none slaveOk"},
    {"_migrateClone", "none adminOnly"},
    {"_recvChunkAbort", "none adminOnly"},
    {"_recvChunkCommit", "none adminOnly"},
    {"_recvChunkStart", "none adminOnly"},
    {"_recvChunkStatus", "none adminOnly"},
    {"_skewClockCommand", "none adminOnly"},
    {"_testDistLockWithSkew", "none adminOnly"},
    {"_testDistLockWithSyncCluster", "none adminOnly"},
    {"_transferMods", "none adminOnly"},
    {"aggregate", "none slaveOverrideOk"},
    {"appendOplogNote", "none adminOnly"},
    {"applyOps", "write lockGlobally"},
    {"authSchemaUpgrade", "none adminOnly"},
    {"authenticate", "none slaveOk"},
    {"availableQueryOptions", "none slaveOk alias=availablequeryoptions"},
    {"buildInfo", "none slaveOk web alias=buildinfo"},
    {"captrunc", "write"},
    {"checkShardingIndex", "none"},
    {"cleanupOrphaned", "none adminOnly"},
    {"clone", "write"},
    {"cloneCollection", "none"},
    {"cloneCollectionAsCapped", "write"},
    {"closeAllDatabases", "write lockGlobally adminOnly"},
    {"collMod", "write logTheOp"},
    {"collStats", "read slaveOk alias=collstats"},
    {"compact", "none slaveOk entersMaintenanceMode"},
    {"configureFailPoint", "none adminOnly slaveOk"},
    {"connPoolStats", "none slaveOk"},
    {"connPoolSync", "none slaveOk alias=connpoolsync"},
    {"connectionStatus", "none slaveOk"},
    {"convertToCapped", "write lockGlobally logTheOp"},
    {"copydb", "none adminOnly"},
    {"copydbgetnonce", "write adminOnly"},
    {"count", "read slaveOverrideOk notInMaintenance"},
    {"create", "write"},
    {"createIndexes", "none"},
    {"createRole", "none"},
    {"createUser", "none"},
    {"cursorInfo", "none slaveOk web"},
    {"dataSize", "read slaveOk alias=datasize"},
    {"dbHash", "read slaveOk alias=dbhash"},
    {"dbStats", "read slaveOk alias=dbstats"},
    {"delete", "none uncounted"},
    {"diagLogging", "write adminOnly slaveOk"},
    {"distinct", "read slaveOverrideOk"},
    {"driverOIDTest", "none slaveOk slaveOverrideOk"},
    {"drop", "write logTheOp"},
    {"dropAllRolesFromDatabase", "none"},
    {"dropAllUsersFromDatabase", "none"},
    {"dropDatabase", "write lockGlobally logTheOp"},
    {"dropIndexes", "write logTheOp alias=deleteIndexes"},
    {"dropRole", "none"},
    {"dropUser", "none"},
    {"emptycapped", "write logTheOp"},
    {"eval", "none alias=$eval"},
    {"features", "none slaveOk web"},
    {"filemd5", "read slaveOk"},
    {"findAndModify", "write alias=findandmodify"},
    {"forceerror", "none slaveOk"},
    {"fsync", "none adminOnly slaveOk"},
    {"geoNear", "read slaveOk slaveOverrideOk"},
    {"geoSearch", "read slaveOk slaveOverrideOk"},
    {"getCmdLineOpts", "none adminOnly slaveOk"},
    {"getLastError", "none slaveOk alias=getlasterror"},
    {"getLog", "none adminOnly slaveOk"},
    {"getParameter", "none adminOnly slaveOk"},
    {"getPrevError", "none slaveOk alias=getpreverror"},
    {"getShardMap", "none adminOnly slaveOk"},
    {"getShardVersion", "none adminOnly"},
    {"getnonce", "none slaveOk"},
    {"getoptime", "none slaveOk"},
    {"godinsert", "none slaveOk"},
    {"grantPrivilegesToRole", "none"},
    {"grantRolesToRole", "none"},
    {"grantRolesToUser", "none"},
    {"group", "read slaveOverrideOk"},
    {"handshake", "none slaveOk"},
    {"hostInfo", "none slaveOk web"},
    {"insert", "none uncounted"},
    {"invalidateUserCache", "none slaveOk"},
    {"isMaster", "none slaveOk web alias=ismaster"},
    {"journalLatencyTest", "none adminOnly slaveOk"},
    {"listCommands", "none slaveOk"},
    {"listDatabases", "none adminOnly slaveOk slaveOverrideOk web"},
    {"logRotate", "none adminOnly slaveOk"},
    {"logout", "none slaveOk"},
    {"mapReduce", "none slaveOk slaveOverrideOk alias=mapreduce"},
    {"mapreduce.shardedfinish", "none slaveOk slaveOverrideOk"},
    {"medianKey", "none slaveOk"},
    {"mergeChunks", "none adminOnly"},
    {"moveChunk", "none adminOnly"},
    {"parallelCollectionScan", "read slaveOk"},
    {"ping", "none slaveOk"},
    {"planCacheClear", "none"},
    {"planCacheClearFilters", "none"},
    {"planCacheDrop", "none"},
    {"planCacheListFilters", "none"},
    {"planCacheListPlans", "none"},
    {"planCacheListQueryShapes", "none"},
    {"planCacheSetFilter", "none"},
    {"profile", "write slaveOk"},
    {"reIndex", "write slaveOk"},
    {"renameCollection", "write lockGlobally adminOnly logTheOp"},
    {"repairDatabase", "write lockGlobally slaveOk entersMaintenanceMode"},
    {"replSetElect", "none adminOnly slaveOk"},
    {"replSetFreeze", "none adminOnly slaveOk"},
    {"replSetFresh", "none adminOnly slaveOk"},
    {"replSetGetRBID", "none adminOnly slaveOk"},
    {"replSetGetStatus", "none adminOnly slaveOk web"},
    {"replSetHeartbeat", "none adminOnly slaveOk"},
    {"replSetInitiate", "none adminOnly slaveOk"},
    {"replSetMaintenance", "none adminOnly slaveOk"},
    {"replSetReconfig", "none adminOnly slaveOk"},
    {"replSetStepDown", "none adminOnly slaveOk"},
    {"replSetSyncFrom", "none adminOnly slaveOk"},
    {"replSetTest", "none adminOnly slaveOk"},
    {"replSetUpdatePosition", "none adminOnly slaveOk"},
    {"resetError", "none slaveOk alias=reseterror"},
    {"resync", "write lockGlobally adminOnly slaveOk"},
    {"revokePrivilegesFromRole", "none"},
    {"revokeRolesFromRole", "none"},
    {"revokeRolesFromUser", "none"},
    {"rolesInfo", "none slaveOk"},
    {"serverStatus", "none slaveOk web"},
    {"setParameter", "none adminOnly slaveOk"},
    {"setShardVersion", "none adminOnly slaveOk"},
    {"shardConnPoolStats", "none slaveOk"},
    {"shardingState", "write adminOnly"},
    {"shutdown", "none adminOnly localHostWithoutAuth slaveOk"},
    {"sleep", "none adminOnly slaveOk"},
    {"splitChunk", "none adminOnly"},
    {"splitVector", "none"},
    {"stageDebug", "read slaveOk slaveOverrideOk"},
    {"text", "read slaveOk slaveOverrideOk"},
    {"top", "none adminOnly slaveOk web"},
    {"unsetSharding", "none adminOnly slaveOk"},
    {"update", "none uncounted"},
    {"updateRole", "none"},
    {"updateUser", "none"},
    {"usersInfo", "none slaveOk"},
    {"validate", "read slaveOk"},
    {"whatsmyuri", "none slaveOk"},
    {"writeBacksQueued", "none adminOnly slaveOk"},
    {"writebacklisten", "none adminOnly slaveOk"},
};
// clang-format on

// The row text of c.
std::string propertiesOf(Command& c) {
    std::ostringstream out;
    // A lock value outside 0, 1 and -1 is still printed, as "lock" and its number (2 gives
    // "lock2"), so that it shows up as a mismatch instead of passing for one of the three known
    // words.
    const int lock = c.lockType();
    out << (lock == 0 ? "none" : lock == 1 ? "write" : lock == -1 ? "read" : "lock" + std::to_string(lock));
    // Each flag brings its own leading space, so a command without flags yields the bare lock word
    // and no row ends in a space. The calls below fix the order of the words.
    const auto flag = [&](bool on, const char* text) {
        if (on)
            out << ' ' << text;
    };
    flag(c.lockGlobally(), "lockGlobally");
    flag(c.adminOnly(), "adminOnly");
    // Asked with an empty document, so a command whose answer depends on its arguments is held
    // only to what it answers without them.
    flag(c.requiresLocalHostWithoutAuth(BSONObj()), "localHostWithoutAuth");
    flag(c.slaveOk(), "slaveOk");
    flag(c.slaveOverrideOk(), "slaveOverrideOk");
    flag(c.logTheOp(), "logTheOp");
    // Written when the answer is false: the base counts a command, and the row names only the
    // departure from that, as for insert, update and delete.
    flag(!c.affectsCommandCounter(), "uncounted");
    flag(c.entersMaintenanceMode(), "entersMaintenanceMode");
    // Negated for the same reason as the counter: being allowed in maintenance is the unmarked
    // case, and count is the one row that carries the word.
    flag(!c.allowedInMaintenance(), "notInMaintenance");
    // The web map stays null until the first web-visible command registers, hence the test of the
    // pointer before the lookup.
    flag(Command::webCommands && Command::webCommands->count(c.name) > 0, "web");
    // The constructor clears the old name in the command's stored properties, so the name map is
    // the place to find it. buildInfo is held there under "buildInfo" and "buildinfo": the first
    // equals c.name and is skipped, the second gives " alias=buildinfo". If two commands claim one
    // old name, the entry points at the later one, and only that command shows the alias.
    for (const auto& [name, command] : *Command::commandsByName) {
        if (command == &c && name != c.name)
            out << " alias=" << name;
    }
    return out.str();
}

// The commands that only the tests of a test binary register, which the
// table leaves out.
bool registeredByATest(const std::string& name) {
    // A test command linked into this binary under a name with another beginning is reported as
    // having no row, so a new family of test commands needs its prefix here.
    static const char* const kPrefixes[] = {"registryTest", "commandRouting", "dispatchTest"};
    for (const char* prefix : kPrefixes) {
        // rfind with position 0 can match only at the start of the name, which makes this a
        // starts-with test: "commandRoutingCounted" matches "commandRouting", "xcommandRouting"
        // does not.
        if (name.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// Checks both directions: each registered command against its row, then each row against the
// commands seen. Mismatches are expectations, not assertions, so one run lists them all.
TEST(CommandPropertiesTest, EveryRegisteredCommandAnswersAsItsRow) {
    unittest::expectInChild([] {
        // Set ahead of the initializers, so that one of them that reads the flag finds it on. Set
        // afterwards, it could come too late for a command that depends on it.
        enableTestCommands = 1;
        // Has to be an assertion: it leaves the lambda on failure, before the loops below
        // dereference registration maps that may still be null.
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        std::map<std::string, std::string> expected;
        // emplace keeps the first row of a name and reports the second through its false flag, so
        // a duplicate row fails here and cannot silently replace the other.
        for (const CommandRow& row : kRegisteredCommands)
            EXPECT_TRUE(expected.emplace(row.name, row.properties).second) << "two rows for " << row.name;
        std::set<std::string> seen;
        // This map has one entry for each own name. Walking commandsByName instead would visit a
        // command once more for its old name and ask for a row for that too.
        for (const auto& [name, command] : *Command::commandsByBestName) {
            // The prefix excuses a command only while the table has no row for it; a row that does
            // exist is still checked.
            if (registeredByATest(name) && !expected.count(name))
                continue;
            // Recorded before the row is looked up, so a command that answers wrongly is reported
            // once, by its comparison, and not again as unregistered.
            seen.insert(name);
            const std::string actual = propertiesOf(*command);
            const auto row = expected.find(name);
            if (row == expected.end()) {
                // Goes on to the next command after the failure, since there is no row to compare
                // with and the iterator must not be dereferenced.
                ADD_FAILURE() << "no row: {\"" << name << "\", \"" << actual << "\"},";
                continue;
            }
            EXPECT_EQ(row->second, actual) << "row should read: {\"" << name << "\", \"" << actual << "\"},";
        }
        // Finds the rows that outlived their command, which the loop over the registered commands
        // can't notice.
        for (const auto& [name, properties] : expected)
            EXPECT_TRUE(seen.count(name)) << "not registered: " << name;
    });
}

}  // namespace
}  // namespace telvo
