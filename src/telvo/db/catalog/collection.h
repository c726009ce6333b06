// Collection: the in-memory object of one open collection, between its entry
// in the namespace file (NamespaceDetails) and everything that reads or
// writes documents. It owns the collection's record store, index catalog,
// info cache and cursor cache and keeps them in step on every write: index
// keys are added and removed around each record operation, open cursors are
// told before a document disappears or changes, and the padding factor is
// nudged after each insert and update.
//
// The Database creates a Collection on the first lookup of its namespace
// and destroys it on drop, rename or close. No lock of its own: readers hold
// at least the database's read lock, writers its write lock. The padding
// sampling counters and the record-move counter are process-wide atomics.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/catalog/collection_cursor_cache.h"
#include "telvo/db/catalog/collection_info_cache.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/structure/catalog/capped_documents.h"
#include "telvo/foundation/status_with.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONArrayBuilder;
class CollectionIterator;
class Database;
class DocWriter;
class Extent;
class ExtentManager;
class IndexAccessMethod;
class NamespaceDetails;
class OpDebug;
class RecordStore;

// The options of a compaction of a collection's extents.
struct CompactOptions {
    enum PaddingMode { PRESERVE = 0, NONE = 1, MANUAL = 2 };

    PaddingMode paddingMode = NONE;
    // MANUAL only: a record's new size is the document's size times this
    // factor plus paddingBytes.
    double paddingFactor = 1;
    int paddingBytes = 0;
    bool validateDocuments = true;

    // "paddingMode: <mode> validateDocuments: <1 or 0>".
    std::string toString() const;

    // MANUAL: the record length (headers included) for a document whose
    // bare record is recordSize bytes.
    int computeRecordSize(int recordSize) const {
        return static_cast<int>(recordSize * paddingFactor) + paddingBytes;
    }
};

// What a compaction reports.
struct CompactStats {
    // Documents skipped as corrupt.
    long long invalidObjects = 0;
};

// Documents an update had to move; the metric "record.moves".
extern std::atomic<long long> moveCounter;

class Collection final : public CappedDocuments {
public:
    static constexpr int kMagic = 1357924;

    // Opens the collection's index catalog: a damaged index slot or spec
    // document is the catalog's failure, raised as a user assertion.
    Collection(StringData fullNS, NamespaceDetails* details, Database* database);
    ~Collection();

    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    bool ok() const {
        return _magic == kMagic;
    }

    const std::string& ns() const {
        return _ns;
    }
    NamespaceDetails* details() {
        return _details;
    }
    const NamespaceDetails* details() const {
        return _details;
    }
    Database* getDatabase() const {
        return _database;
    }
    CollectionInfoCache* infoCache() {
        return &_infoCache;
    }
    IndexCatalog* getIndexCatalog() {
        return &_indexCatalog;
    }
    const IndexCatalog* getIndexCatalog() const {
        return &_indexCatalog;
    }
    CollectionCursorCache* cursorCache() {
        return &_cursorCache;
    }
    RecordStore* getRecordStore() {
        return _recordStore.get();
    }

    bool isCapped() const;
    long long numRecords() const;
    long long dataSize() const;

    // The sum of the lengths of the collection's extents; the number of
    // extents and a document per extent when asked for.
    long long storageSize(int* numExtents = nullptr, BSONArrayBuilder* extentInfo = nullptr) const;

    // The document stored at a location, which may have come from a damaged
    // index: a record that does not lie inside its file and extent, or a
    // document whose size does not fit its record, is user assertion
    // InvalidLength naming the location and the data file.
    BSONObj docFor(const DiskLoc& loc) const;
    BSONObj documentAt(const DiskLoc& loc) const {
        return docFor(loc);
    }

    // A new iterator owned by the caller; a null start begins at the natural
    // start in that direction.
    CollectionIterator* getIterator(const DiskLoc& start, bool tailable, int direction) const;

    StatusWith<DiskLoc> insertDocument(const BSONObj& doc, bool enforceQuota);
    // For collections without any index: the writer writes straight into the
    // new record's space.
    StatusWith<DiskLoc> insertDocument(const DocWriter* doc, bool enforceQuota);

    // UserException 10089 for a capped collection unless cappedOK.
    void deleteDocument(const DiskLoc& loc, bool cappedOK = false, bool noWarn = false, BSONObj* deletedId = nullptr);

    // The capped entry's view of its collection (capped_collection.cpp):
    // storageSize, and deleteDocument with cappedOK.
    long long cappedStorageSize() const override;
    void deleteCappedDocument(const DiskLoc& loc) override;
    void deleteCappedDocument(CurrentLocations& at, const DiskLoc& loc) override;

    // Validates the change against every index before anything is written;
    // the document moves when it no longer fits its record.
    StatusWith<DiskLoc> updateDocument(const DiskLoc& oldLocation,
                                       const BSONObj& newDoc,
                                       bool enforceQuota,
                                       OpDebug* debug = nullptr);

    // Patches the stored document at loc: each damage copies its bytes from
    // damageSource onto the document, every range declared to the journal
    // first. The record keeps its location and size and no index entry
    // changes, so the patches must touch no indexed field; open cursors are
    // told that the document changed. Internal check "damage in document"
    // for a damage beyond the stored document.
    void updateDocumentWithDamages(const DiskLoc& loc, const char* damageSource, const DamageVector& damages);

    Extent* increaseStorageSize(int size, bool enforceQuota);

    // The highest data file the collection may grow into; 0: no limit.
    int largestFileNumberInQuota() const;

    // Whether the collection must have an index on _id.
    bool requiresIdIndex() const;
    // Whether the collection ns of database must have one, asked without
    // opening it.
    static bool namespaceRequiresIdIndex(const Database& database, const std::string& ns);

    // Rewrites the extents in place (the storage layer's compaction).
    StatusWith<CompactStats> compact(const CompactOptions* options);

private:
    // One extent of a compaction: copies its documents to fresh space at the
    // end of the collection, their keys into the targets, and frees it.
    void compactExtent(const DiskLoc& diskloc,
                       int extentNumber,
                       const std::vector<IndexAccessMethod*>& indexesToInsertTo,
                       const CompactOptions* options,
                       CompactStats* stats);

    ExtentManager* getExtentManager() const;
    // deleteDocument after its capped check; the record store resolves the
    // record's locations through at when it is given.
    void _deleteDocument(const DiskLoc& loc, bool noWarn, BSONObj* deletedId, CurrentLocations* at);
    // The record and index step of an insert, shared with a moving update.
    StatusWith<DiskLoc> _insertDocument(const BSONObj& doc, bool enforceQuota);
    // Puts the document's keys for loc back into every index after a failed
    // change; nothing is raised.
    void _reindexAfterFailure(const BSONObj& undo, const BSONObj& redo, const DiskLoc& loc, int upTo);

    int _magic;
    const std::string _ns;
    NamespaceDetails* const _details;
    Database* const _database;
    std::unique_ptr<RecordStore> _recordStore;
    CollectionInfoCache _infoCache;
    IndexCatalog _indexCatalog;
    CollectionCursorCache _cursorCache;
};

}  // namespace telvo
