/*
 * Keeps one collection's records, index keys, open cursors and cached information in step through
 * inserts, deletes and updates. An insert writes the record first and its keys second, and takes
 * the record out again if the keys fail. A delete tells the cursors, removes the keys and drops
 * the record last. An update lets every index validate the change before writing anything, then
 * either overwrites the record in place or moves the document by an insert and a delete. Along the
 * way, fits and moves adjust the collection's padding factor.
 */
#include "telvo/db/catalog/collection.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/catalog_authorization.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/structure/record_store.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

// Counts moves begun by updateDocument; one whose insert then fails is counted as well.
std::atomic<long long> moveCounter{0};

namespace {

constexpr double kMinPaddingFactor = 1.0;
constexpr double kMaxPaddingFactor = 2.0;
constexpr double kPaddingStep = 0.001;
constexpr int kPaddingIndexCountCap = 7;
constexpr int kIdMismatchLocation = 13596;
constexpr int kCappedGrowthLocation = 10003;

// Each padding adjustment runs on its counter's 4th call and then on every
// 3rd: a call counts one, and a count reaching a multiple of 4 adjusts and
// counts one more.
bool samplePaddingAdjustment(std::atomic<unsigned>& counter) {
    // Traced from 0: calls count 1, 2, 3, then 4, which adjusts and leaves 5; the next calls count
    // 6, 7, then 8, which adjusts again.
    const unsigned value = counter.fetch_add(1) + 1;
    if (value % 4 != 0)
        return false;
    counter.fetch_add(1);
    return true;
}

// Both counters serve the whole process, so the call that adjusts a collection's padding may
// follow sampled calls made for other collections.
std::atomic<unsigned> paddingFitsCounter{0};
std::atomic<unsigned> paddingTooSmallCounter{0};

void paddingFits(NamespaceDetails* details) {
    if (samplePaddingAdjustment(paddingFitsCounter))
        details->setPaddingFactor(std::max(kMinPaddingFactor, details->paddingFactor() - kPaddingStep));
}

// The step grows with the number of indexes, since a move rewrites keys in each of them: 2 indexes
// give 0.001 * (2 + 3) = 0.005, and 7 or more give 0.010. A fit lowers the factor by only 0.001,
// so it rises faster than it falls.
void paddingTooSmall(NamespaceDetails* details, int numIndexes) {
    if (samplePaddingAdjustment(paddingTooSmallCounter)) {
        const double step = kPaddingStep * (std::min(numIndexes, kPaddingIndexCountCap) + 3);
        details->setPaddingFactor(std::min(kMaxPaddingFactor, details->paddingFactor() + step));
    }
}

// Special namespaces never count against the quota.
bool isSpecialNamespace(const std::string& ns) {
    if (!isNormalNamespace(ns))
        return true;
    const auto dot = ns.find('.');
    // Looks at the first dot only: "db.system.users" is special, "db.a.system.b" is not.
    return dot != std::string::npos && ns.compare(dot, 8, ".system.") == 0;
}

// Everything after the first dot, so "db.a.b" gives "a.b"; a name without a dot gives an empty
// part.
StringData collectionNamePart(const std::string& ns) {
    const auto dot = ns.find('.');
    return dot == std::string::npos ? StringData() : StringData(ns).substr(dot + 1);
}

// The access method's options for keeping one index in step with one
// document change.
InsertDeleteOptions optionsFor(IndexCatalog* catalog, const IndexDescriptor* descriptor) {
    InsertDeleteOptions options;
    options.logIfError = false;
    // Duplicates are refused only for the _id index and unique indexes, and not even there while
    // the catalog ignores uniqueness for that index.
    options.dupsAllowed = !(IndexDescriptor::isIdPattern(descriptor->keyPattern()) || descriptor->unique()) ||
        catalog->ignoresUniqueness(descriptor);
    return options;
}

}  // namespace

std::string CompactOptions::toString() const {
    std::stringstream ss;
    ss << "paddingMode: ";
    switch (paddingMode) {
        case PRESERVE:
            ss << "PRESERVE";
            break;
        case NONE:
            ss << "NONE";
            break;
        case MANUAL:
            ss << "MANUAL (" << paddingBytes << " + ( doc * " << paddingFactor << ") )";
            break;
    }
    ss << " validateDocuments: " << (validateDocuments ? 1 : 0);
    return ss.str();
}

