// The seventeen built-in roles: their names, where they exist, and the
// privileges each carries. These tables are the authorization vocabulary
// stored users rely on; they change only with the stored format.
#include <initializer_list>

#include "telvo/db/auth/role_graph.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {

namespace builtin_actions {
// These shared sets are empty until the AuthorizationBuiltinRoles initializer below has run. A
// role expanded earlier would get its resources paired with empty action sets, so nothing may
// build privileges before then.
ActionSet readActions;
ActionSet readWriteActions;
ActionSet userAdminActions;
ActionSet dbAdminActions;
ActionSet clusterMonitorClusterActions;
ActionSet clusterMonitorDbActions;
ActionSet hostManagerClusterActions;
ActionSet hostManagerDbActions;
ActionSet clusterManagerClusterActions;
ActionSet clusterManagerDbActions;
}  // namespace builtin_actions

// Each of these must stay equal to a built-in role name below, because roles are looked up by
// text. The read-write name maps to "dbOwner", which carries user and database administration too,
// not to the narrower "readWrite".
const std::string v1ReadRoleName = "read";
const std::string v1ReadWriteRoleName = "dbOwner";
const std::string v1AdminReadRoleName = "readAnyDatabase";
const std::string v1AdminReadWriteRoleName = "root";

namespace {

using namespace builtin_actions;

const std::string ADMIN_DBNAME = "admin";
// Role names are compared exactly, case included, so "Read" is not a built-in role. Both tables
// below hold pointers to these strings, and the dispatch in addPrivilegesForBuiltinRole compares
// against the same objects, so a name is spelled once.
const std::string BUILTIN_ROLE_READ = "read";
const std::string BUILTIN_ROLE_READ_WRITE = "readWrite";
const std::string BUILTIN_ROLE_USER_ADMIN = "userAdmin";
const std::string BUILTIN_ROLE_DB_ADMIN = "dbAdmin";
const std::string BUILTIN_ROLE_DB_OWNER = "dbOwner";
const std::string BUILTIN_ROLE_READ_ANY_DB = "readAnyDatabase";
const std::string BUILTIN_ROLE_READ_WRITE_ANY_DB = "readWriteAnyDatabase";
const std::string BUILTIN_ROLE_USER_ADMIN_ANY_DB = "userAdminAnyDatabase";
const std::string BUILTIN_ROLE_DB_ADMIN_ANY_DB = "dbAdminAnyDatabase";
const std::string BUILTIN_ROLE_CLUSTER_MONITOR = "clusterMonitor";
const std::string BUILTIN_ROLE_HOST_MANAGEMENT = "hostManager";
const std::string BUILTIN_ROLE_CLUSTER_MANAGEMENT = "clusterManager";
const std::string BUILTIN_ROLE_CLUSTER_ADMIN = "clusterAdmin";
const std::string BUILTIN_ROLE_BACKUP = "backup";
const std::string BUILTIN_ROLE_RESTORE = "restore";
const std::string BUILTIN_ROLE_ROOT = "root";
const std::string BUILTIN_ROLE_INTERNAL = "__system";

// The roles of every valid database and those of "admin" only, in the
// order a database's roles are materialized.
const std::string* const kEveryDatabaseRoles[] = {
    &BUILTIN_ROLE_READ, &BUILTIN_ROLE_READ_WRITE, &BUILTIN_ROLE_USER_ADMIN, &BUILTIN_ROLE_DB_ADMIN,
    &BUILTIN_ROLE_DB_OWNER,
};
// A name added here also needs a branch after the "admin" test in addPrivilegesForBuiltinRole, or
// materializing it ends in the fassert of createBuiltinRoleIfNeeded. With the five names above,
// "admin" holds 5 + 12 = 17 built-in roles.
const std::string* const kAdminOnlyRoles[] = {
    &BUILTIN_ROLE_READ_ANY_DB,       &BUILTIN_ROLE_READ_WRITE_ANY_DB, &BUILTIN_ROLE_USER_ADMIN_ANY_DB,
    &BUILTIN_ROLE_DB_ADMIN_ANY_DB,   &BUILTIN_ROLE_CLUSTER_MONITOR,   &BUILTIN_ROLE_HOST_MANAGEMENT,
    &BUILTIN_ROLE_CLUSTER_MANAGEMENT, &BUILTIN_ROLE_CLUSTER_ADMIN,    &BUILTIN_ROLE_BACKUP,
    &BUILTIN_ROLE_RESTORE,           &BUILTIN_ROLE_ROOT,              &BUILTIN_ROLE_INTERNAL,
};

// Adds to what the set already holds and never clears it, which lets the initializer and restore()
// grow a set in steps.
void addActions(ActionSet& set, std::initializer_list<ActionType> actions) {
    for (const ActionType& action : actions)
        set.addAction(action);
}

ActionSet actionsOf(std::initializer_list<ActionType> actions) {
    ActionSet set;
    addActions(set, actions);
    return set;
}

// The set is taken by value on purpose: callers pass the shared readActions, and adding to a
// reference would give every reading role the extra action.
ActionSet withAction(ActionSet set, const ActionType& action) {
    set.addAction(action);
    return set;
}

// Fills the shared sets once at start-up. The sets only ever gain actions here, so the order
// matters just where one set is copied into another.
TELVO_INITIALIZER(AuthorizationBuiltinRoles)(InitializerContext*) {
    using A = ActionType;
    addActions(readActions, {A::collStats, A::dbHash, A::dbStats, A::find, A::killCursors, A::planCacheRead});
    // readActions must be complete before this copy, since later additions to it would not carry
    // over. The 6 read actions plus the 10 below give 16.
    readWriteActions.addAllActionsFromSet(readActions);
    addActions(readWriteActions,
               {A::convertToCapped, A::createCollection, A::createIndex, A::dropCollection, A::dropIndex,
                A::emptycapped, A::insert, A::remove, A::renameCollectionSameDB, A::update});
    addActions(userAdminActions,
               {A::changeCustomData, A::changePassword, A::createRole, A::createUser, A::dropRole,
                A::dropUser, A::grantRole, A::revokeRole, A::viewRole, A::viewUser});
    // Nine of these 20 actions are also in readWriteActions, such as collStats and createIndex. On
    // one database the two sets therefore merge to 16 + 11 = 27 actions for "dbOwner".
    addActions(dbAdminActions,
               {A::collMod, A::collStats, A::compact, A::convertToCapped, A::createCollection,
                A::createIndex, A::dbStats, A::dropCollection, A::dropDatabase, A::dropIndex,
                A::enableProfiler, A::indexStats, A::planCacheIndexFilter, A::planCacheRead,
                A::planCacheWrite, A::reIndex, A::renameCollectionSameDB, A::repairDatabase,
                A::storageDetails, A::validate});
    addActions(clusterMonitorClusterActions,
               {A::connPoolStats, A::cursorInfo, A::getCmdLineOpts, A::getLog, A::getParameter,
                A::getShardMap, A::hostInfo, A::inprog, A::listDatabases, A::listShards, A::netstat,
                A::replSetGetStatus, A::serverStatus, A::shardingState, A::top});
    addActions(clusterMonitorDbActions, {A::collStats, A::dbStats, A::getShardVersion});
    addActions(hostManagerClusterActions,
               {A::applicationMessage, A::closeAllDatabases, A::connPoolSync, A::cpuProfiler,
                A::diagLogging, A::flushRouterConfig, A::fsync, A::invalidateUserCache, A::killop,
                A::logRotate, A::resync, A::setParameter, A::shutdown, A::touch, A::unlock});
    addActions(hostManagerDbActions, {A::killCursors, A::repairDatabase});
    // Five of these 11 actions are already in the monitor or host manager sets:
    // applicationMessage, flushRouterConfig, listShards, replSetGetStatus and resync.
    // "clusterAdmin" thus ends with 15 + 15 + 6 = 36 cluster actions.
    addActions(clusterManagerClusterActions,
               {A::addShard, A::appendOplogNote, A::applicationMessage, A::cleanupOrphaned,
                A::flushRouterConfig, A::listShards, A::removeShard, A::replSetConfigure,
                A::replSetGetStatus, A::replSetStateChange, A::resync});
    addActions(clusterManagerDbActions, {A::enableSharding, A::moveChunk, A::splitChunk, A::splitVector});
    return Status::OK();
}

// Builders append through the merging rule unless they say otherwise.
class Builder {
public:
    // The vector is borrowed and must outlive the builder. It need not be empty: new privileges
    // are merged into or placed after what is there.
    explicit Builder(PrivilegeVector* privileges) : _privileges(privileges) {}

