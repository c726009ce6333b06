#include "telvo/db/repl/oplog/rs_rollback.h"

#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/client/query.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/catalog/capped_collection.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/cloner.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/ops/delete.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/db/repl/oplog/minvalid.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/oplogreader.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_admin_commands.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/mmap.h"
#include "telvo/util/net/listen.h"

namespace telvo {

namespace {

constexpr int kRollbackLockMillis = 20000;
constexpr long long kSlowCappedLookupMillis = 200;
// A rollback that could not finish waits this long before the next attempt;
// one that failed to read the source, a minute.
constexpr int kFailedAttemptSleepSecs = 2;
constexpr int kWalkErrorSleepSecs = 60;
// A local version that could not be saved stops the fix-up before any
// document changes.
constexpr int kRollbackSaveFailedCode = 17370;

void sleepRollback(int seconds) {
    sleepsecs(seconds);
}

constinit RegisteredHook<RollbackSleep> rollbackSleepHook{&sleepRollback};

RamLog* rollbackLog() {
    return RamLog::get("rs");
}

}  // namespace

RegisteredHook<RollbackSleep>& rollbackSleep() {
    return rollbackSleepHook;
}

std::string rollbackFileNamespace(StringData ns) {
    std::string name;
    name.reserve(ns.size());
    for (std::size_t i = 0; i < ns.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(ns[i]);
        if (c == '%' || c == '/' || c == '\\' || c < 0x20 || c == 0x7f || (i == 0 && c == '.')) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        } else {
            name += static_cast<char>(c);
        }
    }
    return name;
}

