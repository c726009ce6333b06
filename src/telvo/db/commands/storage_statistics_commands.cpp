// The storage statistics commands: collStats and dataSize over one
// collection, dbStats over one database, listDatabases over the server.
// They read sizes from the catalog entries and, for dataSize, walk the
// records; none changes anything. collStats, dataSize and dbStats run under
// the read lock of their database taken by the dispatcher; listDatabases
// takes one database's read lock at a time itself.
#include <list>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/query/key_pattern.h"
#include "telvo/db/runner/internal_plans.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/database_names.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/storage/repair_database.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

// The request's "scale": a number's value as a 32-bit integer, 1 when it
// is absent or false; 0 with errmsg set when it is refused. bound words the
// refusal (">= 1" or "> 0").
int statisticsScale(const BSONObj& cmdObj, const char* bound, std::string& errmsg) {
    const BSONElement scale = cmdObj.getField("scale");
    if (scale.isNumber()) {
        const int value = scale.numberInt();
        if (value < 1) {
            errmsg = std::string("scale has to be ") + bound;
            return 0;
        }
        return value;
    }
    if (!scale.eoo() && scale.trueValue()) {
        errmsg = std::string("scale has to be a number ") + bound;
        return 0;
    }
    return 1;
}

// The summed data size of the indexes of ns (unfinished ones too), each
// index's size / scale under its name in details when given.
long long getIndexSizeForCollection(const std::string& dbname, const std::string& ns, BSONObjBuilder* details,
                                    int scale) {
    Client::Context ctx(ns);
    (void)dbname;
    Collection* collection = ctx.db()->getCollection(ns);
    if (!collection)
        return 0;
    long long total = 0;
    IndexCatalog::IndexIterator it = collection->getIndexCatalog()->getIndexIterator(true);
    while (it.more()) {
        const IndexDescriptor* descriptor = it.next();
        Collection* index = ctx.db()->getCollection(descriptor->indexNamespace());
        if (!index) {
            log() << "error: have index descriptor [" << descriptor->indexNamespace()
                  << "] but no entry in the index collection.";
            continue;
        }
        total += index->dataSize();
        if (details)
            details->appendFittingNumber(descriptor->indexName(), index->dataSize() / scale);
    }
    return total;
}

class CollectionStats final : public Command {
public:
    CollectionStats() : Command("collStats", {.lock = LockType::kRead, .slaveOk = true, .oldName = "collstats"}) {}
    void help(std::ostream& help) const override {
        help << "{ collStats:\"blog.posts\" , scale : 1 } scale divides sizes e.g. for KB use 1024\n"
                "    avgObjSize - in bytes";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::collStats));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        // A first field that is no string names no collection of the
        // database: the namespace "<db>." that no collection has.
        const BSONElement first = cmdObj.firstElement();
        const std::string ns = dbname + "." + (first.type() == String ? first.str() : std::string());
        Client::Context ctx(ns);
        Collection* collection = ctx.db()->getCollection(ns);
        if (!collection) {
            errmsg = "Collection [" + ns + "] not found.";
            return false;
        }
        result.append("ns", ns);
        const int scale = statisticsScale(cmdObj, ">= 1", errmsg);
        if (scale == 0)
            return false;
        const bool verbose = cmdObj.getField("verbose").trueValue();
        const NamespaceDetails& details = *collection->details();

        const long long count = details.numRecords();
        result.appendFittingNumber("count", count);
        result.appendFittingNumber("size", collection->dataSize() / scale);
        if (count != 0)
            result.append("avgObjSize", static_cast<int>(collection->dataSize() / count));
        int numExtents = 0;
        BSONArrayBuilder extents;
        result.appendFittingNumber("storageSize",
                                   collection->storageSize(&numExtents, verbose ? &extents : nullptr) / scale);
        result.append("numExtents", numExtents);
        result.append("nindexes", collection->getIndexCatalog()->numIndexesReady());
        result.append("lastExtentSize", details.lastExtentSize() / scale);
        result.append("paddingFactor", details.paddingFactor());
        result.append("systemFlags", details.systemFlags());
        result.append("userFlags", details.userFlags());
        BSONObjBuilder indexSizes;
        result.appendFittingNumber("totalIndexSize",
                                   getIndexSizeForCollection(dbname, ns, &indexSizes, scale) / scale);
        result.append("indexSizes", indexSizes.obj());
        if (collection->isCapped()) {
            result.append("capped", true);
            result.appendFittingNumber("max", details.maxCappedDocs());
        }
        if (verbose)
            result.appendArray("extents", extents.arr());
        return true;
    }
} collectionStats;

