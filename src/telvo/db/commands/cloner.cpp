#include "telvo/db/commands/cloner.h"

#include <atomic>
#include <ctime>
#include <list>
#include <vector>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/internal_user.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/repair_cloner.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/storage/repair_database.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/stored_functions_notifier.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

namespace {

constexpr long long kClonerYieldInterval = 128;
constexpr std::time_t kClonerProgressLogSeconds = 60;
constexpr int kQueryFlagSlaveOk = 4;
constexpr int kQueryFlagNoCursorTimeout = 16;

// Paces the "objects cloned so far" line across every copy in the process.
// Copies run on several threads at once, so the count is atomic.
std::atomic<long long> objectsClonedInProcess{0};

// The thread's lock given up for the object's lifetime when yielding is
// allowed; nothing otherwise.
class ClonerLockRelease {
public:
    explicit ClonerLockRelease(bool allowYield) {
        if (allowYield)
            _release.emplace();
    }

private:
    std::optional<Lock::TempRelease> _release;
};

// The internal user's login on a fresh connection, when authorization is on.
bool authenticateForReplication(DBClientBase& connection) {
    AuthorizationManager* const manager = getGlobalAuthorizationManager();
    if (!manager || !manager->isAuthEnabled())
        return true;
    try {
        connection.auth(internalSecurity.authParams);
        return true;
    } catch (const DBException& e) {
        log() << "replication authentication failed: " << e.what();
        return false;
    }
}

// Whether a pass may connect to host: internal credentials go only to
// configured cluster members.
bool mayPresentInternalCredentials(const std::string& host, std::string& errmsg) {
    if (replicationFace().isConfiguredMember(host))
        return true;
    errmsg = "not presenting the internal credentials to " + host + ": not a member of this cluster";
    return false;
}

std::string clonerTargetNamespace(const std::string& targetDb, const std::string& sourceNs) {
    const std::size_t dot = sourceNs.find('.');
    verify(dot != std::string::npos);
    return targetDb + sourceNs.substr(dot);
}

// The spec without "v" and with "ns" naming the target database.
BSONObj rewriteIndexSpec(const BSONObj& spec, const std::string& targetDb) {
    BSONObjBuilder b;
    BSONObjIterator i(spec);
    while (i.hasMore()) {
        const BSONElement e = i.next();
        const StringData name(e.fieldName());
        if (name == "v")
            continue;
        if (name == "ns") {
            uassert(10024, "bad ns field for index during dbcopy", e.type() == String);
            const std::string ns = e.str();
            uassert(10025, "bad ns field for index during dbcopy [2]", ns.find('.') != std::string::npos);
            b.append("ns", clonerTargetNamespace(targetDb, ns));
        } else {
            b.append(e);
        }
    }
    return b.obj();
}

// False with the error text when the first reply document is an error.
bool checkFirstReplyForError(DBClientCursor* cursor, int* errCode, std::string& errmsg) {
    if (!cursor)
        return false;
    if (!cursor->more())
        return true;
    const BSONObj first = cursor->next();
    const BSONElement err = first.getField("$err");
    if (!err.eoo()) {
        errmsg = err.str();
        if (errCode) {
            const BSONElement code = first.getField("code");
            *errCode = code.isNumber() ? code.numberInt() : std::numeric_limits<int>::min();
        }
        return false;
    }
    cursor->putBack(first);
    return true;
}

bool isSystemCollectionCopied(const std::string& name) {
    return isLegalClientSystemNamespace(name, true);
}

}  // namespace

bool clonerSourceIsThisServer(const std::string& host) {
    const std::string port = std::to_string(serverGlobalParams.port);
    return host == "localhost:" + port || host == "127.0.0.1:" + port;
}

// The handler of the received batches of one namespace copy.
class Cloner::Fun {
public:
    Fun(Client::Context& context, const std::string& sourceNs, const std::string& targetNs, bool isIndexCopy,
        bool logToOplog, bool allowYield, bool allowInterrupt, std::list<BSONObj>* deferredIndexSpecs)
        : context(context),
          isIndexCopy(isIndexCopy),
          sourceNamespace(sourceNs),
          targetNamespace(targetNs),
          lastCountLog(std::time(nullptr)),
          deferredIndexSpecs(deferredIndexSpecs),
          logToOplog(logToOplog),
          allowYield(allowYield),
          allowInterrupt(allowInterrupt) {}

