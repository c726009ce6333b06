#include "telvo/db/structure/record_store.h"

#include <cstring>

#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Extents added, after the first one, before an insert gives up.
constexpr int kMaxExtraExtentTries = 10;

}  // namespace

ChangeNotifier& cappedInsertNotifier() {
    // Never destroyed: connection threads may still wait on it at exit.
    static ChangeNotifier* const notifier = new ChangeNotifier;
    return *notifier;
}

RecordStoreV1Base::RecordStoreV1Base(StringData ns, NamespaceDetails* details, ExtentManager* em, bool isSystemIndexes)
    : RecordStore(ns), _details(details), _extentManager(em), _isSystemIndexes(isSystemIndexes), _kept(*em) {}

Record* RecordStoreV1Base::recordFor(const DiskLoc& loc) const {
    // The extent manager refuses null locations and offsets in the header.
    return _extentManager->recordFor(loc);
}

template <class WriteData>
StatusWith<DiskLoc> RecordStoreV1Base::insertRecordOfSize(int size,
                                                         int quotaMax,
                                                         int fatalCode,
                                                         const WriteData& writeData) {
    // The allocation's lookups and the record chain's are in one
    // namespace's files, nearly always in one file.
    CurrentLocations at(*_extentManager);
    if (_keepsLocations) {
        at = _kept;
        at.keepFileOnlyIfStillMapped();
    }
    Record* record = nullptr;
    const StatusWith<DiskLoc> loc = allocRecord(at, size, quotaMax, &record);
    if (!loc.isOK())
        return loc;

    const Record::WritableFields r = record->writableFields();
    fassert(fatalCode, r.lengthWithHeaders >= size);
    getDur().writingPtr(record, size);
    writeData(r.data);
    addRecordToRecListInExtent(at, r, loc.getValue());
    _details->incrementStats(r.lengthWithHeaders - Record::HeaderSize, 1);
    if (_keepsLocations)
        _kept = at;
    if (_details->isCapped())
        cappedInsertNotifier().notifyChange();
    return loc;
}

StatusWith<DiskLoc> RecordStoreV1Base::insertRecord(const char* data, int len, int quotaMax) {
    const int size = _details->recordAllocationSize(len + Record::HeaderSize);
    fassert(17208, size >= len + Record::HeaderSize);
    return insertRecordOfSize(size, quotaMax, 17210, [data, len](char* bytes) { std::memcpy(bytes, data, len); });
}

StatusWith<DiskLoc> RecordStoreV1Base::insertRecord(const DocWriter* doc, int quotaMax) {
    int size = static_cast<int>(doc->documentSize()) + Record::HeaderSize;
    // A capped collection's records take the size unpadded, which is what
    // recordAllocationSize gives for one: asked here first, so that a
    // capped insert, every oplog entry's, makes no call for it.
    if (!_details->isCapped() && doc->addPadding())
        size = _details->recordAllocationSize(size);
    return insertRecordOfSize(size, quotaMax, 17319, [doc](char* bytes) { doc->write(bytes); });
}

void RecordStoreV1Base::addRecordToRecListInExtent(CurrentLocations& at,
                                                   const Record::WritableFields& r,
                                                   const DiskLoc& loc) {
    Extent* e = at.getExtent(DiskLoc(loc.a(), r.extentOfs));
    if (e->lastRecord.isNull()) {
        DiskLoc* ends = static_cast<DiskLoc*>(getDur().writingPtr(&e->firstRecord, 2 * sizeof(DiskLoc)));
        ends[0] = loc;
        ends[1] = loc;
        r.prevOfs = -1;
        r.nextOfs = -1;
        return;
    }
    Record* oldLast = at.recordFor(e->lastRecord);
    r.prevOfs = e->lastRecord.getOfs();
    r.nextOfs = -1;
    *getDur().writing(&oldLast->nextOfs()) = loc.getOfs();
    *getDur().writing(&e->lastRecord) = loc;
}

void RecordStoreV1Base::deleteRecord(const DiskLoc& loc) {
    // Every lookup of the deletion, the free-record list's included, is in
    // this namespace's files, nearly always in loc's: they share the file
    // the first one resolved. Nothing in it opens or closes a file.
    CurrentLocations at(*_extentManager);
    deleteRecordThrough(at, loc);
}

void RecordStoreV1Base::deleteRecord(CurrentLocations& at, const DiskLoc& loc) {
    if (!at.resolvesInto(*_extentManager)) {
        deleteRecord(loc);
        return;
    }
    deleteRecordThrough(at, loc);
}