namespace {

// One refetched document and what became of its local version.
struct RefetchedDoc {
    const RollbackDocRef* ref;
    BSONObj good;  // owned; empty when the source no longer has it
    bool saved = false;
};

// What one fix-up counted.
struct FixUpCounts {
    unsigned deletes = 0;
    unsigned updates = 0;
    bool warn = false;
};

// Reads the source's newest oplog entry: minValid for the rolled-back data.
BSONObj sourceNewestEntry(OplogReader& r) {
    return r.getLastOp(kRsOplogNs).getOwned();
}

void setRollbackMinValid(const BSONObj& newest) {
    log() << rollbackLog() << "replSet minvalid=" << opTimeOf(newest.getField("ts")).toStringWithTime();
    setMinValid(newest);
}

// A delete in a capped collection: the record and every newer one go.
void truncateCappedAt(Collection* collection, const std::string& ns, const BSONObj& pattern) {
    try {
        const long long start = Listener::getElapsedTimeMillis();
        const DiskLoc loc = Helpers::findOneLocation(ns, pattern, false);
        if (Listener::getElapsedTimeMillis() - start > kSlowCappedLookupMillis)
            log() << rollbackLog() << "replSet warning roll back slow no _id index for " << ns << " perhaps?";
        if (loc.isNull())
            return;
        try {
            collection->details()->truncateCappedAfter(*collection, loc, true);
        } catch (const DBException& e) {
            if (e.getCode() != 13415)
                throw;
            emptyCappedCollection(collection);
        }
    } catch (const DBException& e) {
        log() << rollbackLog() << "replSet error rolling back capped collection rec " << ns << ' ' << e.toString();
    }
}

// The source's version of one document becomes the local one: deleted when
// it has none, else replaced whole (upserted).
void applyRefetched(DBClientConnection* them, const RefetchedDoc& doc, FixUpCounts& counts) {
    const std::string& ns = doc.ref->ns;
    const BSONObj& pattern = doc.ref->idQuery;
    Client::Context ctx(ns);
    if (doc.good.isEmpty()) {
        ++counts.deletes;
        Collection* const collection = ctx.db()->getCollection(ns);
        if (!collection)
            return;
        if (collection->isCapped()) {
            truncateCappedAt(collection, ns, pattern);
        } else {
            try {
                deleteObjects(ns, pattern, true, false, true);
            } catch (const DBException&) {
                log() << rollbackLog() << "replSet error rollback delete failed ns:" << ns;
            }
        }
        Collection* const after = ctx.db()->getCollection(ns);
        if (after && after->numRecords() == 0) {
            try {
                BSONObjBuilder byName;
                byName.append("name", ns);
                const BSONObj entry = them->findOne(ctx.db()->name() + ".system.namespaces", byName.obj(), nullptr, 0);
                if (entry.isEmpty()) {
                    try {
                        ctx.db()->dropCollection(ns);
                    } catch (const DBException&) {
                        log() << rollbackLog() << "replset error rolling back collection " << ns;
                    }
                }
            } catch (const DBException&) {
                log() << rollbackLog() << "replSet warning rollback error querying for existence of " << ns
                      << " at the primary, ignoring";
            }
        }
        return;
    }

    ++counts.updates;
    const NamespaceString nss(ns);
    UpdateLifecycleImpl lifecycle(true, nss);
    UpdateRequest request(nss);
    request.query = pattern;
    request.updates = doc.good;
    request.god = true;
    request.upsert = true;
    request.lifecycle = &lifecycle;
    OpDebug debug;
    update(request, &debug);
}

bool isCappedDelete(const RefetchedDoc& doc) {
    if (!doc.good.isEmpty())
        return false;
    Client::Context ctx(doc.ref->ns);
    Collection* const collection = ctx.db()->getCollection(doc.ref->ns);
    return collection && collection->isCapped();
}

// The local oplog, under ctx; user error 13423 when it is missing.
Collection* rollbackOplog(Client::Context& ctx) {
    Collection* const oplog = ctx.db()->getCollection(kRsOplogNs);
    uassert(13423, "replSet error in rollback can't find local.oplog.rs", oplog);
    return oplog;
}

// What the refetch took from the source: every document's current version
// and the source's newest entry, empty when it had none.
struct Refetched {
    std::vector<RefetchedDoc> docs;
    BSONObj newMinValid;
};

// Every document's current version, before anything changes here.
Refetched refetchCurrentVersions(ReplSetImpl& rs, const RollbackPlan& plan, OplogReader& r) {
    DBClientConnection* const them = r.conn();
    Refetched refetched;
    refetched.docs.reserve(plan.refetchDocs.size());
    unsigned long long count = 0;
    unsigned long long totalSize = 0;
    const RollbackDocRef* current = nullptr;
    try {
        for (const RollbackDocRef& d : plan.refetchDocs) {
            current = &d;
            verify(!d._id().eoo());
            ++count;
            BSONObj good = them->findOne(d.ns, d.idQuery, nullptr, QueryOption_SlaveOk).getOwned();
            totalSize += static_cast<unsigned long long>(good.objsize());
            uassert(13410, "replSet too much data to roll back", totalSize < kMaxRollbackRefetchBytes);
            refetched.docs.push_back(RefetchedDoc{&d, std::move(good)});
        }
        refetched.newMinValid = sourceNewestEntry(r);
        if (refetched.newMinValid.isEmpty())
            rs.sethbmsg("rollback error newMinValid empty?");
    } catch (const DBException& e) {
        rs.sethbmsg(std::string("rollback re-get objects: ") + e.what());
        log() << rollbackLog() << "rollback couldn't re-get ns:" << (current ? current->ns : std::string())
              << " _id:" << (current ? current->_id().toString(false) : std::string()) << ' ' << count << '/'
              << plan.refetchDocs.size();
        throw;
    }
    return refetched;
}

// Flushes the data files, then whether the source rolled back since the
// walk read its rollback id: the refetched versions would belong to another
// history.
bool sourceRolledBackMeanwhile(ReplSetImpl& rs, DBClientConnection* them, const RollbackPlan& plan) {
    TelvoFile::flushAll(true);
    rs.sethbmsg("rollback 3.5");
    if (getRemoteRollbackId(them) == plan.sourceRbid)
        return false;
    rs.sethbmsg("rollback rbid on source changed during rollback, cancelling this attempt");
    return true;
}

// From here on the local data change: minValid first.
void startChangingLocalData(ReplSetImpl& rs, const RollbackPlan& plan, const Refetched& refetched) {
    rs.sethbmsg("rollback 4 n:" + std::to_string(refetched.docs.size()));
    verify(!plan.commonPointOurDiskloc.isNull());
    verify(Lock::isW());
    setRollbackMinValid(refetched.newMinValid);
}

// Collections copied whole from the source, then minValid read again: the
// copies hold data newer than the refetch. A source that cannot give it, or
// that rolled back meanwhile, leaves this member unable to recover (rsfatal).
void resyncWholeCollections(ReplSetImpl& rs, const RollbackPlan& plan, OplogReader& r) {
    DBClientConnection* const them = r.conn();
    for (const std::string& ns : plan.resyncCollections) {
        rs.sethbmsg("rollback 4.1 coll resync " + ns);
        {
            Client::Context ctx(ns);
            ctx.db()->dropCollection(ns);
        }
        std::string errmsg;
        bool copied = false;
        {
            Lock::TempRelease release;
            copied = cloneCollectionFromHost(them->getServerAddress(), ns, errmsg);
        }
        uassert(15909, "replSet rollback error resyncing collection " + ns + " " + errmsg, copied);
    }

    rs.sethbmsg("rollback 4.2");
    std::string err;
    try {
        const BSONObj newest = sourceNewestEntry(r);
        if (newest.isEmpty())
            err = "can't get minvalid from primary";
        else
            setRollbackMinValid(newest);
    } catch (const DBException&) {
        err = "can't get/set minvalid";
    }
    if (getRemoteRollbackId(them) != plan.sourceRbid)
        err += "rbid at primary changed during resync/rollback";
    if (!err.empty()) {
        log() << rollbackLog() << "replSet error rolling back : " << err << ". A full resync will be necessary.";
        rs.sethbmsg("rollback error");
        throw rsfatal();
    }
    rs.sethbmsg("rollback 4.3");
}

// Collections created after the common point; a failed drop is logged.
void dropCollectionsCreatedSinceCommonPoint(ReplSetImpl& rs, const RollbackPlan& plan) {
    rs.sethbmsg("rollback 4.6");
    for (const std::string& ns : plan.dropCollections) {
        try {
            Client::Context ctx(ns);
            log() << rollbackLog() << "replSet rollback drop: " << ns;
            ctx.db()->dropCollection(ns);
        } catch (const DBException&) {
            log() << rollbackLog() << "replset rollback error dropping collection " << ns;
        }
    }
}

// One rollback file per namespace, by namespace.
using RollbackSavers = std::map<std::string, std::unique_ptr<Helpers::RemoveSaver>>;

void logDocumentFailure(const RollbackDocRef& d, const DBException& e, FixUpCounts& counts) {
    log() << rollbackLog() << "replSet exception in rollback ns:" << d.ns << ' ' << d.idQuery.toString() << ' '
          << e.toString() << " ndeletes:" << counts.deletes;
    counts.warn = true;
}

// Saves the local version of every refetched document outside the resynced
// collections and returns those documents, the ones to change. A version
// that cannot be saved stops the fix-up (kRollbackSaveFailedCode); any
// other failure is logged and leaves its document out.
std::vector<RefetchedDoc*> saveLocalVersions(ReplSetImpl& rs, const RollbackPlan& plan,
                                             std::vector<RefetchedDoc>& refetched, RollbackSavers& savers,
                                             FixUpCounts& counts) {
    std::vector<RefetchedDoc*> toApply;
    for (RefetchedDoc& doc : refetched) {
        const RollbackDocRef& d = *doc.ref;
        verify(!d.ns.empty());
        if (plan.resyncCollections.count(d.ns))
            continue;
        try {
            getDur().commitIfNeeded();
            std::unique_ptr<Helpers::RemoveSaver>& saver = savers[d.ns];
            if (!saver)
                saver = std::make_unique<Helpers::RemoveSaver>("rollback", "", rollbackFileNamespace(d.ns));
            Client::Context ctx(d.ns);
            BSONObj local;
            if (Helpers::findOne(d.ns, d.idQuery, local, false)) {
                const Status saved = saver->saveDocument(local);
                if (!saved.isOK()) {
                    rs.sethbmsg("rollback error saving documents");
                    uassertFailed(kRollbackSaveFailedCode,
                                  "replSet rollback could not save the local version of ns:" + d.ns + " " +
                                      d.idQuery.toString() + ": " + saved.reason());
                }
            } else {
                error() << "rollback cannot find object by id";
            }
            toApply.push_back(&doc);
        } catch (const DBException& e) {
            if (e.getCode() == kRollbackSaveFailedCode)
                throw;
            logDocumentFailure(d, e, counts);
        }
    }
    return toApply;
}

// Makes every rollback file durable; one that cannot be stops the fix-up.
void flushSavedVersions(ReplSetImpl& rs, const RollbackSavers& savers) {
    for (const auto& [ns, saver] : savers) {
        const Status flushed = saver->flush();
        if (!flushed.isOK()) {
            rs.sethbmsg("rollback error saving documents");
            uassertFailed(kRollbackSaveFailedCode, "replSet rollback could not flush the saved versions of ns:" + ns +
                                                       ": " + flushed.reason());
        }
    }
}

// A capped collection's deletes truncate it, which also removes every newer
// record; they go first, so that no truncation removes a version the
// replacements restored. A failure is logged and the next document goes on.
void applyRefetchedVersions(DBClientConnection* them, const std::vector<RefetchedDoc*>& toApply,
                            FixUpCounts& counts) {
    std::vector<RefetchedDoc*> cappedDeletes;
    std::vector<RefetchedDoc*> others;
    for (RefetchedDoc* doc : toApply)
        (isCappedDelete(*doc) ? cappedDeletes : others).push_back(doc);
    for (const std::vector<RefetchedDoc*>* group : {&cappedDeletes, &others}) {
        for (RefetchedDoc* doc : *group) {
            try {
                getDur().commitIfNeeded();
                applyRefetched(them, *doc, counts);
            } catch (const DBException& e) {
                logDocumentFailure(*doc->ref, e, counts);
            }
        }
    }
}

// The documents. Every local version is saved, and the rollback files made
// durable, before the first document changes: a version that cannot be
// saved stops the fix-up, since changing it would lose it.
FixUpCounts fixUpDocuments(ReplSetImpl& rs, const RollbackPlan& plan, DBClientConnection* them,
                           std::vector<RefetchedDoc>& refetched) {
    rs.sethbmsg("rollback 4.7");
    {
        Client::Context ctx(kRsOplogNs);
        rollbackOplog(ctx);
    }
    FixUpCounts counts;
    RollbackSavers savers;
    const std::vector<RefetchedDoc*> toApply = saveLocalVersions(rs, plan, refetched, savers, counts);
    flushSavedVersions(rs, savers);
    applyRefetchedVersions(them, toApply, counts);
    return counts;
}

void flushDocumentFixUps(ReplSetImpl& rs, const FixUpCounts& counts) {
    rs.sethbmsg("rollback 5 d:" + std::to_string(counts.deletes) + " u:" + std::to_string(counts.updates));
    TelvoFile::flushAll(true);
    rs.sethbmsg("rollback 6");
}

// The common entry stays; every newer one goes.
void truncateOplogAfterCommonPoint(const RollbackPlan& plan) {
    LOG(2) << rollbackLog() << "replSet rollback truncate oplog after " << plan.commonPointTime.toStringPretty();
    Client::Context ctx(kRsOplogNs);
    Collection* const oplog = rollbackOplog(ctx);
    oplog->details()->truncateCappedAfter(*oplog, plan.commonPointOurDiskloc, false);
}

// The users and roles may have changed with the documents; a failure only
// warns.
void reloadAuthorization(FixUpCounts& counts) {
    AuthorizationManager* const authz = getGlobalAuthorizationManagerIfInstalled();
    if (!authz)
        return;
    const Status status = authz->initialize();
    if (!status.isOK()) {
        warning() << "Failed to reinitialize auth data after rollback: " << status.toString();
        counts.warn = true;
    }
}

void finishFixUp(ReplSetImpl& rs, const FixUpCounts& counts) {
    rs.sethbmsg("rollback 7");
    TelvoFile::flushAll(true);
    rs.sethbmsg(counts.warn ? "issues during syncRollback, see log" : "rollback done");
}

}  // namespace