    void operator()(DBClientCursorBatchIterator& batch) {
        Lock::GlobalWrite lock;
        Client::Context batchContext(targetNamespace, context.db()->path());
        Database* db = batchContext.db();
        Collection* collection = nullptr;
        bool createdHere = false;
        while (batch.moreInCurrentBatch()) {
            if (documentsSeen % kClonerYieldInterval == kClonerYieldInterval - 1) {
                const std::time_t now = std::time(nullptr);
                if (now - lastProgressLog >= kClonerProgressLogSeconds) {
                    if (lastProgressLog != 0)
                        log() << "clone " << targetNamespace << ' ' << documentsSeen;
                    lastProgressLog = now;
                }
                if (allowInterrupt)
                    killCurrentOp.checkForInterrupt();
                if (allowYield) {
                    const Lock::TempRelease yield;
                }
                collection = nullptr;
                db = batchContext.db();
            }
            if (!isIndexCopy && !collection) {
                collection = db->getCollection(targetNamespace);
                if (!collection) {
                    massert(17321, "collection dropped during clone [" + targetNamespace + "]", !createdHere);
                    collection = db->createCollection(targetNamespace);
                    verify(collection);
                    createdHere = true;
                }
            }
            const BSONObj doc = batch.nextObject();
            const Status valid = validateBSON(doc.bytes(), doc.objsize());
            if (!valid.isOK()) {
                log() << "Cloner: skipping corrupt object from " << sourceNamespace << ": " << valid.reason();
                continue;
            }
            ++documentsSeen;
            if (isIndexCopy) {
                deferredIndexSpecs->push_back(rewriteIndexSpec(doc, db->name()).getOwned());
                continue;
            }
            const StatusWith<DiskLoc> inserted = collection->insertDocument(doc, true);
            if (!inserted.isOK()) {
                error() << "error: exception cloning object in " << sourceNamespace << ' '
                        << inserted.getStatus().toString()
                        << " obj:" << documentTextForNamespace(targetNamespace, doc);
                uassertFailed(inserted.getStatus().code(), inserted.getStatus().reason());
            }
            if (logToOplog)
                logInsert(collection, inserted.getValue(), targetNamespace.c_str(), doc);
            getDur().commitIfNeeded();
            const long long cloned = objectsClonedInProcess.fetch_add(1) + 1;
            if (cloned % kClonerYieldInterval == 0) {
                const std::time_t now = std::time(nullptr);
                if (now - lastCountLog > kClonerProgressLogSeconds) {
                    log() << documentsSeen << " objects cloned so far from collection " << sourceNamespace;
                    lastCountLog = now;
                }
            }
        }
    }

    std::time_t lastProgressLog = 0;
    Client::Context& context;
    long long documentsSeen = 0;
    const bool isIndexCopy;
    const std::string sourceNamespace;
    const std::string targetNamespace;
    std::time_t lastCountLog;
    std::list<BSONObj>* const deferredIndexSpecs;
    const bool logToOplog;
    const bool allowYield;
    const bool allowInterrupt;
};

Cloner::Cloner() = default;
Cloner::~Cloner() = default;

void Cloner::adoptConnection(std::unique_ptr<DBClientBase> connection) {
    _connection = std::move(connection);
}

void Cloner::copyNamespace(Client::Context& context,
                           const std::string& sourceNs,
                           const std::string& targetNs,
                           bool isIndexCopy,
                           bool logToOplog,
                           bool slaveOk,
                           bool allowYield,
                           bool allowInterrupt,
                           const Query& query) {
    LOG(2) << "\t\tcloning collection " << sourceNs << " to " << targetNs << " on "
           << _connection->getServerAddress() << " with filter " << query.obj.toString();
    std::list<BSONObj> specs;
    Fun fun(context, sourceNs, targetNs, isIndexCopy, logToOplog, allowYield, allowInterrupt, &specs);
    if (allowInterrupt)
        killCurrentOp.checkForInterrupt();
    {
        const ClonerLockRelease release(allowYield);
        _connection->query([&fun](DBClientCursorBatchIterator& batch) { fun(batch); }, sourceNs, query, nullptr,
                           kQueryFlagNoCursorTimeout | (slaveOk ? kQueryFlagSlaveOk : 0));
    }

    Database* const db = context.db();
    for (const BSONObj& spec : specs) {
        const std::string ns = spec.getField("ns").str();
        Collection* collection = db->getCollection(ns);
        if (!collection)
            collection = db->createCollection(ns);
        verify(collection);
        const Status status = collection->getIndexCatalog()->createIndex(spec, allowInterrupt, false);
        if (!status.isOK() && status.code() != ErrorCode::IndexAlreadyExists) {
            error() << "error creating index when cloning spec: " << spec << " error: " << status.toString();
            uassertFailed(status.code(), status.reason());
        }
        if (logToOplog)
            logOp(WriteOpType::kInsert, targetNs.c_str(), spec);
        getDur().commitIfNeeded();
    }
}

