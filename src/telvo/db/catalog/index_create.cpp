// Index creation: validating and normalising a spec, setting the build up on
// disk, filling the index and making it ready, or removing every trace of a
// build that failed.
#include "telvo/db/catalog/index_catalog.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_build.h"
#include "telvo/db/catalog/index_build_block.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/index_names.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The code a shutdown interruption carries; it is no listed error code.
constexpr int kInterruptedAtShutdown = 11600;

// A failed verify carries code 0, which as an ErrorCode would read as
// success; it counts as an unlisted code.
Status statusFromBuildFailure(const DBException& e) {
    const ErrorCode::Error code = e.getCode() == 0 ? ErrorCode::UnknownError : ErrorCode::fromInt(e.getCode());
    if (code == ErrorCode::UnknownError)
        return Status(ErrorCode::InternalError, e.what(), e.getCode());
    return Status(code, e.what());
}

}  // namespace

Status IndexCatalog::createIndex(BSONObj spec, bool mayInterrupt, bool leaveDirtyOnShutdown) {
    Lock::assertWriteLocked(_collection->ns());
    checkMagic();
    const Status leftover = checkNoLeftoverIndexes();
    if (!leftover.isOK())
        return leftover;

    Status status = validateIndexSpec(spec);
    if (!status.isOK())
        return status;

    spec = normalizeIndexSpec(spec);
    status = validateIndexSpec(spec);
    if (!status.isOK())
        return status;

    const std::string pluginName = IndexTypeNames::pluginNameFor(spec.getObjectField("key"));
    if (!pluginName.empty()) {
        status = upgradeMinorVersionIfNeeded(pluginName);
        if (!status.isOK())
            return status;
    }

    IndexBuildBlock indexBuildBlock(_collection, spec);
    status = indexBuildBlock.init();
    if (!status.isOK())
        return status;

    IndexCatalogEntry* entry = indexBuildBlock.getEntry();
    invariant(entry);
    IndexDescriptor* descriptor = entry->descriptor();
    invariant(descriptor);
    invariant(entry == _entries.find(descriptor));
    invariant(_details->_catalogFindIndexByName(indexBuildBlock.getIndexName(), true) >= 0);

    try {
        if (mayInterrupt) {
            CurOp& curop = *cc().curop();
            curop.setQuery(curop.getNS(), spec);
        }
        buildIndex(_collection, entry, mayInterrupt);
        indexBuildBlock.commit();
        invariant(_details->_catalogFindIndexByName(indexBuildBlock.getIndexName()) < numIndexesReady());
        return Status::OK();
    } catch (const DBException& e) {
        log() << "index build failed."
              << " spec: " << spec.toString() << " error: " << e.toString();
        if (leaveDirtyOnShutdown && e.getCode() == kInterruptedAtShutdown)
            indexBuildBlock.abandon();
        else
            indexBuildBlock.fail();
        return statusFromBuildFailure(e);
    }
}

void IndexCatalog::_adjustIndexCounts(int buildsInProgressDelta, int readyDelta) {
    if (buildsInProgressDelta != 0)
        *getDur().writing(&_details->_indexBuildsInProgress) += buildsInProgressDelta;
    if (readyDelta != 0)
        *getDur().writing(&_details->_nIndexes) += readyDelta;
}

}  // namespace telvo