Collection::Collection(StringData fullNS, NamespaceDetails* details, Database* database)
    : _magic(0),
      _ns(fullNS.toString()),
      _details(details),
      _database(database),
      _infoCache(this),
      _indexCatalog(this, details),
      _cursorCache(fullNS) {
    const bool isSystemIndexes = collectionNamePart(_ns) == "system.indexes";
    // The capped store is given this collection as well, because making room for an insert deletes
    // old documents, and their cursors and keys have to go through _deleteDocument.
    if (details->isCapped()) {
        _recordStore = std::make_unique<CappedRecordStoreV1>(this, _ns, details, &database->getExtentManager(),
                                                             isSystemIndexes);
    } else {
        _recordStore = std::make_unique<SimpleRecordStoreV1>(_ns, details, &database->getExtentManager(),
                                                             isSystemIndexes);
    }
    _magic = kMagic;
    // A failed init throws out of the constructor, so the destructor's body does not run for such
    // an object.
    uassertStatusOK(_indexCatalog.init());
}

Collection::~Collection() {
    verify(ok());
    _magic = 0;
}

ExtentManager* Collection::getExtentManager() const {
    verify(ok());
    return &_database->getExtentManager();
}

bool Collection::isCapped() const {
    return _details->isCapped();
}

long long Collection::numRecords() const {
    return _details->numRecords();
}

long long Collection::dataSize() const {
    return _details->dataSize();
}

long long Collection::storageSize(int* numExtents, BSONArrayBuilder* extentInfo) const {
    // A collection without extents reports 0 for both size and count and adds nothing to
    // extentInfo.
    if (_details->firstExtent().isNull()) {
        if (numExtents)
            *numExtents = 0;
        return 0;
    }
    ExtentManager* em = getExtentManager();
    // The chain's links are read from a data file: a walk that meets more
    // extents than the files can hold is refused, as its links loop.
    const long long maxExtents = em->maxExtentCount();
    long long total = 0;
    int count = 0;
    for (DiskLoc loc = _details->firstExtent(); !loc.isNull();) {
        if (count >= maxExtents)
            em->refuseExtentLoop(loc, maxExtents);
        const Extent* e = em->getExtent(loc);
        loc = e->xnext;
        total += e->length;
        ++count;
        if (extentInfo) {
            BSONObjBuilder b;
            b.append("len", e->length);
            b.append("loc: ", e->myLoc.toBSONObj());
            extentInfo->append(b.obj());
        }
    }
    if (numExtents)
        *numExtents = count;
    return total;
}

BSONObj Collection::docFor(const DiskLoc& loc) const {
    // One residency check: the page it notes as seen is the one a second
    // check of the data would find.
    return getExtentManager()->documentRecordFor(loc)->accessedObject();
}

// The caller owns the iterator returned; the cloner, for one, puts it into a unique_ptr. For a
// collection that is not capped, tailable has no effect.
CollectionIterator* Collection::getIterator(const DiskLoc& start, bool tailable, int direction) const {
    verify(ok());
    if (isCapped())
        return new CappedIterator(this, start, tailable, direction);
    return new FlatIterator(this, start, direction);
}

// The result goes to the allocating calls as their file limit. 0 stands for no limit, and callers
// that do not enforce the quota pass the same 0.
int Collection::largestFileNumberInQuota() const {
    if (!storageGlobalParams.quota)
        return 0;
    if (_database->name() == "local")
        return 0;
    if (isSpecialNamespace(_ns))
        return 0;
    return storageGlobalParams.quotaFiles;
}

bool Collection::requiresIdIndex() const {
    return namespaceRequiresIdIndex(*_database, _ns);
}

// Needs only the database and a name, so it can also be asked about a namespace for which no
// Collection object exists.
bool Collection::namespaceRequiresIdIndex(const Database& database, const std::string& ns) {
    if (ns.find('$') != std::string::npos)
        return false;
    if (ns == database.namespacesName() || ns == database.indexesName() || ns == database.extentFreelistName() ||
        ns == database.profileName())
        return false;
    if (database.name() == "local" && collectionNamePart(ns).startsWith("oplog."))
        return false;
    return true;
}

