/*
 * Empties a capped collection around its indexes, and forwards the capped deletes and storage size
 * to the collection's general functions. The emptying copies the index specifications, checks
 * them, drops the indexes, resets the extents and creates the indexes again from the copies. All
 * refusals that can be foreseen come before the drop, which is the first change.
 */
#include "telvo/db/catalog/capped_collection.h"

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The specifications of the indexes of ns in the database's
// "system.indexes", each owning its bytes.
std::vector<BSONObj> indexSpecsOf(Database* db, StringData ns) {
    std::vector<BSONObj> specs;
    // A database without this collection has no stored specifications, so the result is empty.
    Collection* indexes = db->getCollection(db->indexesName());
    if (!indexes)
        return specs;
    BSONObjBuilder query;
    query.append("ns", ns);
    const BSONObj equalities = query.obj();
    std::unique_ptr<CollectionIterator> it(indexes->getIterator(DiskLoc(), false, 1));
    while (!it->isEOF()) {
        const BSONObj spec = indexes->docFor(it->getNext());
        if (matchesEqualities(spec, equalities))
            specs.push_back(spec.getOwned());
    }
    return specs;
}

}  // namespace

long long Collection::cappedStorageSize() const {
    return storageSize();
}

void Collection::deleteCappedDocument(const DiskLoc& loc) {
    deleteDocument(loc, true);
}

// Calls _deleteDocument directly, because the caller's CurrentLocations has to be handed on to it.
void Collection::deleteCappedDocument(CurrentLocations& at, const DiskLoc& loc) {
    _deleteDocument(loc, false, nullptr, &at);
}

void emptyCappedCollection(Collection* collection) {
    NamespaceDetails* const details = collection->details();
    massert(13424, "collection must be capped", details->isCapped());
    massert(13425, "background index build in progress", details->indexBuildsInProgress() == 0);

    const std::string ns = collection->ns();
    const std::vector<BSONObj> indexes = indexSpecsOf(collection->getDatabase(), ns);
    // Every index is dropped and created again below: one that could not be
    // created again would be lost, so such an index refuses the emptying
    // before anything changes.
    for (const BSONObj& spec : indexes)
        uassertStatusOK(IndexCatalog::checkIndexTypeCanBeCreated(spec.getObjectField("key")));

    // A collection made without indexes skips the drop, and the loop at the end then normally has
    // nothing to create.
    if (details->nIndexes() > 0) {
        const Status status = collection->getIndexCatalog()->dropAllIndexes(true);
        massert(13426, "failed index drop: " + status.toString(), status.isOK());
    }

    // Cursors and cached information go before the extents are reset, so that none is left
    // describing documents that no longer exist.
    collection->cursorCache()->invalidateAll(false);
    collection->infoCache()->reset();
    details->emptyCappedExtents(ns);

    // Runs after the reset, so each index is built over an empty collection; built earlier, it
    // would take in keys of documents about to vanish.
    for (const BSONObj& spec : indexes)
        uassertStatusOK(collection->getIndexCatalog()->createIndex(spec, false, false));
}

}  // namespace telvo
