// RecordStore: inserts and deletes the records of one namespace inside its
// extents: it chooses a record's size, finds the space, copies the data in,
// links the record into its extent's record chain and keeps the data-size
// and record-count statistics. SimpleRecordStoreV1 grows a collection by
// new extents; CappedRecordStoreV1 reuses a capped collection's oldest
// space. Every collection owns one; the index catalog makes a simple one
// for each index namespace, in which the B-tree buckets live.
//
// Space comes from the namespace's deleted-record lists (NamespaceDetails::
// alloc); a deleted record goes back to them, except in "system.indexes",
// whose records are zeroed and never reused. A failed insert changes no
// statistics and no record chain.
//
// Callers hold the database's write lock for changes; every write to mapped
// data is declared to the journal first.
//
// Every record inserted into a capped collection (the oplogs' entries
// included) is announced on cappedInsertNotifier once it is linked, so that
// a reader awaiting data at a capped collection's end looks again at once
// instead of at its next retry; the record becomes readable when the
// inserting writer releases its lock.
#pragma once

#include <string>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/foundation/status_with.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/concurrency/change_notifier.h"

namespace telvo {

class CappedDocuments;
class CurrentLocations;
class ExtentManager;
class NamespaceDetails;

// The process's one notifier of records inserted into capped collections.
ChangeNotifier& cappedInsertNotifier();

// Writes a document straight into a new record's space.
class DocWriter {
public:
    virtual ~DocWriter() = default;
    virtual void write(char* buf) const = 0;
    virtual std::size_t documentSize() const = 0;
    virtual bool addPadding() const {
        return true;
    }
};

class RecordStore {
public:
    explicit RecordStore(StringData ns) : _ns(ns.toString()) {}
    virtual ~RecordStore() = default;

    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    virtual Record* recordFor(const DiskLoc& loc) const = 0;
    virtual void deleteRecord(const DiskLoc& dl) = 0;
    // The same deletion for a caller that resolves locations through at: a
    // store may resolve the record's through it too.
    virtual void deleteRecord(CurrentLocations& at, const DiskLoc& dl) {
        (void)at;
        deleteRecord(dl);
    }
    // The same deletion of a record that ExtentManager::
    // checkedRecordWithFields has just checked, nothing having written its
    // header or its extent's since: record and header are that check's
    // answer for dl. A store may take the record's numbers and its extent
    // from them instead of reading and checking them again.
    virtual void deleteCheckedRecord(CurrentLocations& at,
                                     const DiskLoc& dl,
                                     Record* record,
                                     const Record::Fields& header) {
        (void)record;
        (void)header;
        deleteRecord(at, dl);
    }
    virtual StatusWith<DiskLoc> insertRecord(const DocWriter* doc, int quotaMax) = 0;
    virtual StatusWith<DiskLoc> insertRecord(const char* data, int len, int quotaMax) = 0;

    const std::string& ns() const {
        return _ns;
    }

protected:
    const std::string _ns;
};

class RecordStoreV1Base : public RecordStore {
public:
    RecordStoreV1Base(StringData ns, NamespaceDetails* details, ExtentManager* em, bool isSystemIndexes);

    Record* recordFor(const DiskLoc& loc) const override;
    void deleteRecord(const DiskLoc& dl) override;
    // at resolves the deletion's locations when it was made over this
    // store's extent manager; otherwise a value of the store's own does.
    void deleteRecord(CurrentLocations& at, const DiskLoc& dl) override;
    // The record's checks have read its numbers and found its extent sound
    // inside the file: the deletion reads neither again. The neighbours and
    // the free-record lists resolve as deleteRecord's do.
    void deleteCheckedRecord(CurrentLocations& at,
                             const DiskLoc& dl,
                             Record* record,
                             const Record::Fields& header) override;
    StatusWith<DiskLoc> insertRecord(const DocWriter* doc, int quotaMax) override;
    StatusWith<DiskLoc> insertRecord(const char* data, int len, int quotaMax) override;

protected:
    // Space for a record of lengthWithHeaders bytes, and in *record the
    // record there (NamespaceDetails::alloc's, which resolves through at,
    // a value over this store's extent manager).
    virtual StatusWith<DiskLoc> allocRecord(CurrentLocations& at,
                                            int lengthWithHeaders,
                                            int quotaMax,
                                            Record** record) = 0;

    // Inserts resolve through a value kept from one insert to the next
    // (CurrentLocations::keepFileOnlyIfStillMapped re-checks its file at
    // each): for a store whose inserts nearly always land in the file of
    // the one before, a capped collection's.
    void keepLocationsAcrossInserts() {
        _keepsLocations = true;
    }

    NamespaceDetails* const _details;
    ExtentManager* const _extentManager;
    const bool _isSystemIndexes;

private:
    bool _keepsLocations = false;
    // The value the last insert resolved through, when locations are kept.
    CurrentLocations _kept;
    // Appends the record at loc, whose fields are r, to its extent's record
    // chain, resolving through at, which the allocation of the record used.
    void addRecordToRecListInExtent(CurrentLocations& at, const Record::WritableFields& r, const DiskLoc& loc);
    // The deletion of the record at dl, resolving through at, which is over
    // this store's extent manager.
    void deleteRecordThrough(CurrentLocations& at, const DiskLoc& dl);
    // The deletion's steps for the record r at dl, whose numbers are header:
    // the neighbours unlinked, then the extent, which extentOfRecord gives,
    // updated, the statistics, and the space freed.
    template <class ExtentOfRecord>
    void unlinkAndFree(CurrentLocations& at,
                       const DiskLoc& dl,
                       Record* r,
                       const Record::Fields& header,
                       const ExtentOfRecord& extentOfRecord);
    // Both inserts: a record of size bytes (headers included) allocated,
    // declared to the journal and filled by writeData, given the record's
    // data; fatal assertion fatalCode when the allocation is shorter. The
    // record's fields are read after one residency check, which serves the
    // whole insert.
    template <class WriteData>
    StatusWith<DiskLoc> insertRecordOfSize(int size, int quotaMax, int fatalCode, const WriteData& writeData);
};

class SimpleRecordStoreV1 : public RecordStoreV1Base {
public:
    SimpleRecordStoreV1(StringData ns, NamespaceDetails* details, ExtentManager* em, bool isSystemIndexes)
        : RecordStoreV1Base(ns, details, em, isSystemIndexes) {}

protected:
    // From the free lists, growing the collection by extents of growing
    // size (at most 11 per call) until the record fits; InternalError
    // "cannot allocate space" when it never does. Quota and file errors of
    // the extent manager are thrown through.
    StatusWith<DiskLoc> allocRecord(CurrentLocations& at,
                                    int lengthWithHeaders,
                                    int quotaMax,
                                    Record** record) override;

private:
    // Adds the next extent, sized for records of lengthWithHeaders bytes.
    void increaseStorageSize(int lengthWithHeaders, int quotaMax);
};

class CappedRecordStoreV1 : public RecordStoreV1Base {
public:
    CappedRecordStoreV1(CappedDocuments* collection,
                        StringData ns,
                        NamespaceDetails* details,
                        ExtentManager* em,
                        bool isSystemIndexes)
        : RecordStoreV1Base(ns, details, em, isSystemIndexes), _collection(collection) {
        keepLocationsAcrossInserts();
    }

protected:
    StatusWith<DiskLoc> allocRecord(CurrentLocations& at,
                                    int lengthWithHeaders,
                                    int quotaMax,
                                    Record** record) override;

private:
    CappedDocuments* const _collection;
};

}  // namespace telvo
