// The index commands of one existing collection: CmdDropIndexes
// ("dropIndexes", old name "deleteIndexes") drops one index by name or key
// pattern, or every index but _id; CmdReIndex ("reIndex") rebuilds every
// index from the database's index documents. Both run under the database
// write lock the dispatcher takes and stop the conflicting index builds
// first. A build they stop comes back on every way out on which its index
// still belongs to the collection; reIndex rebuilds every index it can even
// after one fails, and never leaves a collection that had an _id index
// without one.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/stopped_index_builds.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

// Test switches: the catalog's drop of dropIndexes, and the rebuild of each
// index in reIndex, fail with InternalError.
TELVO_FAIL_POINT_DEFINE(dropIndexesDropFails);
TELVO_FAIL_POINT_DEFINE(reIndexBuildFails);

namespace {

constexpr int kSlaveOkQueryOption = 4;

std::string collectionNamespace(const std::string& dbname, const BSONObj& cmdObj) {
    return dbname + "." + cmdObj.firstElement().str();
}

Collection* currentCollection(const std::string& ns) {
    Client::Context* const context = cc().getContext();
    Database* const database = context ? context->db() : nullptr;
    return database ? database->getCollection(ns) : nullptr;
}

Status failPointStatus(FailPoint& failPoint, const char* what) {
    if (failPoint.shouldFail())
        return Status(ErrorCode::InternalError, std::string("fail point: ") + what);
    return Status::OK();
}

// The stored spec without its index version, so that it is rebuilt at the
// version creation chooses.
BSONObj withoutVersion(const BSONObj& spec) {
    BSONObjBuilder b;
    for (BSONObjIterator it(spec); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() != "v")
            b.append(e);
    }
    return b.obj();
}

// Rebuilds the collection's _id index when it had one and it is gone by the
// time the guard goes, however the rebuild of its indexes ended.
class IdIndexKeeper {
public:
    IdIndexKeeper(IndexCatalog* catalog, std::string ns)
        : _catalog(catalog), _ns(std::move(ns)), _hadIdIndex(catalog->haveIdIndex()) {}
    ~IdIndexKeeper() {
        if (!_hadIdIndex || _catalog->haveIdIndex())
            return;
        try {
            const Status status = _catalog->ensureHaveIdIndex();
            if (!status.isOK())
                error() << "reIndex of " << _ns << " could not rebuild the _id index: " << status.toString();
        } catch (const std::exception& e) {
            error() << "reIndex of " << _ns << " could not rebuild the _id index: " << e.what();
        }
    }
    IdIndexKeeper(const IdIndexKeeper&) = delete;
    IdIndexKeeper& operator=(const IdIndexKeeper&) = delete;

private:
    IndexCatalog* const _catalog;
    const std::string _ns;
    const bool _hadIdIndex;
};

class CmdDropIndexes final : public Command {
public:
    CmdDropIndexes()
        : Command("dropIndexes", {.lock = LockType::kWrite, .logTheOp = true, .oldName = "deleteIndexes"}) {}

