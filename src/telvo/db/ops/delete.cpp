#include "telvo/db/ops/delete.h"

#include <memory>
#include <string>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The collection of ns in the current context, after the checks every
// removal passes; null when it does not exist.
Collection* collectionToDeleteFrom(StringData ns, bool god) {
    if (!god) {
        if (ns.find(".system.") != StringData::npos)
            uassert(12050, "cannot delete from system namespace", isLegalClientSystemNamespace(ns, true));
        if (ns.find('$') != StringData::npos) {
            log() << "cannot delete from collection with reserved $ in name: " << ns;
            uassertFailed(10100, "cannot delete from collection with reserved $ in name");
        }
    }

    Client::Context* context = cc().getContext();
    verify(context && context->db());
    Collection* collection = context->db()->getCollection(ns);
    if (collection)
        uassert(10101, "can't remove from a capped collection: " + ns.toString(), !collection->isCapped());
    return collection;
}

void deleteRecord(Collection* collection, const std::string& ns, const DiskLoc& loc, bool logTheOp) {
    if (!logTheOp) {
        collection->deleteDocument(loc, false, false, nullptr);
        return;
    }
    // The document as it was: what a refused entry puts back, and, for a
    // document without _id, the entry itself, so that a replica applying it
    // finds the document by all its fields.
    checkWriteListenersAccept(WriteOpType::kDelete, ns.c_str());
    const BSONObj removedDoc = collection->docFor(loc).getOwned();
    BSONObj deletedId;
    collection->deleteDocument(loc, false, false, &deletedId);
    const WriteUndoBy reinsert([&] { uassertStatusOK(collection->insertDocument(removedDoc, false).getStatus()); });
    // The just-one flag: each entry deletes one document.
    telvo::logOp(WriteOpType::kDelete, ns.c_str(), deletedId.isEmpty() ? removedDoc : deletedId, nullptr, true, false,
                 nullptr, &reinsert);
}

}  // namespace

long long deleteObjects(StringData ns, BSONObj pattern, bool justOne, bool logOp, bool god) {
    Collection* collection = collectionToDeleteFrom(ns, god);
    if (!collection)
        return 0;

    std::unique_ptr<CanonicalQuery> query;
    uassert(17218, "Can't canonicalize query " + pattern.toString(),
            CanonicalQuery::canonicalize(ns.toString(), pattern, &query).isOK());
    const bool canYield = !god && !hasNodeOfType(query->root(), MatchExpression::ATOMIC);

    Runner* rawRunner = nullptr;
    uassert(17219, "Can't get runner for query " + pattern.toString(),
            getRunner(query.release(), &rawRunner, 0).isOK());
    const std::unique_ptr<Runner> runner(rawRunner);

    // Without yielding nobody else runs during the delete, so nothing needs
    // to reach the runner.
    std::unique_ptr<ScopedRunnerRegistration> registration;
    if (canYield) {
        registration = std::make_unique<ScopedRunnerRegistration>(runner.get());
        runner->setYieldPolicy(Runner::YIELD_AUTO);
    }

    const std::string nsText = ns.toString();
    long long removed = 0;
    DiskLoc loc;
    while (runner->getNext(nullptr, &loc) == Runner::RUNNER_ADVANCED) {
        runner->saveState();
        deleteRecord(collection, nsText, loc, logOp);
        runner->restoreState();
        ++removed;
        if (justOne)
            break;
        if (!god)
            getDur().commitIfNeeded();
    }
    return removed;
}

long long deleteObjectAt(StringData ns, const DiskLoc& record, bool logOp, bool god) {
    Collection* collection = collectionToDeleteFrom(ns, god);
    if (!collection)
        return 0;
    deleteRecord(collection, ns.toString(), record, logOp);
    return 1;
}

}  // namespace telvo
