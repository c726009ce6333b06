// Database and collection lifecycle commands: dropDatabase, drop, create,
// repairDatabase and closeAllDatabases. They keep no state; the dispatcher
// takes the write lock each asks for (global for dropDatabase,
// repairDatabase and closeAllDatabases) and opens the command's database
// before run. The storage work is the catalog's; these commands check the
// request, stop the index builds the work would disturb and compose the
// reply.
#include <exception>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/catalog/index_builder.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/pdfile.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/insert.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// The first element's numeric value truncated to an int; 0 for a value that
// is not a number.
int lifecycleFirstValueAsInt(const BSONObj& cmdObj) {
    // 1.7 gives 1 and so counts as the option 1, while true is a Bool, not a number, and gives 0.
    // An empty object has no first element and gives 0 as well.
    const BSONElement first = cmdObj.firstElement();
    return first.isNumber() ? first.numberInt() : 0;
}

// Index builds are recorded as inserts into this collection, so the commands below find them by
// it: for "test" it is "test.system.indexes".
std::string lifecycleSystemIndexesNs(const std::string& dbname) {
    return dbname + ".system.indexes";
}

// Null when the client has no context; callers must check before using the result.
Database* lifecycleCurrentDatabase() {
    Client::Context* const context = cc().getContext();
    return context ? context->db() : nullptr;
}

// Dropping is refused unless the first value truncates to 1. The lock is global although one
// database is named, and logTheOp is set because run does no logging for replication itself.
class CmdDropDatabase final : public Command {
public:
    CmdDropDatabase() : Command("dropDatabase", {.lock = LockType::kWrite, .lockGlobally = true, .logTheOp = true}) {}
    void help(std::ostream& help) const override {
        help << "drop (delete) this database";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forDatabaseName(dbname), ActionType::dropDatabase));
    }
    // The builds of the database's indexes: their spec's "ns" starts with
    // "<db>.". The name is compared as text, never made into a pattern, so
    // no character of it can reach the builds of another database.
    std::vector<BSONObj> stopIndexBuilds(const std::string& dbname, const BSONObj&) override {
        // The dot in the prefix matters: for database "a" the prefix "a." takes "a.c" but leaves
        // "ab.c" alone.
        const std::string indexesNs = lifecycleSystemIndexesNs(dbname);
        const std::string prefix = dbname + ".";
        // The predicate is asked about an operation's description, and true selects that operation
        // to be killed. It must therefore answer false for whatever does not have the exact shape
        // of an index build.
        return IndexBuilder::killMatchingIndexBuilds([&](const BSONObj& description) {
            const BSONElement insert = description.getField("insert");
            // The type check has to come before insert.Obj() below, which needs an object.
            if (description.getField("ns").str() != indexesNs || description.getField("op").str() != "insert" ||
                insert.type() != Object)
                return false;
            const BSONElement specNs = insert.Obj().getField("ns");
            return specNs.type() == String && StringData(specNs.valuestr()).startsWith(prefix);
        });
    }
    // The order is guard, option, builds, drop: a refused request returns before a single build
    // has been stopped.
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (serverGlobalParams.configsvr && dbname == "config") {
            errmsg = "Cannot drop 'config' database if telvod started with --configsvr";
            return false;
        }
        log() << "dropDatabase " << dbname << " starting";
        // errmsg is left untouched, so the reply to {dropDatabase: 2} has ok 0 and an empty
        // errmsg. The "starting" line has been logged by then, without a "finished" line to
        // follow.
        if (lifecycleFirstValueAsInt(cmdObj) != 1)
            return false;
        // Builds are halted while their collections still exist. The returned specs are ignored,
        // since after the drop there is nothing left to index; repairDatabase, in contrast, keeps
        // them for a restart.
        stopIndexBuilds(dbname, cmdObj);
        dropDatabase(dbname);
        result.append("dropped", dbname);
        log() << "dropDatabase " << dbname << " finished";
        return true;
    }
} cmdDropDatabase;

