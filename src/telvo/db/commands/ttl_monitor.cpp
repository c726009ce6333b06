/*
 * Deletes expired documents from a background thread. run wakes every 60 seconds and calls
 * doTTLPass, which decides whether this node may work now, copies the database names and hands
 * them one by one to processDatabase. That method first reads the TTL index specs of its database,
 * then takes the write lock anew for each index and deletes by a date range. The enable flag and
 * the two counters are globals, shared with the server parameter and the serverStatus metrics
 * registered here.
 */
#include "telvo/db/commands/ttl_monitor.h"

#include <list>
#include <memory>
#include <set>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_settings.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/catalog/fsync_lock_observer.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/delete.h"
#include "telvo/db/ops/instance.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {

// Read once at the start of a pass; clearing it does not stop a pass already under way.
bool ttlMonitorEnabled = true;
Counter64 ttlPasses;
Counter64 ttlDeletedDocuments;

namespace {

constexpr StringData kExpireAfterSecondsField = "expireAfterSeconds";
constexpr int kTTLMonitorSleepSeconds = 60;

ExportedServerParameter<bool> ttlMonitorEnabledParameter(ServerParameterSet::getGlobal(), "ttlMonitorEnabled",
                                                         &ttlMonitorEnabled, true, true);
ServerStatusMetricField<Counter64> ttlPassesMetric("ttl.passes", &ttlPasses);
ServerStatusMetricField<Counter64> ttlDeletedDocumentsMetric("ttl.deletedDocuments", &ttlDeletedDocuments);

}  // namespace

// The thread needs its own client before cc() can be used, and internal rights for the reads and
// deletes. The sleep comes first, so the first pass starts about a minute after the job does.
void TTLMonitor::run() {
    Client::initThread(name().c_str());
    verify(currentClient());
    cc().getAuthorizationSession()->grantInternalAuthorization();
    while (!inShutdown()) {
        sleepsecs(kTTLMonitorSleepSeconds);
        LOG(3) << "TTLMonitor thread awake";
        doTTLPass();
    }
}

void TTLMonitor::doTTLPass() {
    if (!ttlMonitorEnabled) {
        LOG(1) << "TTLMonitor is disabled";
        return;
    }
    // The pass is dropped rather than left waiting for the lock; the next wake-up tries again.
    if (fsyncLockObserver().lockedForWriting()) {
        LOG(3) << " locked for writing";
        return;
    }
    // A member does its work as primary or secondary only.
    if (replicationFace().isReplicaSetMember()) {
        const MemberState state = replicationFace().memberState();
        if (state != MemberState::kPrimary && state != MemberState::kSecondary)
            return;
    }
    std::set<std::string> dbNames;
    {
        // Held only while the names are copied, so that processDatabase takes its write locks
        // without it.
        Lock::DBRead lk("local");
        globalDatabaseHolder().getAllShortNames(dbNames);
    }
    // Counted after the checks that skip a pass and before the work, so a pass in which a database
    // fails still counts.
    ttlPasses.increment();
    for (const std::string& dbName : dbNames) {
        try {
            // An exception abandons the remaining indexes of this database until the next pass;
            // the other databases are still processed.
            processDatabase(dbName);
        } catch (const DBException& e) {
            error() << "error processing ttl for db: " << dbName << " " << e.toString();
        }
    }
}

void TTLMonitor::processDatabase(const std::string& dbName) {
    const bool isMaster = isMasterForNamespace(dbName);
    std::vector<BSONObj> indexes;
    {
        DBDirectClient client(DirectPrivilege::kInternal);
        BSONObjBuilder exists;
        exists.append("$exists", true);
        BSONObjBuilder query;
        query.append(kExpireAfterSecondsField, exists.obj());
        // SlaveOk lets the query run on a secondary too, which has to find the indexes to mark
        // their collections.
        std::unique_ptr<DBClientCursor> cursor =
            client.query(dbName + ".system.indexes", query.obj(), 0, 0, nullptr, QueryOption_SlaveOk);
        // A document from next() may point into the cursor's buffer; getOwned copies it so that it
        // outlives the cursor.
        while (cursor && cursor->more())
            indexes.push_back(cursor->next().getOwned());
    }

    for (const BSONObj& spec : indexes) {
        const BSONObj key = spec.getField("key").Obj();
        if (key.nFields() != 1) {
            error() << "key for ttl index can only have 1 field";
            continue;
        }
        const BSONElement expire = spec.getField(kExpireAfterSecondsField);
        if (!expire.isNumber()) {
            log() << "ttl indexes require the " << kExpireAfterSecondsField << " field to be "
                  << "numeric but received a type of: " << typeName(expire.type());
            continue;
        }
        // numberLong drops a fraction: 1800.9 becomes 1800, and the cutoff lies 1800000
        // milliseconds before now.
        const long long cutoff = static_cast<long long>(curTimeMillis64()) - 1000 * expire.numberLong();
        BSONObjBuilder before;
        before.appendDate("$lt", Date_t(static_cast<unsigned long long>(cutoff)));
        BSONObjBuilder deletion;
        deletion.append(key.firstElement().fieldName(), before.obj());
        const BSONObj query = deletion.obj();
        LOG(1) << "TTL: " << key << " \t " << query;

        const std::string ns = spec.getField("ns").String();
        long long deleted = 0;
        {
            Client::WriteContext ctx(ns);
            Collection* collection = ctx.ctx().db()->getCollection(ns);
            // The collection may have been dropped since the specs were read, as no lock was held
            // in between. Leaving the block by continue releases the write lock.
            if (!collection)
                continue;
            // Stands before the isMaster check so that secondaries mark the collection too.
            if (collection->details()->setUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes))
                syncUserFlags(ctx.ctx().db(), ns);
            if (!isMaster)
                continue;
            if (!collection->getIndexCatalog()->findIndexByKeyPattern(key)) {
                LOG(1) << " skipping index because not finished";
                continue;
            }
            deleted = deleteObjects(ns, query, false, true);
            ttlDeletedDocuments.increment(static_cast<unsigned long long>(deleted));
        }
        LOG(1) << "\tTTL deleted: " << deleted;
    }
}

void startTTLMonitor() {
    (new TTLMonitor())->go();
}

}  // namespace telvo