bool ReplSetImpl::rollbackFixUp(RollbackPlan& plan, OplogReader& r) {
    DBClientConnection* const them = r.conn();
    verify(them);

    Refetched refetched = refetchCurrentVersions(*this, plan, r);
    if (refetched.newMinValid.isEmpty())
        return false;
    if (sourceRolledBackMeanwhile(*this, them, plan))
        return false;
    startChangingLocalData(*this, plan, refetched);
    if (!plan.resyncCollections.empty())
        resyncWholeCollections(*this, plan, r);
    dropCollectionsCreatedSinceCommonPoint(*this, plan);
    FixUpCounts counts = fixUpDocuments(*this, plan, them, refetched.docs);
    flushDocumentFixUps(*this, counts);
    truncateOplogAfterCommonPoint(plan);
    reloadAuthorization(counts);
    loadLastOpTimeWritten(false);
    finishFixUp(*this, counts);
    return true;
}

int ReplSetImpl::_syncRollback(OplogReader& r) {
    verify(!lockedByMe());
    verify(!Lock::isLocked());
    sethbmsg("rollback 0");
    GlobalWriteTry lock(kRollbackLockMillis);
    if (!lock.got()) {
        sethbmsg("rollback couldn't get write lock in a reasonable time");
        return kFailedAttemptSleepSecs;
    }
    _rollbackIncomplete.store(true);
    // Taken by the state manager in turn; the rollback holds the global
    // write lock throughout, so no reader sees data before it does.
    driver().post([](ReplCoordinator& c) { return c.enterRollback(); });

    RollbackPlan plan;
    sethbmsg("rollback 1");
    r.resetCursor();
    sethbmsg("rollback 2 FindCommonPoint");
    try {
        rollbackFindCommonPoint(r.conn(), plan);
    } catch (const rsfatal& e) {
        sethbmsg(e.what());
        fatal();
        return kFailedAttemptSleepSecs;
    } catch (const DBException& e) {
        sethbmsg("rollback 2 exception " + e.toString() + "; sleeping 1 min");
        {
            Lock::TempRelease release;
            rollbackSleep().get()(kWalkErrorSleepSecs);
        }
        throw;
    }

    sethbmsg("replSet rollback 3 fixup");
    incRollbackId();
    bool completed = false;
    try {
        completed = rollbackFixUp(plan, r);
    } catch (const rsfatal&) {
        sethbmsg("rollback fixup error");
        fatal();
        return kFailedAttemptSleepSecs;
    } catch (...) {
        incRollbackId();
        throw;
    }
    incRollbackId();
    driver().requestState(MemberState::kRecovering);
    if (!completed)
        return kFailedAttemptSleepSecs;
    _rollbackIncomplete.store(false);
    return 0;
}

void ReplSetImpl::syncRollback(OplogReader& r) {
    const OpTime minvalid = getMinValid();
    const OpTime lastWritten = lastOpTimeWrittenValue();
    if (minvalid > lastWritten) {
        log() << "replSet need to rollback, but in inconsistent state";
        log() << "minvalid: " << minvalid.toString() << " our last optime: " << lastWritten.toString();
        driver().requestState(MemberState::kFatal);
        return;
    }
    const int sleepSecs = _syncRollback(r);
    if (sleepSecs > 0)
        rollbackSleep().get()(sleepSecs);
}

}  // namespace telvo