    // If the vector already has an entry for the same resource, the actions join it instead of
    // forming a second entry. That lets the role methods call one another and overlap freely
    // without producing duplicates.
    void add(const ResourcePattern& resource, const ActionSet& actions) {
        Privilege::addPrivilegeToPrivilegeVector(_privileges, Privilege(resource, actions));
    }
    // Bypasses merging, so the vector may end up with two entries for one resource. Code that
    // searches the result by resource has to allow for that.
    void append(const ResourcePattern& resource, const ActionSet& actions) {
        _privileges->push_back(Privilege(resource, actions));
    }
    void addNamespace(const std::string& ns, const ActionSet& actions) {
        add(ResourcePattern::forExactNamespace(NamespaceString(ns)), actions);
    }
    void addDatabase(const std::string& db, const ActionSet& actions) {
        add(ResourcePattern::forDatabaseName(db), actions);
    }
    void addCollection(const std::string& collection, const ActionSet& actions) {
        add(ResourcePattern::forCollectionName(collection), actions);
    }
    void addAnyNormal(const ActionSet& actions) {
        add(ResourcePattern::forAnyNormalResource(), actions);
    }
    void addCluster(const ActionSet& actions) {
        add(ResourcePattern::forClusterResource(), actions);
    }

    // The three system collections are granted by name next to the database itself, which makes
    // four entries for a plain "read" role.
    void read(const std::string& db) {
        addDatabase(db, readActions);
        addNamespace(db + ".system.indexes", readActions);
        addNamespace(db + ".system.js", readActions);
        addNamespace(db + ".system.namespaces", readActions);
    }
    // Starts from read() and widens two of its four entries, the database and system.js. The
    // entries for system.indexes and system.namespaces keep the 6 read actions, so this role gains
    // no direct write there.
    void readWrite(const std::string& db) {
        read(db);
        addDatabase(db, readWriteActions);
        addNamespace(db + ".system.js", readWriteActions);
    }
    void userAdmin(const std::string& db) {
        // Kept as an entry of its own rather than merged. For "dbOwner" this leaves two entries on
        // the same database, one with 27 actions and one with these 10.
        append(ResourcePattern::forDatabaseName(db), userAdminActions);
    }
    void dbAdmin(const std::string& db) {
        addDatabase(db, dbAdminActions);
        addNamespace(db + ".system.indexes", readActions);
        addNamespace(db + ".system.namespaces", readActions);
        // dropCollection is added for the profile collection alone; the other system collections
        // named here stay at the read actions.
        addNamespace(db + ".system.profile", withAction(readActions, ActionType::dropCollection));
    }
    // userAdmin() comes last so that its appended entry follows the merged one. Called first, its
    // entry would be there for the later merges to join, and the role would have 5 entries instead
    // of 6.
    void dbOwner(const std::string& db) {
        readWrite(db);
        dbAdmin(db);
        userAdmin(db);
    }
    // Every normal resource leaves the oplogs out: the roles that read
    // them are granted them by name.
    void readOplogs(const ActionSet& actions) {
        for (const char* ns : {"local.oplog.rs", "local.oplog.$main"})
            addNamespace(ns, actions);
    }
    // The cluster-wide counterpart of read(): patterns replace the database name, and the system
    // collections are matched by collection name in any database. listDatabases applies to the
    // cluster resource, so it needs a separate entry.
    void readAnyDatabase() {
        addAnyNormal(readActions);
        addCluster(actionsOf({ActionType::listDatabases}));
        addCollection("system.indexes", readActions);
        addCollection("system.js", readActions);
        addCollection("system.namespaces", readActions);
    }
    void readWriteAnyDatabase() {
        readAnyDatabase();
        // Joins the entry readAnyDatabase() has just made, raising it from 6 to 16 actions. Only
        // system.js is widened among the system collections, as in readWrite().
        addAnyNormal(readWriteActions);
        addCollection("system.js", readWriteActions);
    }
    // Unlike userAdmin(), this goes through the merging rule, so in "root" the user actions end up
    // in the same any-normal entry as the data actions. The three cluster grants likewise collapse
    // into one entry.
    void userAdminAnyDatabase() {
        addAnyNormal(userAdminActions);
        addCluster(actionsOf({ActionType::listDatabases}));
        addCluster(actionsOf({ActionType::authSchemaUpgrade}));
        addCluster(actionsOf({ActionType::invalidateUserCache}));
        addCollection("system.users", readActions);
        // These collections are readable here but not writable: changes to users and roles go
        // through the user administration actions granted above.
        for (const char* ns : {"admin.system.users", "admin.system.roles", "admin.system.version",
                               "admin.system.new_users", "admin.system.backup_users"})
            addNamespace(ns, readActions);
    }
    void dbAdminAnyDatabase() {
        addCluster(actionsOf({ActionType::listDatabases}));
        addAnyNormal(dbAdminActions);
        addCollection("system.indexes", readActions);
        addCollection("system.namespaces", readActions);
        addCollection("system.profile", withAction(readActions, ActionType::dropCollection));
    }
    void clusterMonitor() {
        addCluster(clusterMonitorClusterActions);
        addAnyNormal(clusterMonitorDbActions);
        // "config" is named explicitly, with its system collections, as four entries of its own.
        // clusterManager() repeats the call, which adds nothing when both run for "clusterAdmin".
        read("config");
        addNamespace("local.system.replset", actionsOf({ActionType::find}));
        addCollection("system.profile", actionsOf({ActionType::find}));
        readOplogs(actionsOf({ActionType::collStats, ActionType::find}));
    }
    void hostManager() {
        addCluster(hostManagerClusterActions);
        addAnyNormal(hostManagerDbActions);
    }
    void clusterManager() {
        addCluster(clusterManagerClusterActions);
        addAnyNormal(clusterManagerDbActions);
        read("config");
        // Write access covers this one collection of "config"; the rest of that database stays at
        // the read actions from the line above.
        addNamespace("config.settings", actionsOf({ActionType::insert, ActionType::update, ActionType::remove}));
        addNamespace("local.system.replset", readActions);
    }
    // Eleven entries result. On normal resources the parts contribute 3 monitor, 2 host manager
    // and 4 cluster manager actions, and dropDatabase brings them to 10.
    void clusterAdmin() {
        clusterMonitor();
        hostManager();
        clusterManager();
        addAnyNormal(actionsOf({ActionType::dropDatabase}));
    }
    void backup() {
        addAnyNormal(actionsOf({ActionType::find}));
        addCluster(actionsOf({ActionType::getParameter, ActionType::listDatabases, ActionType::appendOplogNote}));
        // Backing up needs the contents of system collections too, so they are listed by name,
        // with find as the sole action.
        for (const char* collection : {"system.indexes", "system.namespaces", "system.js", "system.users"})
            addCollection(collection, actionsOf({ActionType::find}));
        for (const char* ns : {"admin.system.new_users", "admin.system.backup_users", "admin.system.roles",
                               "admin.system.version"})
            addNamespace(ns, actionsOf({ActionType::find}));
        readOplogs(actionsOf({ActionType::find}));
    }
    void restore() {
        const ActionSet restoreActions = actionsOf({ActionType::insert, ActionType::dropCollection,
                                                    ActionType::createIndex, ActionType::createCollection,
                                                    ActionType::collMod});
        addAnyNormal(restoreActions);
        addCollection("system.js", restoreActions);
        for (const char* ns : {"admin.system.new_users", "admin.system.backup_users", "admin.system.roles",
                               "admin.system.version"})
            addNamespace(ns, restoreActions);
        // A copy, so that the three extra actions reach system.users only. It ends with 5 + 3 = 8
        // actions, while the collections above keep 5.
        ActionSet usersActions = restoreActions;
        addActions(usersActions, {ActionType::find, ActionType::update, ActionType::remove});
        addCollection("system.users", usersActions);
        addCollection("system.namespaces", actionsOf({ActionType::find}));
        addCluster(actionsOf({ActionType::getParameter}));
    }
    // Relies on merging throughout: the four parts share the cluster and any-normal resources, and
    // the result is 20 entries with a single one for each resource. It does not grant any action
    // on any resource; that is left to "__system".
    void root() {
        clusterAdmin();
        userAdminAnyDatabase();
        dbAdminAnyDatabase();
        readWriteAnyDatabase();
    }

private:
    PrivilegeVector* _privileges;
};

bool isOneOf(StringData role, const std::string* const* begin, const std::string* const* end) {
    for (; begin != end; ++begin) {
        if (role == **begin)
            return true;
    }
    return false;
}

}  // namespace