    void help(std::ostream& help) const override {
        help << "drop indexes for a collection";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::dropIndex));
    }

    std::vector<BSONObj> stopIndexBuilds(const std::string& dbname, const BSONObj& cmdObj) override {
        const BSONElement index = cmdObj.getField("index");
        BSONObjBuilder narrowing;
        if (index.type() == String) {
            if (index.str() != "*")
                narrowing.append("name", index.str());
        } else if (index.type() == Object) {
            narrowing.append("key", index.embeddedObject());
        } else {
            return {};
        }
        return stopIndexBuildsOf(dbname, collectionNamespace(dbname, cmdObj), narrowing.obj());
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const std::string ns = collectionNamespace(dbname, cmdObj);
        if (!serverGlobalParams.quiet)
            log() << "CMD: dropIndexes " << ns;

        Collection* const collection = currentCollection(ns);
        if (!collection) {
            errmsg = "ns not found";
            return false;
        }
        IndexCatalog* const catalog = collection->getIndexCatalog();

        // The index is resolved before any build is stopped: a request that
        // drops nothing halts nothing.
        const BSONElement index = cmdObj.getField("index");
        const IndexDescriptor* target = nullptr;
        const bool dropAll = index.type() == String && index.str() == "*";
        if (!dropAll) {
            if (index.type() == String) {
                target = catalog->findIndexByName(index.str());
                if (!target) {
                    errmsg = "index not found with name [" + index.str() + "]";
                    return false;
                }
            } else if (index.type() == Object) {
                target = catalog->findIndexByKeyPattern(index.embeddedObject());
                if (!target) {
                    errmsg = "can't find index with key:" + index.embeddedObject().toString();
                    return false;
                }
            } else {
                errmsg = "invalid index name spec";
                return false;
            }
            if (target->isIdIndex()) {
                errmsg = "cannot drop _id index";
                return false;
            }
        }

        StoppedIndexBuilds stopped(stopIndexBuilds(dbname, cmdObj));
        result.append("nIndexesWas", catalog->numIndexesTotal());

        Status status = failPointStatus(dropIndexesDropFails, "dropIndexesDropFails");
        if (status.isOK())
            status = dropAll ? catalog->dropAllIndexes(false) : catalog->dropIndex(target);
        if (!status.isOK())
            return appendCommandStatus(result, status);
        // The builds stopped were of the indexes now dropped.
        stopped.release();
        if (dropAll)
            result.append("msg", "non-_id indexes dropped for collection");
        return true;
    }
} cmdDropIndexes;

class CmdReIndex final : public Command {
public:
    CmdReIndex() : Command("reIndex", {.lock = LockType::kWrite, .slaveOk = true}) {}

    void help(std::ostream& help) const override {
        help << "re-index a collection";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::reIndex));
    }

    std::vector<BSONObj> stopIndexBuilds(const std::string& dbname, const BSONObj& cmdObj) override {
        const BSONElement collection = cmdObj.getField("reIndex");
        return stopIndexBuildsOf(dbname, dbname + "." + (collection.type() == String ? collection.str() : ""));
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const std::string ns = collectionNamespace(dbname, cmdObj);
        log() << "CMD: reIndex " << ns;

        Collection* const collection = currentCollection(ns);
        if (!collection) {
            errmsg = "ns not found";
            return false;
        }
        BackgroundOperation::assertNoneForNamespace(ns);

        StoppedIndexBuilds stopped(stopIndexBuilds(dbname, cmdObj));

        std::vector<BSONObj> specs;
        {
            DBDirectClient client(DirectPrivilege::kInternal);
            BSONObjBuilder ofCollection;
            ofCollection.append("ns", ns);
            std::unique_ptr<DBClientCursor> cursor = client.query(
                dbname + ".system.indexes", Query(ofCollection.obj()), 0, 0, nullptr, kSlaveOkQueryOption);
            while (cursor && cursor->more()) {
                const BSONObj spec = withoutVersion(cursor->next()).getOwned();
                specs.push_back(spec);
            }
        }

        IndexCatalog* const catalog = collection->getIndexCatalog();
        // Declared after the stopped builds, so that the _id index is back
        // before they restart.
        const IdIndexKeeper keepIdIndex(catalog, ns);
        result.append("nIndexesWas", catalog->numIndexesTotal());

        const Status dropped = catalog->dropAllIndexes(true);
        if (!dropped.isOK()) {
            errmsg = "dropIndexes failed";
            return appendCommandStatus(result, dropped);
        }

        // An index that fails to build does not keep the ones after it from
        // coming back; the first failure is the reply.
        Status firstFailure = Status::OK();
        for (const BSONObj& spec : specs) {
            LOG(1) << "reIndex ns: " << ns << " index: " << spec;
            Status status = failPointStatus(reIndexBuildFails, "reIndexBuildFails");
            if (status.isOK())
                status = catalog->createIndex(spec, false, false);
            if (!status.isOK() && firstFailure.isOK())
                firstFailure = status;
        }
        if (!firstFailure.isOK())
            return appendCommandStatus(result, firstFailure);

        result.append("nIndexes", static_cast<int>(specs.size()));
        result.appendArrayOfObjects("indexes", specs);
        return true;
    }
} cmdReIndex;

}  // namespace
}  // namespace telvo