bool Cloner::cloneDatabase(Client::Context& context,
                           const std::string& host,
                           const ClonerOptions& options,
                           std::set<std::string>* clonedColls,
                           std::string& errmsg,
                           int* errCode) {
    if (errCode)
        *errCode = 0;
    massert(10289, "useReplAuth is not written to replication log", !(options.useReplAuth && options.logToOplog));

    Database* const target = context.db();
    verify(target);
    const std::string targetDb = target->name();

    const bool sourceIsThisServer = clonerSourceIsThisServer(host);
    if (sourceIsThisServer && options.fromDatabase == targetDb && target->path() == storageGlobalParams.dbpath) {
        errmsg = "can't clone from self (localhost).";
        return false;
    }

    if (!_connection) {
        if (sourceIsThisServer) {
            _connection = std::make_unique<DBDirectClient>(DirectPrivilege::kInternal);
        } else {
            if (options.useReplAuth && !mayPresentInternalCredentials(host, errmsg))
                return false;
            const ConnectionString cs = ConnectionString::parse(host, errmsg);
            std::unique_ptr<DBClientBase> connection = cs.connect(errmsg);
            if (!connection)
                return false;
            if (options.useReplAuth && !authenticateForReplication(*connection))
                return false;
            _connection = std::move(connection);
        }
    }

    const std::string listingNs = options.fromDatabase + ".system.namespaces";
    if (clonedColls)
        clonedColls->clear();

    std::list<BSONObj> toClone;
    if (options.cloneData) {
        if (options.allowInterrupt)
            killCurrentOp.checkForInterrupt();
        const ClonerLockRelease release(options.allowYield);
        std::unique_ptr<DBClientCursor> listing = _connection->query(
            listingNs, BSONObj(), 0, 0, nullptr, options.slaveOk ? kQueryFlagSlaveOk : 0);
        if (!checkFirstReplyForError(listing.get(), errCode, errmsg)) {
            errmsg = "index query on ns " + listingNs + " failed: " + errmsg;
            return false;
        }
        while (listing->more()) {
            const BSONObj entry = listing->nextSafe();
            LOG(2) << "\t cloner got " << entry;
            const BSONElement nameElement = entry.getField("name");
            massert(10290, "bad system.namespaces object " + entry.toString(), !nameElement.eoo());
            verify(nameElement.type() == String);
            const std::string name = nameElement.str();
            if (name.find(".system.") != std::string::npos) {
                if (!isSystemCollectionCopied(name)) {
                    LOG(2) << "\t\t not cloning because system collection";
                    continue;
                }
                // Script scopes reload the stored functions the copy brings.
                if (name.find(".system.js") != std::string::npos)
                    notifyStoredFunctionsChanged();
            }
            if (name.find('$') != std::string::npos && !NamespaceString::isOplogNamespace(name)) {
                LOG(2) << "\t\t not cloning because has $ ";
                continue;
            }
            if (options.collsToIgnore.count(name)) {
                LOG(2) << "\t\t ignoring collection " << name;
                continue;
            }
            LOG(2) << "\t\t not ignoring collection " << name;
            if (clonedColls)
                clonedColls->insert(name);
            toClone.push_back(entry.getOwned());
        }
    }

    for (const BSONObj& entry : toClone) {
        if (options.allowInterrupt)
            killCurrentOp.checkForInterrupt();
        if (options.allowYield) {
            const Lock::TempRelease yield;
        }
        LOG(2) << "  really will clone: " << entry;
        const std::string from = entry.getField("name").str();
        const BSONElement optionsElement = entry.getField("options");
        const BSONObj collectionOptions = optionsElement.isABSONObj() ? optionsElement.Obj() : BSONObj();
        const std::string to = clonerTargetNamespace(targetDb, from);
        {
            Client::Context createContext(to, target->path());
            std::string ignored;
            bool wantIdIndex = false;
            createCollectionWithOptions(to, collectionOptions, ignored, options.logToOplog, &wantIdIndex);
            LOG(1) << "\t\t cloning " << from << " -> " << to;
            Query query{BSONObj()};
            if (options.snapshot)
                query.snapshot();
            copyNamespace(createContext, from, to, false, options.logToOplog, options.slaveOk, options.allowYield,
                          options.allowInterrupt, query);
            if (wantIdIndex) {
                const bool wasInRepair = inDBRepair.exchange(true);
                try {
                    Client::Context idContext(to, target->path());
                    if (Collection* collection = idContext.db()->getCollection(to))
                        collection->getIndexCatalog()->ensureHaveIdIndex();
                } catch (...) {
                    inDBRepair = wasInRepair;
                    throw;
                }
                inDBRepair = wasInRepair;
            }
        }
    }

    if (options.cloneIndexes) {
        BSONArrayBuilder ignored;
        for (const std::string& ns : options.collsToIgnore)
            ignored.append(ns);
        BSONObjBuilder notId;
        notId.append("$ne", "_id_");
        BSONObjBuilder notIgnored;
        notIgnored.appendArray("$nin", ignored.arr());
        BSONObjBuilder filter;
        filter.append("name", notId.obj());
        filter.append("ns", notIgnored.obj());
        Client::Context indexContext(targetDb + ".system.indexes", target->path());
        copyNamespace(indexContext, options.fromDatabase + ".system.indexes", targetDb + ".system.indexes", true,
                      options.logToOplog, options.slaveOk, options.allowYield, options.allowInterrupt,
                      Query(filter.obj()));
    }
    return true;
}