class CmdDatasize final : public Command {
public:
    CmdDatasize() : Command("dataSize", {.lock = LockType::kRead, .slaveOk = true, .oldName = "datasize"}) {}
    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override {
        return parseFullyQualifiedNamespace(dbname, cmdObj);
    }
    void help(std::ostream& help) const override {
        help << "determine data size for a set of data in a certain range"
                "\nexample: { dataSize:\"blog.posts\", keyPattern:{x:1}, min:{x:10}, max:{x:55} }"
                "\nmin and max parameters are optional. They must either both be included or both omitted"
                "\nkeyPattern is an optional parameter indicating an index pattern that would be useful"
                "for iterating over the min/max bounds. If keyPattern is omitted, it is inferred from the "
                "structure of min. "
                "\nnote: This command may take a while to run";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::find));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        Timer timer;
        const std::string ns = parseNamespace(dbname, cmdObj);
        BSONObj min = cmdObj.getObjectField("min");
        BSONObj max = cmdObj.getObjectField("max");
        BSONObj keyPattern = cmdObj.getObjectField("keyPattern");
        const bool estimate = cmdObj.getField("estimate").trueValue();

        Client::Context ctx(ns);
        Collection* collection = ctx.db()->getCollection(ns);
        if (!collection || collection->numRecords() == 0) {
            result.append("size", 0);
            result.append("numObjects", 0);
            result.append("millis", static_cast<int>(timer.millis()));
            return true;
        }
        result.append("estimate", estimate);

        std::unique_ptr<Runner> runner;
        if (min.isEmpty() && max.isEmpty()) {
            if (estimate) {
                result.appendFittingNumber("size", collection->dataSize());
                result.appendFittingNumber("numObjects", collection->numRecords());
                result.append("millis", static_cast<int>(timer.millis()));
                return true;
            }
            runner = makeCollectionScanRunner(ns, 1);
        } else if (min.isEmpty() || max.isEmpty()) {
            errmsg = "only one of min or max specified";
            return false;
        } else {
            if (keyPattern.isEmpty())
                keyPattern = Helpers::keyPatternFromObject(min);
            const IndexDescriptor* index = collection->getIndexCatalog()->findIndexByPrefix(keyPattern, true);
            if (!index) {
                errmsg = "couldn't find valid index containing key pattern";
                return false;
            }
            const KeyPattern indexPattern(index->keyPattern());
            min = Helpers::stripFieldNames(indexPattern.padRangeBound(min, false));
            max = Helpers::stripFieldNames(indexPattern.padRangeBound(max, false));
            runner = InternalPlanner::indexScan(collection, index, min, max, false);
        }

        const long long avgObjSize = collection->dataSize() / collection->numRecords();
        const long long maxSize = cmdObj.getField("maxSize").numberLong();
        const long long maxObjects = cmdObj.getField("maxObjects").numberLong();
        long long size = 0;
        long long numObjects = 0;
        DiskLoc loc;
        Runner::RunnerState state;
        while (Runner::RUNNER_ADVANCED == (state = runner->getNext(nullptr, &loc))) {
            size += estimate ? avgObjSize : loc.rec()->netLength();
            ++numObjects;
            if ((maxSize && size > maxSize) || (maxObjects && numObjects > maxObjects)) {
                result.append("maxReached", true);
                break;
            }
        }
        if (state != Runner::RUNNER_ADVANCED && state != Runner::RUNNER_EOF)
            warning() << "Internal error while reading " << ns;

        std::string message = "Finding size for ns: " + ns;
        if (!min.isEmpty())
            message += " between " + min.toString() + " and " + max.toString();
        logIfSlow(timer, message);
        result.appendFittingNumber("size", size);
        result.appendFittingNumber("numObjects", numObjects);
        result.append("millis", static_cast<int>(timer.millis()));
        return true;
    }
} cmdDatasize;

