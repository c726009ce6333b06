/*
 * Fills a new index from the documents already in its collection. buildIndex settles the route: an
 * empty collection only gets an empty index, a background build inserts straight into the access
 * method, and a foreground build feeds a bulk builder when the access method supplies one. Both
 * scanning routes share addExistingToIndex, which reads the collection and passes each document to
 * addKeysToIndex. Colliding documents are removed during the scan if the insert reports them, or
 * after the bulk commit if that reports them. Failures travel as exceptions, so undoing a
 * half-built index is left to the caller.
 */
#include "telvo/db/catalog/index_build.h"

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "telvo/db/catalog/background_operation.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/internal_queries.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/storage/repair_database.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/progress_meter.h"
#include "telvo/foundation/timer.h"

namespace telvo {

namespace {

// Interruption is checked on every n-th duplicate removed.
constexpr int kDupDropInterruptCheckInterval = 128;
constexpr int kProgressSecondsBetweenReports = 3;

// The removals of all builds count toward the interruption checks.
std::atomic<unsigned long long> dupsRemovedForInterruptCheck{0};

// These codes mean that the operation was stopped, not that the document was refused. The scan
// must tell the two apart before it considers dropping anything.
bool isInterruption(int code) {
    return code == ErrorCode::ExceededTimeLimit || code == 11600 || code == ErrorCode::Interrupted;
}

// Deletes a document whose keys collide, and tells replication of the
// delete.
void dropDuplicate(Collection* collection, const DiskLoc& loc, bool logForReplication) {
    // The owned copy has to be taken before the delete, because logOp needs the document's
    // contents after the record is gone.
    const BSONObj deleted = collection->docFor(loc).getOwned();
    // Capped collections refuse; their specs cannot ask for dropDups.
    collection->deleteDocument(loc, false, true);
    if (logForReplication)
        logOp(WriteOpType::kDelete, collection->ns().c_str(), deleted);
}

// The code tells the two callers apart in a failure report: 17343 for the empty collection, 17342
// for the initialization ahead of a scan.
void initializeAsEmptyOrThrow(IndexAccessMethod* accessMethod, int code) {
    const Status status = accessMethod->initializeAsEmpty();
    if (!status.isOK())
        massertFailed(code, "IndexAccessMethod::initializeAsEmpty failed" + status.toString());
}

// Deletes the documents the bulk commit refused as duplicates, in location
// order.
void dropBulkDuplicates(Collection* collection, const std::set<DiskLoc>& dupsToDrop, bool mayInterrupt) {
    // Returning here keeps the log quiet and skips the replication lookup for a build without
    // duplicates.
    if (dupsToDrop.empty())
        return;
    log() << "\t bulk dropping " << dupsToDrop.size() << " dups";
    // Asked once for the whole batch; the answer then applies to each removal in the loop.
    const bool logForReplication = replicationFace().isMasterForDatabase(nsToDatabaseSubstring(collection->ns()));
    for (const DiskLoc& loc : dupsToDrop) {
        // The counter outlives a single build, so the check falls on the 128th, 256th and so on
        // removal of the process. A build that drops 50 documents may pass no check at all, or one
        // if the counter stood at 100 when it began. The negation is needed because the argument
        // says whether to hold back once the thread has written, the opposite of mayInterrupt.
        if (++dupsRemovedForInterruptCheck % kDupDropInterruptCheckInterval == 0)
            killCurrentOp.checkForInterrupt(!mayInterrupt);
        dropDuplicate(collection, loc, logForReplication);
        getDur().commitIfNeeded();
    }
}

}  // namespace

// Turns a failed insert into an exception carrying the status's code, which addExistingToIndex
// examines to separate duplicates from other failures. target may be the index itself or its bulk
// builder.
void addKeysToIndex(Collection* collection,
                    const IndexDescriptor* descriptor,
                    IndexAccessMethod* target,
                    const BSONObj& obj,
                    const DiskLoc& loc) {
    InsertDeleteOptions options;
    options.logIfError = false;
    // Duplicates pass for a non-unique index, and also for a unique one whose uniqueness the
    // catalog currently ignores.
    options.dupsAllowed =
        !descriptor->unique() || collection->getIndexCatalog()->ignoresUniqueness(descriptor);
    long long inserted = 0;
    uassertStatusOK(target->insert(obj, loc, options, &inserted));
}

// Scans the whole collection, inserting as it goes. The result counts the documents whose keys
// were added: of 10 documents with 2 dropped here, it returns 8. Documents dropped later by the
// bulk commit are still included, since their insert into the builder succeeded.
unsigned long long addExistingToIndex(Collection* collection,
                                      const IndexDescriptor* descriptor,
                                      IndexAccessMethod* target,
                                      bool background) {
    const bool dupsAllowed = !descriptor->unique();
    const bool dropDups = descriptor->dropDups();
    const std::string ns = collection->ns();

    CurOp* op = cc().curop();
    verify(op);
    // The record count is read once, before the scan, so it is only an estimate of the total when
    // a background build lets other writers in.
    ProgressMeter& progress =
        op->setMessage(background ? "Index Build(background)" : "Index Build",
                       "Index Build Progress",
                       static_cast<unsigned long long>(collection->numRecords()),
                       kProgressSecondsBetweenReports);
    ProgressMeterFinisher finishProgress(progress);

    std::unique_ptr<Runner> runner = internalQueries().collectionScan(ns, 1);
    // A copy of the name, so that the lookup after a yield need not read through descriptor, which
    // may no longer be valid by then.
    const std::string indexName = descriptor->indexName();
    RunnerYieldPolicy yieldPolicy;

    unsigned long long n = 0;
    unsigned long long numDropped = 0;
    BSONObj obj;
    DiskLoc loc;
    while (runner->getNext(&obj, &loc) == Runner::RUNNER_ADVANCED) {
        try {
            if (!dupsAllowed && dropDups) {
                // With dropDups a duplicate is an expected outcome, so for the length of this
                // scope the insert's error is kept out of the client's last error.
                LastError::Disabled quiet(lastError.get());
                addKeysToIndex(collection, descriptor, target, obj, loc);
            } else {
                addKeysToIndex(collection, descriptor, target, obj, loc);
            }
        } catch (const AssertionException& e) {
            if (isInterruption(e.getCode())) {
                killCurrentOp.checkForInterrupt(true);
                // An interrupted insert says nothing about the document's
                // keys: dropping it as a duplicate would lose it.
                throw;
            }

            // Only a duplicate key is dropped: a document refused for any
            // other reason (a key too large, say) fails the build.
            if (!dropDups || e.getCode() != ErrorCode::DuplicateKey) {
                log() << "background addExistingToIndex exception " << e.what();
                throw;
            }

            // Read before the delete, because afterwards a failed restore could not be told apart
            // from a scan that had simply reached its end. At the end the loop stops normally;
            // anywhere else the lost cursor fails the build with 12585, as the remaining documents
            // would go unindexed.
            const bool runnerEOF = runner->isEOF();
            // The scan's position must be saved before the record under it is deleted, and
            // restored before the next getNext.
            runner->saveState();
            dropDuplicate(collection, loc, true);
            if (!runner->restoreState()) {
                uassert(12585, "cursor gone during bg index; dropDups", runnerEOF);
                break;
            }
            ++numDropped;
            continue;
        }

        ++n;
        progress.hit();
        getDur().commitIfNeeded();

        // A foreground build never reaches the yield policy and keeps its lock throughout.
        if (background && yieldPolicy.shouldYield()) {
            if (!yieldPolicy.yieldRunner(runner.get()))
                uassertFailed(12584, "cursor gone during bg index");
            // While the lock was given up the index could have been dropped, or dropped and made
            // again under the same name. Comparing the pointers catches the second case as well;
            // descriptor itself is not dereferenced. The lookup passes true because this index is
            // not ready yet.
            const IndexDescriptor* idx = collection->getIndexCatalog()->findIndexByName(indexName, true);
            verify(idx && idx == descriptor);
        }
    }

    if (dropDups && numDropped > 0)
        log() << "\t index build dropped: " << numDropped << " dups";
    return n;
}

// Runs the build from empty index to finished index. It changes only the index and, with dropDups,
// the documents; marking the index ready is not done here.
void buildIndex(Collection* collection, IndexCatalogEntry* entry, bool mayInterrupt) {
    const std::string ns = collection->ns();
    const IndexDescriptor* descriptor = entry->descriptor();
    IndexAccessMethod* accessMethod = entry->accessMethod();
    log() << "build index on: " << ns << " properties: " << descriptor->toString();

    const Timer timer;
    verify(Lock::isWriteLocked( ns ));
    collection->infoCache()->reset();

    // Decided before the background option is read, so a background spec on an empty collection
    // registers no background operation and never yields.
    if (collection->numRecords() == 0) {
        initializeAsEmptyOrThrow(accessMethod, 17343);
        log() << "\t added index to empty collection";
        return;
    }

    // A repair rebuilds every index in the foreground.
    const bool background = descriptor->infoObj().getField("background").trueValue() && !inDBRepair;
    // Held in an optional so that it exists only for background builds, yet lasts until the
    // function is left, by return or by exception. Declared inside the if below, it would end
    // before the scan started.
    std::optional<BackgroundOperation> backgroundOperation;
    if (background) {
        backgroundOperation.emplace(ns);
        // A background build has to give up its lock at intervals, which a lock taken recursively
        // does not allow.
        uassert(13130, "can't start bg index b/c in recursive lock (db.eval?)", !Lock::isNested());
        log() << "\t building index in background";
    }

    initializeAsEmptyOrThrow(accessMethod, 17342);

    // May stay null in the foreground too, if the access method offers no bulk builder. The keys
    // then go one by one into accessMethod, still without yielding.
    std::unique_ptr<IndexAccessMethod> bulk;
    if (!background) {
        bulk.reset(accessMethod->initiateBulk());
        if (bulk)
            log() << "\t building index using bulk method";
    }

    const unsigned long long n =
        addExistingToIndex(collection, descriptor, bulk ? bulk.get() : accessMethod, background);

    if (bulk) {
        LOG(1) << "\t bulk commit starting";
        std::set<DiskLoc> dupsToDrop;
        // The keys gathered in the builder reach the index here. Duplicates come back as locations
        // in dupsToDrop instead of being deleted during the commit, so they must be removed
        // afterwards.
        uassertStatusOK(accessMethod->commitBulk(bulk.get(), mayInterrupt, &dupsToDrop));
        dropBulkDuplicates(collection, dupsToDrop, mayInterrupt);
    }

    const IndexCatalogEntry* btreeState = entry;
    // Whichever route was taken, a finished index must have a head; a null one means that nothing
    // was written for it.
    verify(!btreeState->head().isNull());

    log() << "build index done.  scanned " << n << " total records. " << timer.millis() / 1000.0 << " secs";
    collection->infoCache()->reset();
}

}  // namespace telvo