template <class ExtentOfRecord>
void RecordStoreV1Base::unlinkAndFree(CurrentLocations& at,
                                      const DiskLoc& dl,
                                      Record* r,
                                      const Record::Fields& header,
                                      const ExtentOfRecord& extentOfRecord) {
    if (header.prevOfs != -1) {
        Record* prev = at.recordFor(_extentManager->recordAtStoredOffset(dl, header.prevOfs, 16968));
        *getDur().writing(&prev->nextOfs()) = header.nextOfs;
    }
    if (header.nextOfs != -1) {
        Record* next = at.recordFor(_extentManager->recordAtStoredOffset(dl, header.nextOfs, 16967));
        *getDur().writing(&next->prevOfs()) = header.prevOfs;
    }

    Extent* e = static_cast<Extent*>(getDur().writingPtr(extentOfRecord(), Extent::HeaderDeclarationSize));
    if (e->firstRecord == dl)
        e->firstRecord = header.nextOfs == -1 ? DiskLoc() : DiskLoc(dl.a(), header.nextOfs);
    if (e->lastRecord == dl)
        e->lastRecord = header.prevOfs == -1 ? DiskLoc() : DiskLoc(dl.a(), header.prevOfs);

    _details->incrementStats(-(header.lengthWithHeaders - Record::HeaderSize), -1);

    if (_isSystemIndexes) {
        // Index specs are never reused in place: the space is zeroed.
        const int length = header.lengthWithHeaders;
        std::memset(getDur().writingPtr(r, length), 0, length);
        return;
    }
    _details->addDeletedRecord(at, reinterpret_cast<DeletedRecord*>(r), dl);
}

void RecordStoreV1Base::deleteCheckedRecord(CurrentLocations& at,
                                            const DiskLoc& loc,
                                            Record* record,
                                            const Record::Fields& header) {
    const DiskLoc dl = loc;
    // The checks found the extent's header inside the file, before the
    // record, and sound.
    Extent* const extent = reinterpret_cast<Extent*>(reinterpret_cast<char*>(record) - dl.getOfs() + header.extentOfs);
    if (!at.resolvesInto(*_extentManager)) {
        CurrentLocations own(*_extentManager);
        unlinkAndFree(own, dl, record, header, [extent] { return extent; });
        return;
    }
    unlinkAndFree(at, dl, record, header, [extent] { return extent; });
}

void RecordStoreV1Base::deleteRecordThrough(CurrentLocations& at, const DiskLoc& loc) {
    // A copy: the caller may pass a reference into the extent header, whose
    // record links change below.
    const DiskLoc dl = loc;
    Record* r = at.recordFor(dl);
    // The header is read once, after one residency check: the writes below
    // change the neighbours' links and the extent, never this record's. Its
    // links name the neighbours through the checks the in-extent neighbour
    // lookups make, in their order.
    const Record::Fields header = r->fields();
    unlinkAndFree(at, dl, r, header, [&at, &dl, &header] { return at.getExtent(DiskLoc(dl.a(), header.extentOfs)); });
}

void SimpleRecordStoreV1::increaseStorageSize(int lengthWithHeaders, int quotaMax) {
    _extentManager->increaseStorageSize(
        _ns, _details, Extent::followupSize(lengthWithHeaders, _details->lastExtentSize()), quotaMax);
}

StatusWith<DiskLoc> SimpleRecordStoreV1::allocRecord(CurrentLocations& at,
                                                     int lengthWithHeaders,
                                                     int quotaMax,
                                                     Record** record) {
    // Adding a file leaves the open ones mapped where they were, so at
    // stays sound across the extents added below.
    DiskLoc loc = _details->alloc(at, nullptr, _ns, lengthWithHeaders, record);
    if (!loc.isNull())
        return StatusWith<DiskLoc>(loc);

    LOG(1) << "allocating new extent";
    increaseStorageSize(lengthWithHeaders, quotaMax);
    loc = _details->alloc(at, nullptr, _ns, lengthWithHeaders, record);
    if (!loc.isNull())
        return StatusWith<DiskLoc>(loc);

    log() << "warning: alloc() failed after allocating new extent. "
          << "lengthWithHeaders: " << lengthWithHeaders << " last extent size:" << _details->lastExtentSize()
          << "; trying again";
    for (int z = 0; z < kMaxExtraExtentTries && lengthWithHeaders > _details->lastExtentSize(); ++z) {
        log() << "try #" << z;
        increaseStorageSize(lengthWithHeaders, quotaMax);
        loc = _details->alloc(at, nullptr, _ns, lengthWithHeaders, record);
        if (!loc.isNull())
            return StatusWith<DiskLoc>(loc);
    }
    return StatusWith<DiskLoc>(ErrorCode::InternalError, "cannot allocate space");
}

}  // namespace telvo