class DBStats final : public Command {
public:
    DBStats() : Command("dbStats", {.lock = LockType::kRead, .slaveOk = true, .oldName = "dbstats"}) {}
    void help(std::ostream& help) const override {
        help << "Get stats on a database. Not instantaneous. Slower for databases with large .ns files.\n"
                "Example: { dbStats:1, scale:1 }";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forDatabaseName(dbname), ActionType::dbStats));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const int scale = statisticsScale(cmdObj, "> 0", errmsg);
        if (scale == 0)
            return false;
        Database* db = cc().getContext()->db();
        std::list<std::string> namespaces;
        db->namespaceIndex().getNamespaces(namespaces, true);

        long long collections = 0, objects = 0, dataSize = 0, storageSize = 0, numExtents = 0, indexes = 0,
                  indexSize = 0;
        for (const std::string& ns : namespaces) {
            Collection* collection = db->getCollection(ns);
            if (!collection) {
                errmsg = "missing ns: " + ns;
                return false;
            }
            ++collections;
            objects += collection->numRecords();
            dataSize += collection->dataSize();
            int extents = 0;
            storageSize += collection->storageSize(&extents);
            numExtents += extents;
            indexes += collection->getIndexCatalog()->numIndexesTotal();
            indexSize += getIndexSizeForCollection(dbname, ns, nullptr, 1);
        }

        result.append("db", dbname);
        result.appendFittingNumber("collections", collections);
        result.appendFittingNumber("objects", objects);
        result.append("avgObjSize", objects == 0 ? 0.0 : static_cast<double>(dataSize) / static_cast<double>(objects));
        result.appendFittingNumber("dataSize", dataSize / scale);
        result.appendFittingNumber("storageSize", storageSize / scale);
        result.appendFittingNumber("numExtents", numExtents);
        result.appendFittingNumber("indexes", indexes);
        result.appendFittingNumber("indexSize", indexSize / scale);
        result.appendFittingNumber("fileSize", db->getExtentManager().fileSize() / scale);
        result.append("nsSizeMB", static_cast<int>(db->namespaceIndex().fileLength()) / (1024 * 1024));
        BSONObjBuilder version(result.subobjStart("dataFileVersion"));
        if (db->namespaceIndex().allocated() && db->getExtentManager().numFiles() > 0) {
            const DataFileHeader* header = db->getExtentManager().getFile(0)->header();
            version.append("major", header->version);
            version.append("minor", header->versionMinor);
        }
        version.done();
        return true;
    }
} dbStats;

class CmdListDatabases final : public ClusterActionCommand {
public:
    CmdListDatabases()
        : ClusterActionCommand("listDatabases", ActionType::listDatabases,
                               {.adminOnly = true, .slaveOverrideOk = true, .webUI = true}) {}
    void help(std::ostream& help) const override {
        help << "list databases on this server";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        std::vector<std::string> onDisk;
        collectDatabaseNames(onDisk);
        BSONArrayBuilder databases;
        std::set<std::string> seen;
        long long totalSize = 0;
        for (const std::string& name : onDisk) {
            const long long size = dbSize(name);
            databases.append(entry(name, static_cast<double>(size), name + ".system.namespaces"));
            seen.insert(name);
            totalSize += size;
        }
        std::set<std::string> open;
        {
            Lock::GlobalRead lk;
            globalDatabaseHolder().getAllShortNames(open);
        }
        for (const std::string& name : open) {
            if (!seen.count(name))
                databases.append(entry(name, 1.0, name));
        }
        result.appendArray("databases", databases.arr());
        result.append("totalSize", static_cast<double>(totalSize));
        return true;
    }

private:
    // One database's entry; its emptiness read under a read context on ns.
    static BSONObj entry(const std::string& name, double sizeOnDisk, const std::string& ns) {
        BSONObjBuilder b;
        b.append("name", name);
        b.append("sizeOnDisk", sizeOnDisk);
        Client::ReadContext ctx(ns);
        b.append("empty", !ctx.ctx().db()->namespaceIndex().allocated());
        return b.obj();
    }
} cmdListDatabases;

}  // namespace
}  // namespace telvo
