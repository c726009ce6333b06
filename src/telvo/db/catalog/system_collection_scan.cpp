/*
 * Walks a collection from its start, tests each document against the wanted field values and keeps
 * locations, not documents. Counting, finding and deleting share that walk and differ in what they
 * do with the locations, so the caller's lock must span both steps.
 */
#include "telvo/db/catalog/system_collection_scan.h"

#include <memory>
#include <vector>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"

namespace telvo {

namespace {

// Visits the matching documents' locations in natural order; collected
// first, so that the visitor may delete them.
std::vector<DiskLoc> matchingLocations(Collection* collection, const BSONObj& equalities, bool firstOnly) {
    std::vector<DiskLoc> found;
    std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
    while (!it->isEOF()) {
        BSONObj document;
        const DiskLoc loc = it->getNextWithDocument(&document);
        if (matchesEqualities(document, equalities)) {
            found.push_back(loc);
            // Stopping here spares findFirstDocumentWhere the rest of the collection.
            if (firstOnly)
                break;
        }
    }
    return found;
}

}  // namespace

bool matchesEqualities(const BSONObj& doc, const BSONObj& equalities) {
    BSONObjIterator fields(equalities);
    while (fields.hasMore()) {
        const BSONElement wanted = fields.next();
        const BSONElement actual = doc.getField(wanted.fieldNameSlice());
        // A missing field fails even when null is wanted; false leaves field names out of the
        // comparison. For {a: 1}, {a: 1.0, b: 2} matches and {b: 2} does not.
        if (actual.eoo() || actual.woCompare(wanted, false) != 0)
            return false;
    }
    // Empty equalities reach this at once, so deleteDocumentsWhere would then delete every
    // document.
    return true;
}

long long countDocumentsWhere(Collection* collection, const BSONObj& equalities) {
    if (!collection)
        return 0;
    return static_cast<long long>(matchingLocations(collection, equalities, false).size());
}

BSONObj findFirstDocumentWhere(Collection* collection, const BSONObj& equalities) {
    if (!collection)
        return BSONObj();
    const std::vector<DiskLoc> found = matchingLocations(collection, equalities, true);
    // The owned copy stays valid after the record changes or goes.
    return found.empty() ? BSONObj() : collection->docFor(found.front()).getOwned();
}

long long deleteDocumentsWhere(Collection* collection, const BSONObj& equalities) {
    if (!collection)
        return 0;
    const std::vector<DiskLoc> found = matchingLocations(collection, equalities, false);
    for (const DiskLoc& loc : found)
        collection->deleteDocument(loc, true, false);
    return static_cast<long long>(found.size());
}

}  // namespace telvo