// Takes the write lock without asking for the global one, as the work stays within one collection
// of the command's database.
class CmdDrop final : public Command {
public:
    CmdDrop() : Command("drop", {.lock = LockType::kWrite, .logTheOp = true}) {}
    void help(std::ostream& help) const override {
        help << "drop a collection\n{drop : <collectionName>}";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::dropCollection));
    }
    // Builds are selected here by a criteria document. "ns" is the collection the build inserts
    // into, while the dotted "insert.ns" reaches into the inserted spec and names the collection
    // being indexed.
    std::vector<BSONObj> stopIndexBuilds(const std::string& dbname, const BSONObj& cmdObj) override {
        BSONObjBuilder criteria;
        criteria.append("ns", lifecycleSystemIndexesNs(dbname));
        criteria.append("op", "insert");
        // For {drop: 'c'} on test this is "test.c", compared as a whole, so a build on "test.d"
        // goes on.
        criteria.append("insert.ns", dbname + "." + cmdObj.firstElement().str());
        return IndexBuilder::killMatchingIndexBuilds(criteria.obj());
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const std::string ns = dbname + "." + cmdObj.firstElement().str();
        if (!serverGlobalParams.quiet)
            log() << "CMD: drop " << ns;
        // Tested before the lookup, so 'a$b' gets this message whether or not such a collection
        // exists.
        if (ns.find('$') != std::string::npos) {
            errmsg = "can't drop collection with reserved $ character in name";
            return false;
        }
        // A missing context or database ends in the same "ns not found" as a missing collection.
        Database* const db = lifecycleCurrentDatabase();
        Collection* const collection = db ? db->getCollection(ns) : nullptr;
        if (!collection) {
            errmsg = "ns not found";
            return false;
        }
        // Read now because the collection pointer must not be used once dropCollection has run.
        const int indexesWas = collection->getIndexCatalog()->numIndexesTotal();
        stopIndexBuilds(dbname, cmdObj);
        // Both fields go in ahead of the status, which gives the order ns, nIndexesWas, ok. If
        // dropCollection fails, they are still part of the reply; the refusals above return before
        // them.
        result.append("ns", ns);
        result.append("nIndexesWas", indexesWas);
        return appendCommandStatus(result, db->dropCollection(ns));
    }
} cmdDrop;

// Unlike the drops, this command does not set logTheOp: run hands !fromRepl to
// createCollectionWithOptions instead.
class CmdCreate final : public Command {
public:
    CmdCreate() : Command("create", {.lock = LockType::kWrite}) {}
    void help(std::ostream& help) const override {
        help << "create a collection explicitly\n"
                "{ create: <ns>[, capped: <bool>, size: <collSizeInBytes>, max: <nDocs>] }";
    }
    // Overrides the whole check instead of listing required privileges, because either of two
    // actions is enough and a list of requirements would demand both.
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        AuthorizationSession& session = *client->getAuthorizationSession();
        const ResourcePattern resource = parseResourcePattern(dbname, cmdObj);
        // For the oplog check both actions are passed together, as the operation may be a creation
        // or an insert.
        ActionSet creation;
        creation.addAction(ActionType::createCollection);
        creation.addAction(ActionType::insert);
        const Status oplog = session.checkAuthForOplogWrite(resource, creation);
        if (!oplog.isOK())
            return oplog;
        // An additional demand for capped collections: passing it does not replace the check
        // below. trueValue also accepts non-Bool values such as capped: 1.
        if (cmdObj.getField("capped").trueValue() &&
            !session.isAuthorizedForActionsOnResource(resource, ActionType::convertToCapped))
            return Status(ErrorCode::Unauthorized, "unauthorized");
        // Refused only if both actions are missing; a user who may insert can create the
        // collection explicitly too.
        if (!session.isAuthorizedForActionsOnResource(resource, ActionType::createCollection) &&
            !session.isAuthorizedForActionsOnResource(resource, ActionType::insert))
            return Status(ErrorCode::Unauthorized, "unauthorized");
        return Status::OK();
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override {
        const BSONElement first = cmdObj.firstElement();
        // valuestrsize counts the terminating null byte, so '' has size 1 and "> 1" means at least
        // one character. The type is tested first because the string accessors are valid for
        // strings only.
        uassert(15888, "must pass name of collection to create", first.type() == String && first.valuestrsize() > 1);
        const std::string name = first.valuestr();
        // Turns away names that users may not write to, such as 'system.foo', before options are
        // looked at.
        const Status allowed = userAllowedWriteNS(dbname, name);
        if (!allowed.isOK())
            return appendCommandStatus(result, allowed);

        // Copies everything but the first element, the command itself: {create: 'c', capped: true,
        // size: 4096} becomes {capped: true, size: 4096}.
        BSONObjBuilder optionsBuilder;
        BSONObjIterator it(cmdObj);
        it.next();
        while (it.hasMore())
            optionsBuilder.append(it.next());
        const BSONObj options = optionsBuilder.obj();
        // Passes if the collection is not capped, if size is a number, or if $nExtents is present
        // with whatever value. So capped with size: 'x' is refused, while size: 'x' without capped
        // is not caught here.
        uassert(14832, "specify size:<n> when capped is true",
                !options.getField("capped").trueValue() || options.getField("size").isNumber() ||
                    options.hasFieldNamed("$nExtents"));

        std::string err;
        const bool created = createCollectionWithOptions(dbname + "." + name, options, err, !fromRepl);
        // The text is taken over only on failure and only if there is one, so an empty err does
        // not overwrite errmsg.
        if (!created && !err.empty())
            errmsg = err;
        return created;
    }
} cmdCreate;

