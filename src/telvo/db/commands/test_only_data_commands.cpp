// The test-only commands that change data or hold locks: godinsert (a
// document straight into a collection), sleep (the global lock held for a
// while), captrunc (the newest documents of a capped collection removed)
// and emptycapped (every document of a capped collection removed). They
// exist only in a process started with enableTestCommands set: the start-up
// initializer RegisterEmptyCappedCmd builds them then. Even in test mode
// they are no open door: with authorization on, each asks for the internal
// action on the cluster resource, as the other test-only commands ask for
// theirs. sleep refuses durations beyond what the sleep routine takes.
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/capped_collection.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_builder.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/commands/collection_read_command.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

// The longest sleep: the sleep routine takes 32-bit millisecond counts.
constexpr long long kMaxSleepMillis = 4294967295LL;
// With neither "secs" nor "millis".
constexpr long long kDefaultSleepMillis = 10000;

std::string testCommandCollectionName(const BSONObj& cmdObj) {
    const BSONElement first = cmdObj.firstElement();
    return first.type() == String ? first.str() : std::string();
}

// A test-only command that asks for the internal action on the cluster.
class TestDataCommand : public Command {
public:
    using Command::Command;
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::internal));
    }
};

class GodInsert final : public TestDataCommand {
public:
    GodInsert() : TestDataCommand("godinsert", lockFreeProperties({})) {}
    void help(std::ostream& help) const override {
        help << "internal. for testing only.";
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const std::string coll = testCommandCollectionName(cmdObj);
        log() << "test only command godinsert invoked coll:" << coll;
        uassert(13049, "godinsert must specify a collection", !coll.empty());
        const std::string ns = dbname + "." + coll;
        const BSONObj obj = cmdObj.getField("obj").checkedObject();

        Lock::DBWrite lk(ns);
        Client::Context ctx(ns, storageGlobalParams.dbpath);
        Database* const db = ctx.db();
        Collection* collection = db->getCollection(ns);
        if (!collection) {
            collection = db->createCollection(ns);
            if (!collection) {
                errmsg = "could not create collection";
                return false;
            }
        }
        return appendCommandStatus(result, collection->insertDocument(obj, false).getStatus());
    }
};

class CmdSleep final : public TestDataCommand {
public:
    CmdSleep() : TestDataCommand("sleep", lockFreeProperties({.adminOnly = true})) {}
    void help(std::ostream& help) const override {
        help << "internal testing command.  Makes db block (in a read lock) for 100 seconds\n"
             << "w:true write lock. secs:<seconds>";
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder&, bool) override {
        log() << "test only command sleep invoked";
        const BSONElement secs = cmdObj.getField("secs");
        const BSONElement millis = cmdObj.getField("millis");
        long double duration = kDefaultSleepMillis;
        if (secs.isNumber() && millis.isNumber())
            duration = static_cast<long double>(secs.numberLong()) * 1000 + millis.numberLong();
        else if (secs.isNumber())
            duration = static_cast<long double>(secs.numberLong()) * 1000;
        else if (millis.isNumber())
            duration = millis.numberLong();
        if (duration < 0 || duration > kMaxSleepMillis) {
            errmsg = "sleep takes from 0 to " + std::to_string(kMaxSleepMillis) + " milliseconds";
            return false;
        }
        const long long sleepMillis = static_cast<long long>(duration);
        const BSONElement w = cmdObj.getField("w");
        if (w.type() == Bool && w.trueValue()) {
            Lock::GlobalWrite lk;
            sleepmillis(sleepMillis);
        } else {
            Lock::GlobalRead lk;
            sleepmillis(sleepMillis);
        }
        killCurrentOp.checkForInterrupt();
        return true;
    }
};

// The capped commands run under the write lock of the request's database
// and only on a primary.
// Runs under the write lock of the collection's database, on a primary.
class CappedTestCommand : public TestDataCommand {
public:
    explicit CappedTestCommand(StringData name, const CommandProperties& properties = {})
        : TestDataCommand(name, properties.running(LockType::kWrite, false)) {}
};

class CapTrunc final : public CappedTestCommand {
public:
    CapTrunc() : CappedTestCommand("captrunc") {}
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string&, BSONObjBuilder&, bool) override {
        const std::string coll = testCommandCollectionName(cmdObj);
        uassert(13416, "captrunc must specify a collection", !coll.empty());
        const std::string ns = dbname + "." + coll;
        const BSONElement nElement = cmdObj.getField("n");
        const int n = nElement.isNumber() ? nElement.numberInt() : INT_MIN;
        const BSONElement inc = cmdObj.getField("inc");
        const bool inclusive = inc.type() == Bool && inc.trueValue();

        Database& db = commandDatabase();
        uassert(13417, "captrunc collection not found or empty", db.namespaceIndex().details(ns) != nullptr);
        Collection* const collection = db.getCollection(ns);
        uassert(13417, "captrunc collection not found or empty", collection != nullptr);

        DiskLoc end;
        {
            std::unique_ptr<Runner> runner = makeCollectionScanRunner(ns, -1);
            const long long steps = static_cast<long long>(n) + 1;
            for (long long i = 0; i < steps; ++i) {
                DiskLoc loc;
                uassert(13418, "captrunc invalid n", runner->getNext(nullptr, &loc) == Runner::RUNNER_ADVANCED);
                end = loc;
            }
        }
        collection->details()->truncateCappedAfter(*collection, end, inclusive);
        return true;
    }
};

class EmptyCapped final : public CappedTestCommand {
public:
    EmptyCapped() : CappedTestCommand("emptycapped", {.logTheOp = true}) {}
    std::vector<BSONObj> stopIndexBuilds(const std::string& dbname, const BSONObj& cmdObj) override {
        BSONObjBuilder criteria;
        criteria.append("ns", dbname + ".system.indexes");
        criteria.append("op", "insert");
        criteria.append("insert.ns", dbname + "." + testCommandCollectionName(cmdObj));
        return IndexBuilder::killMatchingIndexBuilds(criteria.obj());
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string&, BSONObjBuilder&, bool) override {
        const std::string coll = testCommandCollectionName(cmdObj);
        uassert(13428, "emptycapped must specify a collection", !coll.empty());
        const std::string ns = dbname + "." + coll;
        Database& db = commandDatabase();
        uassert(13429, "emptycapped no such collection", db.namespaceIndex().details(ns) != nullptr);
        Collection* const collection = db.getCollection(ns);
        uassert(13429, "emptycapped no such collection", collection != nullptr);
        const std::vector<BSONObj> stopped = stopIndexBuilds(dbname, cmdObj);
        emptyCappedCollection(collection);
        IndexBuilder::restartIndexBuilds(stopped);
        return true;
    }
};

}  // namespace

TELVO_INITIALIZER(RegisterEmptyCappedCmd)(InitializerContext*) {
    if (enableTestCommands) {
        new CapTrunc();
        new CmdSleep();
        new EmptyCapped();
        new GodInsert();
    }
    return Status::OK();
}

}  // namespace telvo