Extent* Collection::increaseStorageSize(int size, bool enforceQuota) {
    return getExtentManager()->increaseStorageSize(_ns, _details, size,
                                                   enforceQuota ? largestFileNumberInQuota() : 0);
}

StatusWith<DiskLoc> Collection::insertDocument(const DocWriter* doc, bool enforceQuota) {
    // This form hands a writer to the record store and makes no index keys, so a collection with
    // any index must not come this way.
    verify(_indexCatalog.numIndexesTotal() == 0);
    return _recordStore->insertRecord(doc, enforceQuota ? largestFileNumberInQuota() : 0);
}

StatusWith<DiskLoc> Collection::insertDocument(const BSONObj& doc, bool enforceQuota) {
    // The insert road puts the "_id" first: its first field is asked before
    // a search of the others.
    const BSONElement first = doc.firstElement();
    const bool idFirst = !first.eoo() && first.fieldNameSlice() == "_id";
    // A missing _id is an error only where an _id index exists; other collections take the
    // document as it is.
    if (!idFirst && _indexCatalog.findIdIndex() && doc.getField("_id").eoo()) {
        return StatusWith<DiskLoc>(ErrorCode::InternalError,
                                   "Collection::insertDocument got document without _id for ns:" + _ns);
    }
    // A capped insert may delete the oldest documents to make room, and removing the new record
    // after a key conflict would not bring them back. Uniqueness is therefore checked before the
    // record store is touched.
    if (isCapped()) {
        const Status unique = _indexCatalog.checkUniqueConflicts(doc);
        if (!unique.isOK())
            return StatusWith<DiskLoc>(unique);
    }
    StatusWith<DiskLoc> loc = _insertDocument(doc, enforceQuota);
    if (loc.isOK())
        paddingFits(_details);
    return loc;
}

// Shared by insertDocument and the move in updateDocument. It leaves the padding factor alone, so
// a move does not also count as a fit.
StatusWith<DiskLoc> Collection::_insertDocument(const BSONObj& doc, bool enforceQuota) {
    StatusWith<DiskLoc> loc =
        _recordStore->insertRecord(doc.bytes(), doc.objsize(), enforceQuota ? largestFileNumberInQuota() : 0);
    if (!loc.isOK())
        return loc;

    _infoCache.notifyOfWriteOp();

    try {
        _indexCatalog.indexRecord(doc, loc.getValue());
    } catch (const AssertionException& e) {
        // The catalog has taken the document's keys out of every index
        // again. A record without its keys would be invisible to every
        // index scan, so the record goes too, capped or not.
        _recordStore->deleteRecord(loc.getValue());
        return StatusWith<DiskLoc>(e.toStatus("insertDocument"));
    }
    return loc;
}

void Collection::deleteDocument(const DiskLoc& loc, bool cappedOK, bool noWarn, BSONObj* deletedId) {
    if (isCapped() && !cappedOK) {
        log() << "failing remove on a capped ns " << _ns;
        // Throws, so nothing has been changed when a capped collection refuses the removal.
        uassertFailed(10089, "cannot remove from a capped collection");
    }
    _deleteDocument(loc, noWarn, deletedId, nullptr);
}

void Collection::_deleteDocument(const DiskLoc& loc, bool noWarn, BSONObj* deletedId, CurrentLocations* at) {
    // The document is read, and so validated, only where it is used: for
    // its _id and for the keys its indexes hold. Without either, the record
    // goes on its record's checks alone, so that a damaged document in a
    // collection without indexes (an oplog) goes as capped aging deletes
    // any other, rather than refusing every insert after it for good.
    // Every capped insert that ages out its oldest document, each oplog
    // entry's, comes here, nearly always without an index.
    // The record's checks read its header and its extent's, which nothing
    // below writes before the record store's deletion: that deletion takes
    // them from the check.
    const bool indexed = _indexCatalog.getIndexIterator(true).more();
    BSONObj doc;
    Record* checked = nullptr;
    Record::Fields header;
    if (deletedId || indexed)
        doc = docFor(loc);
    else
        checked = getExtentManager()->checkedRecordWithFields(loc, &header);
    // Taken while the record still exists, as an object of its own. A document without _id leaves
    // the caller's deletedId unchanged.
    if (deletedId) {
        const BSONElement id = doc.getField("_id");
        if (!id.eoo())
            *deletedId = id.wrapInObject();
    }

    // Cursors hear of the deletion first, while the record at loc is still in place for them to
    // move on from.
    _cursorCache.invalidateDocument(loc, INVALIDATION_DELETION);
    if (indexed)
        _indexCatalog.unindexRecord(doc, loc, noWarn);
    // checked is set only when the document was not read above; in the other cases the record
    // store gets the bare location.
    if (at && checked)
        _recordStore->deleteCheckedRecord(*at, loc, checked, header);
    else if (at)
        _recordStore->deleteRecord(*at, loc);
    else
        _recordStore->deleteRecord(loc);
    _infoCache.notifyOfWriteOp();
}