// Stops the database's index builds, repairs, then starts them again, all under the global write
// lock.
class CmdRepairDatabase final : public Command {
public:
    CmdRepairDatabase()
        : Command("repairDatabase",
                  {.lock = LockType::kWrite, .lockGlobally = true, .slaveOk = true, .entersMaintenanceMode = true}) {}
    void help(std::ostream& help) const override {
        help << "repair database.  also compacts. note: slow.";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forDatabaseName(dbname), ActionType::repairDatabase));
    }
    // No condition on the spec's "ns" here: the criteria take each build recorded on this
    // database's system.indexes, whichever collection it indexes.
    std::vector<BSONObj> stopIndexBuilds(const std::string& dbname, const BSONObj&) override {
        BSONObjBuilder criteria;
        criteria.append("ns", lifecycleSystemIndexesNs(dbname));
        criteria.append("op", "insert");
        return IndexBuilder::killMatchingIndexBuilds(criteria.obj());
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder&,
             bool) override {
        log() << "repairDatabase " << dbname;
        if (lifecycleFirstValueAsInt(cmdObj) != 1) {
            errmsg = "bad option";
            return false;
        }
        // Comes after the option check, so {repairDatabase: 2} disturbs no build. The specs must
        // be kept, as they are what the restart below works from.
        const std::vector<BSONObj> stopped = stopIndexBuilds(dbname, cmdObj);
        const BSONElement preserve = cmdObj.getField("preserveClonedFilesOnFailure");
        const BSONElement backup = cmdObj.getField("backupOriginalFiles");
        // Both options count only as a Bool true: backupOriginalFiles: 1 is a number and is read
        // as false, without an error. The type test also guards boolean().
        const bool ok = repairDatabase(dbname, errmsg, preserve.type() == Bool && preserve.boolean(),
                                       backup.type() == Bool && backup.boolean());
        // Done before ok is returned, so the builds are started again after a repair that reports
        // failure as well.
        IndexBuilder::restartIndexBuilds(stopped);
        return ok;
    }
} cmdRepairDatabase;

// Concerns the whole server, hence adminOnly, the global lock and a privilege on the cluster
// resource instead of a database.
class CmdCloseAllDatabases final : public Command {
public:
    CmdCloseAllDatabases()
        : Command("closeAllDatabases", {.lock = LockType::kWrite, .lockGlobally = true, .adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "Close all database files.\n"
                "A new request will cause an immediate reopening; thus, this is mostly for testing purposes.";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::closeAllDatabases));
    }
    bool run(const std::string&, BSONObj&, int, std::string& errmsg, BSONObjBuilder& result, bool) override {
        try {
            // closeAll writes into the reply itself, and its return value becomes the command's
            // success.
            return globalDatabaseHolder().closeAll(storageGlobalParams.dbpath, result, false);
        } catch (const DBException&) {
            throw;
        } catch (const std::exception&) {
            log() << "ERROR uncaught exception in command closeAllDatabases";
            errmsg = "unexpected uncaught exception";
            return false;
        }
    }
} cmdCloseAllDatabases;

}  // namespace
}  // namespace telvo