// Pushes a single entry without merging. It is usable outside the role tables, since it takes no
// role and does no checks.
void addPrivilegeAllActionsOnAnyResource(PrivilegeVector* privileges) {
    ActionSet allActions;
    allActions.addAllActions();
    privileges->push_back(Privilege(ResourcePattern::forAnyResource(), allActions));
}

// Decides from the name alone, without looking at any graph. The database is checked first, so
// "read" is refused on "$external" and on an invalid name such as "a.b", while "root" exists on
// "admin" but not on "test".
bool RoleGraph::isBuiltinRole(const RoleName& role) {
    const StringData db = role.getDB();
    if (!NamespaceString::isValidDatabaseName(db) || db == "$external")
        return false;
    if (isOneOf(role.getRole(), std::begin(kEveryDatabaseRoles), std::end(kEveryDatabaseRoles)))
        return true;
    if (db != ADMIN_DBNAME)
        return false;
    return isOneOf(role.getRole(), std::begin(kAdminOnlyRoles), std::end(kAdminOnlyRoles));
}

// Returns false and leaves the vector untouched for a name it doesn't know in that database. It
// doesn't validate the database name: "read" on "$external" still yields four entries, so callers
// that care must ask isBuiltinRole first.
bool RoleGraph::addPrivilegesForBuiltinRole(const RoleName& roleName, PrivilegeVector* privileges) {
    const StringData role = roleName.getRole();
    const std::string db = roleName.getDB().toString();
    Builder builder(privileges);
    if (role == BUILTIN_ROLE_READ) {
        builder.read(db);
    } else if (role == BUILTIN_ROLE_READ_WRITE) {
        builder.readWrite(db);
    } else if (role == BUILTIN_ROLE_USER_ADMIN) {
        builder.userAdmin(db);
    } else if (role == BUILTIN_ROLE_DB_ADMIN) {
        builder.dbAdmin(db);
    } else if (role == BUILTIN_ROLE_DB_OWNER) {
        builder.dbOwner(db);
    } else if (db != ADMIN_DBNAME) {
        // The five roles of every database are matched above this test, so each branch below may
        // assume "admin" and ignores the database name.
        return false;
    } else if (role == BUILTIN_ROLE_READ_ANY_DB) {
        builder.readAnyDatabase();
    } else if (role == BUILTIN_ROLE_READ_WRITE_ANY_DB) {
        builder.readWriteAnyDatabase();
    } else if (role == BUILTIN_ROLE_USER_ADMIN_ANY_DB) {
        builder.userAdminAnyDatabase();
    } else if (role == BUILTIN_ROLE_DB_ADMIN_ANY_DB) {
        builder.dbAdminAnyDatabase();
    } else if (role == BUILTIN_ROLE_CLUSTER_MONITOR) {
        builder.clusterMonitor();
    } else if (role == BUILTIN_ROLE_HOST_MANAGEMENT) {
        builder.hostManager();
    } else if (role == BUILTIN_ROLE_CLUSTER_MANAGEMENT) {
        builder.clusterManager();
    } else if (role == BUILTIN_ROLE_CLUSTER_ADMIN) {
        builder.clusterAdmin();
    } else if (role == BUILTIN_ROLE_BACKUP) {
        builder.backup();
    } else if (role == BUILTIN_ROLE_RESTORE) {
        builder.restore();
    } else if (role == BUILTIN_ROLE_ROOT) {
        builder.root();
    } else if (role == BUILTIN_ROLE_INTERNAL) {
        addPrivilegeAllActionsOnAnyResource(privileges);
    } else {
        return false;
    }
    return true;
}