// Puts the first upTo + 1 indexes back from the keys of undo to those of redo. It relies on
// visiting indexes in the same order as the loop in updateDocument: a failure at position 2
// restores indexes 0, 1 and 2. An index that cannot be restored is logged, and the rest are still
// tried.
void Collection::_reindexAfterFailure(const BSONObj& undo, const BSONObj& redo, const DiskLoc& loc, int upTo) {
    IndexCatalog::IndexIterator it = _indexCatalog.getIndexIterator(true);
    for (int i = 0; i <= upTo && it.more(); ++i) {
        const IndexDescriptor* descriptor = it.next();
        IndexAccessMethod* iam = it.accessMethodOfLast(descriptor);
        InsertDeleteOptions options;
        options.logIfError = false;
        // The old keys were in the index a moment ago; they must go back
        // whatever uniqueness says.
        options.dupsAllowed = true;
        long long n = 0;
        try {
            // Removal comes first because the two documents may share keys; done the other way
            // round, it would take out shared keys that had just been put back.
            iam->remove(undo, loc, options, &n);
            iam->insert(redo, loc, options, &n);
        } catch (const DBException& e) {
            log() << "Collection::updateDocument could not restore the keys of " << descriptor->indexNamespace()
                  << ": " << e.toString();
        }
    }
}

// Patches bytes inside a document without changing its length. No index is touched here, so the
// damages must leave every indexed value as it is.
void Collection::updateDocumentWithDamages(const DiskLoc& loc,
                                           const char* damageSource,
                                           const DamageVector& damages) {
    verify(ok());
    char* const data = getExtentManager()->recordFor(loc)->data();
    const std::uint64_t docSize = static_cast<std::uint64_t>(BSONObj(data).objsize());
    // All ranges are checked before the first byte changes, so a bad one cannot leave the document
    // half patched. In a 40-byte document, offset 36 with size 4 ends at 40 and passes; offset 37
    // ends at 41 and does not.
    for (const DamageRecord& damage : damages)
        verify(damage.targetOffset + damage.size <= docSize && "damage in document");
    _cursorCache.invalidateDocument(loc, INVALIDATION_MUTATION);
    paddingFits(_details);
    for (const DamageRecord& damage : damages) {
        // The range is declared to the durability layer before it changes, and the bytes go
        // through the pointer that call returns.
        void* target = getDur().writingPtr(data + damage.targetOffset, static_cast<unsigned>(damage.size));
        std::memcpy(target, damageSource + damage.sourceOffset, damage.size);
    }
}