bool Cloner::cloneSingleCollection(const std::string& ns,
                                   const BSONObj& query,
                                   std::string& errmsg,
                                   bool allowYield,
                                   bool allowInterrupt,
                                   bool copyIndexes,
                                   bool logToOplog) {
    Client::WriteContext writeContext(ns);
    Client::Context& context = writeContext.ctx();
    const std::string dbname = context.db()->name();

    BSONObjBuilder byName;
    byName.append("name", ns);
    const BSONObj listed = _connection->findOne(dbname + ".system.namespaces", Query(byName.obj()), nullptr, 0);
    const BSONElement options = listed.getField("options");
    if (options.isABSONObj() && !createCollectionWithOptions(ns, options.Obj(), errmsg, logToOplog))
        return false;

    Query filtered{query};
    filtered.snapshot();
    copyNamespace(context, ns, ns, false, logToOplog, true, allowYield, allowInterrupt, filtered);

    if (copyIndexes) {
        BSONObjBuilder ofCollection;
        ofCollection.append("ns", ns);
        copyNamespace(context, dbname + ".system.indexes", dbname + ".system.indexes", true, logToOplog, true,
                      allowYield, allowInterrupt, Query(ofCollection.obj()));
    }
    getDur().commitIfNeeded();
    return true;
}

bool cloneFrom(Client::Context& context,
               const std::string& host,
               const ClonerOptions& options,
               std::string& errmsg,
               int* errCode,
               std::set<std::string>* clonedColls) {
    Cloner cloner;
    return cloner.cloneDatabase(context, host, options, clonedColls, errmsg, errCode);
}

bool cloneCollectionFromHost(const std::string& host, const std::string& ns, std::string& errmsg) {
    uassert(15908, errmsg, mayPresentInternalCredentials(host, errmsg));
    auto connection = std::make_unique<DBClientConnection>(false);
    HostAndPort server(host);
    uassert(15908, errmsg, connection->connect(server, errmsg) && authenticateForReplication(*connection));
    Cloner cloner;
    cloner.adoptConnection(std::move(connection));
    return cloner.cloneSingleCollection(ns, BSONObj(), errmsg, true, false, true, false);
}

namespace {

// Repair copies the database from this server into the repair directory,
// in the foreground, without the oplog.
class ClonerForRepair final : public RepairCloner {
public:
    bool cloneForRepair(Client::Context& target, const std::string& dbName, std::string& errmsg) override {
        ClonerOptions options;
        options.fromDatabase = dbName;
        options.logToOplog = false;
        options.slaveOk = false;
        options.useReplAuth = false;
        options.snapshot = false;
        options.allowYield = false;
        options.allowInterrupt = true;
        return cloneFrom(target, "localhost:" + std::to_string(serverGlobalParams.port), options, errmsg);
    }
};

const struct ClonerForRepairRegistration {
    ClonerForRepairRegistration() {
        setRepairCloner(std::make_unique<ClonerForRepair>());
    }
} clonerForRepairRegistration;

}  // namespace

}  // namespace telvo