// Safe to call repeatedly: a role that already has entries is left alone, so its privileges are
// never added twice. Names that are not built-in are ignored without an error.
void RoleGraph::createBuiltinRoleIfNeeded(const RoleName& role) {
    if (!isBuiltinRole(role) || hasRoleEntries(role))
        return;
    createRoleEntries(role);
    PrivilegeVector privileges;
    // isBuiltinRole has accepted the name, so failure here means the role tables and the dispatch
    // chain disagree, and the process stops rather than carry a role with no privileges.
    fassert(17145, addPrivilegesForBuiltinRole(role, &privileges));
    PrivilegeVector& all = _roleAllPrivileges[role];
    // The direct list merges entries by resource, while the full list keeps them as built. For
    // "dbOwner" on "test" that gives 5 direct entries and 6 in the full list. Filling both makes
    // the role usable without a recomputation.
    for (const Privilege& privilege : privileges) {
        addDirectPrivilegeNoChecks(role, privilege);
        all.push_back(privilege);
    }
}

// An invalid database name or "$external" creates nothing, because each call is filtered by
// isBuiltinRole.
void RoleGraph::createAllBuiltinRolesForDatabase(const std::string& dbname) {
    for (const std::string* role : kEveryDatabaseRoles)
        createBuiltinRoleIfNeeded(RoleName(*role, dbname));
    if (dbname != ADMIN_DBNAME)
        return;
    for (const std::string* role : kAdminOnlyRoles)
        createBuiltinRoleIfNeeded(RoleName(*role, dbname));
}

}  // namespace telvo