StatusWith<DiskLoc> Collection::updateDocument(const DiskLoc& oldLocation,
                                               const BSONObj& newDoc,
                                               bool enforceQuota,
                                               OpDebug* debug) {
    verify(ok());
    Record* oldRecord = getExtentManager()->recordFor(oldLocation);
    // Reads the old document straight from its record, so it holds the old content only until the
    // record is overwritten or deleted. The steps that need the old keys come before that.
    const BSONObj objOld(oldRecord->accessed()->data());

    const BSONElement oldId = objOld.getField("_id");
    // An old document without _id may be replaced by any new one; otherwise the new document must
    // carry an equal _id.
    if (!oldId.eoo()) {
        const BSONElement newId = newDoc.getField("_id");
        if (newId.eoo() || oldId.woCompare(newId, false) != 0) {
            return StatusWith<DiskLoc>(ErrorCode::InternalError, "in Collection::updateDocument _id mismatch",
                                       kIdMismatchLocation);
        }
    }

    if (collectionNamePart(_ns) == "system.users") {
        const Status status = catalogAuthorization().checkValidUserDocument(newDoc);
        if (!status.isOK())
            return StatusWith<DiskLoc>(status);
    }

    // Every index validates the change before anything is written.
    std::map<const IndexDescriptor*, std::unique_ptr<UpdateTicket>> updateTickets;
    {
        IndexCatalog::IndexIterator it = _indexCatalog.getIndexIterator(true);
        while (it.more()) {
            const IndexDescriptor* descriptor = it.next();
            IndexAccessMethod* iam = it.accessMethodOfLast(descriptor);
            auto ticket = std::make_unique<UpdateTicket>();
            const Status status = iam->validateUpdate(objOld, newDoc, oldLocation,
                                                      optionsFor(&_indexCatalog, descriptor), ticket.get());
            if (!status.isOK())
                return StatusWith<DiskLoc>(status);
            // The tickets carry the validated change to the in-place loop below, which finds them
            // by the same descriptors. The move path does not use them.
            updateTickets[descriptor] = std::move(ticket);
        }
    }

    // An exact fit stays in place: with a net length of 100, a new document of 100 bytes
    // overwrites the old one and one of 101 bytes moves.
    if (oldRecord->netLength() < newDoc.objsize()) {
        if (isCapped()) {
            return StatusWith<DiskLoc>(ErrorCode::InternalError, "failing update: objects in a capped ns cannot grow",
                                       kCappedGrowthLocation);
        }
        moveCounter.fetch_add(1);
        paddingTooSmall(_details, _indexCatalog.numIndexesTotal());

        _cursorCache.invalidateDocument(oldLocation, INVALIDATION_DELETION);
        // The old keys leave before the new document goes in; otherwise its unchanged _id would
        // collide with the old entry in the unique index.
        _indexCatalog.unindexRecord(objOld, oldLocation, true);
        // -1 marks a count not yet set, so the first move makes it 1 and the next one 2.
        if (debug)
            debug->nmoved = debug->nmoved == -1 ? 1 : debug->nmoved + 1;

        StatusWith<DiskLoc> moved = _insertDocument(newDoc, enforceQuota);
        if (moved.isOK()) {
            // The old record goes only after the insert has succeeded. Until then it still holds
            // the old document, from which the branch below can rebuild the keys.
            _recordStore->deleteRecord(oldLocation);
        } else {
            try {
                _indexCatalog.indexRecord(objOld, oldLocation);
            } catch (const DBException& e) {
                log() << "Collection::updateDocument could not restore the keys of a document of " << _ns << ": "
                      << e.toString();
            }
        }
        // On success this is the new location, which the caller must use from here on; on failure
        // it is the insert's error, even if restoring the keys failed too.
        return moved;
    }

    _infoCache.notifyOfWriteOp();
    paddingFits(_details);
    if (debug)
        debug->keyUpdates = 0;

    {
        IndexCatalog::IndexIterator it = _indexCatalog.getIndexIterator(true);
        int position = 0;
        while (it.more()) {
            const IndexDescriptor* descriptor = it.next();
            IndexAccessMethod* iam = it.accessMethodOfLast(descriptor);
            long long updatedKeys = 0;
            Status status = Status::OK();
            try {
                // May fail by status or by exception; both are turned into a status so that one
                // path below undoes the keys.
                status = iam->update(*updateTickets[descriptor], &updatedKeys);
            } catch (const DBException& e) {
                status = e.toStatus("updateDocument");
            }
            if (!status.isOK()) {
                // Indexes already changed, and this one part way, go back
                // to the old document, which stays in the record.
                _reindexAfterFailure(newDoc, objOld, oldLocation, position);
                return StatusWith<DiskLoc>(status);
            }
            if (debug)
                debug->keyUpdates += static_cast<unsigned>(updatedKeys);
            ++position;
        }
    }

    // Cursors are told once every index has accepted the change, and before the bytes they may be
    // reading are overwritten.
    _cursorCache.invalidateDocument(oldLocation, INVALIDATION_MUTATION);

    oldRecord->ensureResident();
    void* target = getDur().writingPtr(oldRecord->data(), newDoc.objsize());
    // Only the new document's bytes are written. If it is shorter, old bytes remain behind it,
    // which does no harm to readers because a BSON document begins with its own length.
    std::memcpy(target, newDoc.bytes(), newDoc.objsize());
    return StatusWith<DiskLoc>(oldLocation);
}

}  // namespace telvo
