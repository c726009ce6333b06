/*
 * Keeps the on-disk records of one index build in step with the catalog in memory. init writes the
 * records in a fixed order, undoing its own first steps if one of them fails; once _inProgress is
 * set, that duty passes to fail, which the destructor also runs. commit and fail both clear
 * _inProgress before doing their work, so neither can be followed by a second clean-up. Outside
 * this class, the index is filled between init and commit.
 */
#include "telvo/db/catalog/index_build_block.h"

#include "telvo/db/catalog/catalog_audit.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/catalog/index_legacy.h"
#include "telvo/db/structure/catalog/index_details.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Lets the check run inside the initializer list. _collection is the first member declared and so
// the first initialized, which puts the check ahead of the uses of collection in the initializers
// after it. Moving the member down would lose that.
Collection* checkedCollection(Collection* collection) {
    invariant(collection);
    return collection;
}

}  // namespace

IndexBuildBlock::IndexBuildBlock(Collection* collection, const BSONObj& spec)
    : _collection(checkedCollection(collection)),
      _catalog(collection->getIndexCatalog()),
      _ns(collection->ns()),
      _spec(spec.getOwned()) {}

IndexBuildBlock::~IndexBuildBlock() {
    if (!_inProgress)
        return;
    // An exception must not leave a destructor, so a DBException ends in a fatal assertion here.
    try {
        fail();
    } catch (const DBException& e) {
        log() << "exception in ~IndexBuildBlock trying to cleanup: " << e.toString()
              << " going to fassert to preserve state";
        fassertFailed(17345);
    }
}

Status IndexBuildBlock::init() {
    invariant(!_inProgress);

    // Owned here until the catalog takes it at the end of init; every earlier return frees it.
    std::unique_ptr<IndexDescriptor> descriptor(new IndexDescriptor(_collection, _spec));
    _indexName = descriptor->indexName();
    _indexNamespace = descriptor->indexNamespace();
    catalogAudit().createIndex(_spec, _indexName, _ns);

    Database* database = _collection->getDatabase();
    Collection* systemIndexes = database->getOrCreateCollection(database->indexesName());
    invariant(systemIndexes);
    // The spec goes in first because the index slot records the location of this document.
    const StatusWith<DiskLoc> specLoc = systemIndexes->insertDocument(_spec, false);
    if (!specLoc.isOK())
        return specLoc.getStatus();

    NamespaceDetails* details = _collection->details();
    // If the slot cannot be written, only the spec document exists so far, and deleting it
    // restores the earlier state. _inProgress is still false, so the destructor adds nothing.
    try {
        IndexDetails& slot = details->nextIndexSlot(_ns, database->namespaceIndex());
        *getDur().writing(&slot.info) = specLoc.getValue();
        *getDur().writing(&slot.head) = DiskLoc();
    } catch (const DBException& e) {
        log() << "got exception trying to assign loc to IndexDetails " << e.toString();
        _catalog->deleteSystemIndexesEntry(_indexName);
        return Status(ErrorCode::InternalError, e.toString());
    }

    // Remembered so that the failure path can prove the count did not change before it removes the
    // spec.
    const int buildsBefore = details->indexBuildsInProgress();
    try {
        _catalog->_adjustIndexCounts(1, 0);
    } catch (const DBException& e) {
        log() << "got exception trying to incrementStats _indexBuildsInProgress: " << e.toString();
        fassert(17344, buildsBefore == details->indexBuildsInProgress());
        _catalog->deleteSystemIndexesEntry(_indexName);
        return Status(ErrorCode::InternalError, e.toString());
    }

    // From here on a build that does not commit is cleaned up.
    _inProgress = true;

    NamespaceIndex& namespaceIndex = database->namespaceIndex();
    // A leftover namespace of this name would mix old index data with the new build, so it is
    // fatal.
    invariant(namespaceIndex.details(_indexNamespace) == nullptr);
    namespaceIndex.add_ns(_indexNamespace, DiskLoc(), false);
    database->_addNamespaceToCatalog(_indexNamespace, nullptr);

    // Ownership of the descriptor passes to the catalog. If an exception comes before this line,
    // _entry is still null and fail has to clean up without an entry.
    _entry = _catalog->addEntryForDescriptor(descriptor.release());
    return Status::OK();
}

void IndexBuildBlock::commit() {
    fassert(17206, _inProgress);
    // Cleared first: from here the destructor no longer removes the index, and a failed check
    // below is fatal instead of undone.
    _inProgress = false;

    fassert(17207, _collection->ok());
    NamespaceDetails* details = _collection->details();

    const int idxNo = details->_catalogFindIndexByName(_indexName, true);
    fassert(17202, idxNo >= 0);

    // The ready indexes occupy the first slots: a build that finishes while
    // an earlier-started one still runs takes the first unfinished slot.
    const int firstUnfinished = details->nIndexes();
    // Example: slots 0 and 1 are ready, builds A and B hold 2 and 3, and B finishes first.
    // nIndexes is 2, so slots 3 and 2 are swapped; B is then at 2 and A goes on at 3.
    if (idxNo != firstUnfinished) {
        log() << "switching indexes at position " << idxNo << " and " << firstUnfinished;
        details->swapIndexSlots(idxNo, firstUnfinished);
    }

    // One build fewer, one ready index more. This must follow the swap: in the example above the
    // ready range grows to slots 0 to 2, which would otherwise take in the unfinished A.
    _catalog->_adjustIndexCounts(-1, 1);
    _collection->infoCache()->reset();

    // The flag true admits an index that is not ready. The lookup further down can omit it because
    // setIsReady has run by then.
    const IndexDescriptor* descriptor = _catalog->findIndexByName(_indexName, true);
    fassert(17330, descriptor != nullptr);
    IndexCatalogEntry* entry = _catalog->_entries.find(descriptor);
    fassert(17331, entry == _entry);
    entry->setIsReady(true);

    afterIndexBuilt(_collection, _catalog->findIndexByName(_indexName)->keyPattern());
}

void IndexBuildBlock::fail() {
    if (!_inProgress)
        return;
    _inProgress = false;

    fassert(17204, _collection->ok());
    const int idxNo = _collection->details()->_catalogFindIndexByName(_indexName, true);
    fassert(17205, idxNo >= 0);

    // Finds no entry if init was cut short before it made one; _entry is then null as well, and
    // the comparison still holds.
    IndexCatalogEntry* entry = _catalog->_entries.findByName(_indexName);
    invariant(entry == _entry);
    // With an entry, the catalog drops the index in memory and on disk together. Without one,
    // there are only the disk traces to remove, found by name, namespace and slot.
    if (entry)
        _catalog->_dropIndex(entry);
    else
        _catalog->removeIndexFromDisk(_indexName, _indexNamespace, idxNo);
}

}  // namespace telvo
