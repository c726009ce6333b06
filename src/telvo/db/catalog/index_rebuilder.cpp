/*
 * Runs the start-up repair of index catalogs on a thread of its own. The job first gathers the
 * namespaces of all databases under read contexts, then visits them one by one under write
 * contexts, dropping oplog indexes and rebuilding interrupted builds. Its end is published through
 * a flag guarded by a mutex and a condition variable, on which other threads can wait; nothing
 * sets the flag back.
 */
#include "telvo/db/catalog/index_rebuilder.h"

#include <condition_variable>
#include <vector>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/storage/database_names.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

IndexRebuilder indexRebuilder;

namespace {

struct IndexRebuildGate {
    std::mutex mutex;
    std::condition_variable condition;
    bool indexRebuildComplete = false;
};

// Made at first use and never deleted, so the mutex and the condition stay valid for threads that
// still use them while static objects are destroyed.
IndexRebuildGate& gate() {
    static IndexRebuildGate* const theGate = new IndexRebuildGate();
    return *theGate;
}

void openGate() {
    IndexRebuildGate& g = gate();
    std::lock_guard<std::mutex> lk(g.mutex);
    g.indexRebuildComplete = true;
    g.condition.notify_all();
    LOG(1) << "checking complete";
}

bool isOplogNamespace(const std::string& ns) {
    return ns == "local.oplog.rs" || ns == "local.oplog.$main";
}

// Turns a thrown database error into a Status, so that one failed build does not end the loop over
// the remaining specs.
Status createIndexCatching(IndexCatalog* catalog, const BSONObj& spec) {
    try {
        return catalog->createIndex(spec, false, false);
    } catch (const DBException& e) {
        return e.toStatus();
    }
}

// The client record of the rebuilder's thread, shut down and the gate opened
// on every way out of run.
class RebuilderExit {
public:
    RebuilderExit() = default;
    ~RebuilderExit() {
        // The client record goes first, so whoever the gate lets through finds this thread's
        // record already shut down.
        cc().shutdown();
        openGate();
    }
    RebuilderExit(const RebuilderExit&) = delete;
    RebuilderExit& operator=(const RebuilderExit&) = delete;
};

}  // namespace

bool indexRebuildComplete() {
    IndexRebuildGate& g = gate();
    std::lock_guard<std::mutex> lk(g.mutex);
    return g.indexRebuildComplete;
}

void waitForIndexRebuild() {
    IndexRebuildGate& g = gate();
    std::unique_lock<std::mutex> lk(g.mutex);
    // The predicate covers a gate that was opened before the call, and wakeups without a
    // notification.
    g.condition.wait(lk, [&] { return g.indexRebuildComplete; });
}

IndexRebuilder::IndexRebuilder() : BackgroundJob(false) {}

std::string IndexRebuilder::name() const {
    return "IndexRebuilder";
}

void IndexRebuilder::run() {
    Client::initThread(name().c_str());
    // Declared after initThread, because its destructor uses the client record, and outside the
    // try block, so that it also runs after a caught exception.
    const RebuilderExit exit;
    try {
        std::vector<std::string> dbNames;
        collectDatabaseNames(dbNames);
        std::list<std::string> collNames;
        for (const std::string& dbName : dbNames) {
            Client::ReadContext ctx(dbName);
            ctx.ctx().db()->namespaceIndex().getNamespaces(collNames, true);
        }
        checkNS(collNames);
    } catch (const DBException&) {
        warning() << "index rebuilding did not complete";
    } catch (const std::exception& e) {
        warning() << "index rebuilding did not complete: " << e.what();
    }
}

void IndexRebuilder::checkNS(const std::list<std::string>& nsToCheck) {
    bool first = true;
    for (const std::string& ns : nsToCheck) {
        LOG(3) << "IndexRebuilder::checkNS: " << ns;
        Client::WriteContext ctx(ns);
        Collection* collection = ctx.ctx().db()->getCollection(ns);
        // The names were gathered under read contexts that have since ended, so a collection may
        // be gone by now.
        if (!collection)
            continue;
        IndexCatalog* catalog = collection->getIndexCatalog();

        // The total includes unfinished builds. They are dropped with the ready indexes, and the
        // continue keeps them from being rebuilt.
        if (isOplogNamespace(ns) && catalog->numIndexesTotal() > 0) {
            warning() << ns << " had ilegal indexes, removing";
            catalog->dropAllIndexes(true);
            continue;
        }

        // Taking the specs also removes them from the catalog. With retry off nothing puts them
        // back, which is how the interrupted builds disappear in that case.
        const std::vector<BSONObj> specs = catalog->takeUnfinishedIndexes();
        if (specs.empty())
            continue;
        log() << "found " << specs.size() << " interrupted index build(s) on " << ns;
        if (first) {
            log() << "note: restart the server with --noIndexBuildRetry to skip index rebuilds";
            first = false;
        }
        if (!serverGlobalParams.indexBuildRetry) {
            log() << "  not rebuilding interrupted indexes";
            continue;
        }

        // A build refuses to start while unfinished specs are held, so the
        // failed ones are recorded again only after every spec was tried.
        std::vector<BSONObj> failed;
        for (const BSONObj& spec : specs) {
            log() << "going to rebuild: " << spec;
            const Status status = createIndexCatching(catalog, spec);
            if (!status.isOK()) {
                error() << "building index failed: " << status.toString() << " index: " << spec;
                // With this code the catalog already has such an index, so there is no build left
                // to record for the next start.
                if (status.code() != ErrorCode::IndexAlreadyExists)
                    failed.push_back(spec);
            }
        }
        for (const BSONObj& spec : failed) {
            const Status kept = catalog->recordUnfinishedIndex(spec);
            if (kept.isOK()) {
                error() << "index " << spec.getField("name").stringValueOrEmpty() << " on " << ns
                        << " stays recorded as an unfinished build: the next start rebuilds it, "
                           "--noIndexBuildRetry removes it";
            } else {
                severe() << "could not keep the unfinished build of index " << spec << ": " << kept.toString();
            }
        }
    }
}

}  // namespace telvo
