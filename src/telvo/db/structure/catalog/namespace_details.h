// NamespaceDetails: the per-collection catalog entry, stored in place as the
// 496-byte value of a node of the database's namespace file. It holds the
// collection's extent chain ends, its 19 deleted-record lists, statistics,
// padding factor and flags, the capped-collection state and the first ten
// index slots; up to 54 more slots live in at most two extra blocks, values
// of the namespace file too ("<ns>$extra", "<ns>$extrb").
//
// Callers get a pointer into the mapped file from NamespaceIndex::details
// (entries lie at any alignment, so the numbers are Unaligned fields) and
// read the fields directly under at least the database's read lock;
// every change goes through the operations below, under the database's
// write lock, and declares the bytes it writes to the journal first.
#pragma once

#include <cstdint>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/structure/catalog/deleted_record_lists.h"
#include "telvo/db/structure/catalog/index_details.h"
#include "telvo/foundation/string_data.h"
#include "telvo/foundation/unaligned.h"

namespace telvo {

class CappedDocuments;
class CurrentLocations;
class Extent;
class ExtentManager;
class NamespaceIndex;

#pragma pack(push, 1)
class NamespaceDetails {
public:
    static constexpr int NIndexesMax = 64;
    static constexpr int NIndexesExtra = 30;
    static constexpr int NIndexesBase = 10;
    // The stored limit meaning "no document limit".
    static constexpr int kNoCappedDocLimit = 0x7fffffff;

    // Bits of systemFlags and userFlags.
    enum SystemFlags { Flag_HaveIdIndex = 1 << 0 };
    enum UserFlags { Flag_UsePowerOf2Sizes = 1 << 0 };

    // An overflow block of index slots.
    class Extra {
    public:
        // The second block, found through the offset from the owning entry.
        Extra* next(const NamespaceDetails* d) const {
            if (_next == 0)
                return nullptr;
            return reinterpret_cast<Extra*>(reinterpret_cast<char*>(const_cast<NamespaceDetails*>(d)) + _next);
        }
        long long nextOffset() const {
            return _next;
        }
        // A journaled write of the link to the second block.
        void setNext(long long ofs);
        // This block's offset from the owning entry.
        long long ofsFrom(const NamespaceDetails* d) const {
            return reinterpret_cast<const char*>(this) - reinterpret_cast<const char*>(d);
        }

    private:
        friend class NamespaceDetails;
        Unaligned<long long> _next;

    public:
        IndexDetails details[NIndexesExtra];

    private:
        char _reserved[8];
    };

    // A fresh entry: every list and slot null, padding factor 1.0, no
    // document limit, the first new capped record invalid.
    NamespaceDetails(const DiskLoc& loc, bool capped);

    const DiskLoc& firstExtent() const {
        return _firstExtent;
    }
    const DiskLoc& lastExtent() const {
        return _lastExtent;
    }
    const DiskLoc& capExtent() const {
        return _capExtent;
    }
    const DiskLoc& capFirstNewRecord() const {
        return _capFirstNewRecord;
    }
    const DiskLoc& deletedListEntry(int bucket) const {
        return _deletedList[bucket];
    }
    long long dataSize() const {
        return _dataSize;
    }
    long long numRecords() const {
        return _nrecords;
    }
    int lastExtentSize() const {
        return _lastExtentSize;
    }
    int nIndexes() const {
        return _nIndexes;
    }
    // Asks for the lines of the counts and first index slots, the flags and
    // the builds in progress, which a check of the entry's indexes reads: a
    // hint for a reader of many entries, which reads nothing.
    void prefetchIndexCounts() const {
        __builtin_prefetch(&_nIndexes);
        __builtin_prefetch(&_systemFlags);
        __builtin_prefetch(&_indexBuildsInProgress);
    }
    int indexBuildsInProgress() const {
        return _indexBuildsInProgress;
    }
    int getTotalIndexCount() const {
        return _nIndexes + _indexBuildsInProgress;
    }
    bool isCapped() const {
        return _isCapped != 0;
    }
    double paddingFactor() const {
        return _paddingFactor;
    }
    int systemFlags() const {
        return _systemFlags;
    }
    bool isSystemFlagSet(int flag) const {
        return (_systemFlags & flag) != 0;
    }
    int userFlags() const {
        return _userFlags;
    }
    bool isUserFlagSet(int flag) const {
        return (_userFlags & flag) != 0;
    }
    unsigned long long multiKeyIndexBits() const {
        return _multiKeyIndexBits;
    }
    bool isMultikey(int i) const {
        return (_multiKeyIndexBits & (1ULL << i)) != 0;
    }

    void setFirstExtent(const DiskLoc& loc);
    void setLastExtent(const DiskLoc& loc);
    void setFirstExtentInvalid();
    void setLastExtentInvalid();
    void setLastExtentSize(int newMax);
    // Adds to both statistics under one declaration.
    void incrementStats(long long dataSizeIncrement, long long numRecordsIncrement);
    void setStats(long long dataSize, long long numRecords);
    // Nothing for a capped collection or an unchanged value.
    void setPaddingFactor(double paddingFactor);
    // Whether the flags changed.
    bool setUserFlag(int flags);
    bool clearUserFlag(int flags);
    bool replaceUserFlags(int flags);
    void setSystemFlag(int flag);
    void clearSystemFlag(int flag);

    // For an entry just added (whose node the add declared): stores the
    // limit, no limit for max <= 0 or the int64 maximum; message assertion
    // 16499 for 2^31 or more.
    void setMaxCappedDocs(long long max);
    // Replaces a non-positive or maximal value by no limit; whether it is
    // below 2^31.
    static bool isValidMaxCappedDocs(long long* max);
    // The limit; the int64 maximum without one.
    long long maxCappedDocs() const;
    bool capLooped() const;

    // The first (last) record of the extents from startExtent (null: the
    // first or last extent) along the chain.
    DiskLoc firstRecord(const DiskLoc& startExtent = DiskLoc()) const;
    DiskLoc lastRecord(const DiskLoc& startExtent = DiskLoc()) const;

    // Bytes to allocate for a record of minRecordSize bytes, header included.
    int recordAllocationSize(int minRecordSize);

    // Slot i: 0 to 9 inline, 10 to 39 in the first extra block, 40 and up in
    // the second. A missing block is message assertion 14045 / 14824, or
    // the quiet 13283 / 14823 when missingExpected.
    IndexDetails& idx(int i, bool missingExpected = false);
    const IndexDetails& idx(int i, bool missingExpected = false) const;
    // The slot after the completed and in-progress ones, allocating its
    // extra block in the database's namespace file when needed.
    IndexDetails& nextIndexSlot(StringData thisns, NamespaceIndex& ni);
    // Adds extra block (countSoFar - 10) / 30 of this entry to the namespace
    // file and links it.
    Extra* allocExtra(StringData thisns, NamespaceIndex& ni, int countSoFar);
    // After this entry was copied from src under a new name: gives it copies
    // of src's extra blocks.
    void copyExtraBlocksFrom(StringData thisns, NamespaceIndex& ni, NamespaceDetails* src);
    Extra* extra() const {
        if (_extraOffset == 0)
            return nullptr;
        return reinterpret_cast<Extra*>(reinterpret_cast<char*>(const_cast<NamespaceDetails*>(this)) + _extraOffset);
    }

    // Removes slot i, moving the later slots and multikey bits down.
    void removeIndexSlot(int i);
    void swapIndexSlots(int a, int b);
    // Whether the bit changed; message assertion 16577 for i of 64 or more.
    bool setIndexMultikey(int i, bool multikey = true);
    // The slot whose specification is named name, or -1.
    int _catalogFindIndexByName(StringData name, bool includeBackgroundInProgress = false) const;

    // A capped entry of the older layout: its cap extent at file 0, offset 0
    // (no extent can lie there), one deleted list per bucket. Readers take
    // it as it is: such an entry has not looped (capLooped is false), so its
    // records read in extent order, the order the conversion keeps.
    bool isOldCappedLayout() const;
    // Converts a capped entry of the older layout into one chain of free
    // records; nothing for any other entry. Writes: the caller holds the
    // database's write lock. Every capped allocation, free and truncation
    // converts first, so no writer sees the older layout.
    void migrateOldCappedLayout();

    // Allocation inside the collection's extents.
    //
    // The start of a free region of at least len bytes (rounded up to 4),
    // taken out of the lists and split when the rest is worth keeping; the
    // record keeps the region's final lengthWithHeaders. Null when no region
    // fits. A capped collection must pass its collection. With record, the
    // record at the start is stored there as the allocation's own checked
    // lookup of that location found it, so that the caller need not look
    // it up again. at resolves the allocation's locations, for a caller
    // that goes on to resolve more in the namespace's files.
    DiskLoc alloc(CappedDocuments* collection, StringData ns, int len, Record** record = nullptr);
    DiskLoc alloc(CurrentLocations& at, CappedDocuments* collection, StringData ns, int len, Record** record);
    // The smallest fitting region of a short search from len's bucket up,
    // unlinked unless peekOnly; null when none. Ends the process (16469) on
    // a corrupt list link.
    DiskLoc allocFromDeletedLists(int len, bool peekOnly);
    // As above, the regions resolved by at; *region (when given) receives
    // the region found, as at's checked lookup of it found it.
    DiskLoc allocFromDeletedLists(CurrentLocations& at, int len, bool peekOnly, DeletedRecord** region);
    // Gives the free region d, at dloc, to the lists (for a capped
    // collection, to its one chain). at resolves the chain's locations for
    // a caller that has one for the namespace's files.
    void addDeletedRecord(DeletedRecord* d, const DiskLoc& dloc);
    void addDeletedRecord(CurrentLocations& at, DeletedRecord* d, const DiskLoc& dloc);
    // Empties all 19 lists.
    void clearDeletedLists();
    // Logs, for the first few calls in the process, why a capped collection
    // could not make room for len bytes, and verifies that len is at least a
    // fifth of the last extent's size.
    void reportCappedNoRoom(StringData ns, int len);
    // The extent at loc, reached along a link of ns's chain of extents read
    // from a data file that may be damaged, stored in the extent at
    // linkedFrom (null: in the namespace entry): a null link, one to a file
    // that is not open or to bytes without an extent's signature is user
    // assertion InvalidLength naming the data file and the location. An
    // offset inside a file's header or past its end stays 13440, as every
    // read of an extent there gives it.
    static const Extent* chainedExtent(const ExtentManager& extents, const DiskLoc& loc, const DiskLoc& linkedFrom,
                                       StringData ns);
    void setCapExtent(const DiskLoc& loc);

    // Capped collections: lists 0 and 1 are the one chain of every free
    // record, in extent ring order, and the last free record before the cap
    // extent's (null when the cap extent's begin the chain; invalid until
    // the first capped allocation).
    const DiskLoc& cappedAllDeletedRecords() const {
        return _deletedList[0];
    }
    const DiskLoc& cappedLastDelRecLastExtent() const {
        return _deletedList[1];
    }
    // The link that leads to the cap extent's first free record; declare it
    // to the journal before writing through it.
    DiskLoc& firstDeletedInCapExtent();
    Extent* theCapExtent() const;
    // Whether the free record at dl lies in the cap extent (verify on null).
    bool isInCapExtent(const DiskLoc& dl) const;
    bool nextDeletedIsInCapExtent(const DiskLoc& dl) const;

    // A free record of at least len + 24 bytes taken out of the chain,
    // deleting the oldest documents to make room; null when there is none.
    // UserException 16328 for a document larger than the collection.
    DiskLoc cappedAlloc(CappedDocuments& collection, StringData ns, int len);
    // Deletes the newest documents of collection, the owner of this entry,
    // until end is the newest (with inclusive, end goes too); UserException
    // 13415 rather than deleting the last one.
    void truncateCappedAfter(CappedDocuments& collection, DiskLoc end, bool inclusive);
    // The entry's part of emptying a capped collection (emptyCappedCollection
    // in the catalog, which first drops the indexes and builds them again
    // afterwards): no documents, statistics and flags reset, and every extent
    // one free record again, in ring order.
    void emptyCappedExtents(StringData ns);

private:
    // The capped code below resolves its locations through at, one lookup of
    // the current extent manager for a run of them; the public forms above
    // make their own.
    DiskLoc& firstDeletedInCapExtent(CurrentLocations& at);
    Extent* theCapExtent(CurrentLocations& at) const;
    bool isInCapExtent(CurrentLocations& at, const DiskLoc& dl) const;
    bool nextDeletedIsInCapExtent(CurrentLocations& at, const DiskLoc& dl) const;
    // The last free record of the capped chain, which is not empty; user
    // assertion InvalidLength when its links loop.
    DiskLoc lastCappedFreeRecord(CurrentLocations& at);
    // Declares d's header to the journal and marks its data freed; d's
    // header may be written after.
    static void markFreed(DeletedRecord* d);
    // addDeletedRecord once extents are no longer added: d goes in front of
    // the cap extent's free records, whose first link (firstDeletedInCapExtent)
    // the caller has.
    void pushCapExtentFreeRecord(DiskLoc& capExtentFirstLink, DeletedRecord* d, const DiskLoc& dloc);

    // A free record taken out of the cap extent's part of the chain, with
    // the link that leads to that part, both as the walk found them: the
    // catalog entry's allocation gives the rest of the record back through
    // that link. Null loc when no room can be made.
    struct CappedAllocation {
        DiskLoc loc;
        DeletedRecord* record = nullptr;
        DiskLoc* capExtentFirstLink = nullptr;
    };
    // A free record of the cap extent's part of the chain, not yet taken
    // out: the link that leads to it, and the link that leads to that part.
    // Null loc and record when there is none.
    struct CapExtentFit {
        DiskLoc loc;
        DeletedRecord* record = nullptr;
        DiskLoc* link = nullptr;
        DiskLoc* capExtentFirstLink = nullptr;
    };
    CappedAllocation cappedAlloc(CurrentLocations& at, CappedDocuments& collection, StringData ns, int len);
    void moveToNextCapExtent(CurrentLocations& at, StringData ns);
    // These two are defined in line in the capped allocation's file, the
    // one that calls them.
    inline CappedAllocation allocFromCapExtent(CurrentLocations& at, int len);
    // Unlinks fit's record, whose next link becomes invalid.
    inline CappedAllocation takeCapExtentFreeRecord(const CapExtentFit& fit);
    // After the cap extent moved backwards.
    void resetLastDelRecLastExtent();
    // Joins the cap extent's free records that lie side by side. With len
    // above 0, answers the first of them in the chain, as the merge leaves
    // it, of at least len bytes and a capped allocation's remainder: the one
    // allocFromCapExtent(at, len) would take next.
    CapExtentFit mergeCapExtentFreeRecords(CurrentLocations& at, int len = 0);

    // The index catalog changes the index counts as indexes are built and
    // dropped, each write declared to the journal.
    friend class IndexCatalog;
    friend class IndexCatalogEntry;

    // One declaration of this entry and all its extra blocks.
    void declareWriteWithExtras();
    // Declares the whole entry and answers it.
    NamespaceDetails* writableDetails();

    DiskLoc _firstExtent;
    DiskLoc _lastExtent;
    DiskLoc _deletedList[Buckets];
    Unaligned<long long> _dataSize;
    Unaligned<long long> _nrecords;
    Unaligned<int> _lastExtentSize;
    Unaligned<int> _nIndexes;
    IndexDetails _indexes[NIndexesBase];
    Unaligned<int> _isCapped;
    Unaligned<int> _maxDocsInCapped;
    Unaligned<double> _paddingFactor;
    Unaligned<int> _systemFlags;
    DiskLoc _capExtent;
    DiskLoc _capFirstNewRecord;
    Unaligned<unsigned short> _dataFileVersion;
    Unaligned<unsigned short> _indexFileVersion;
    Unaligned<unsigned long long> _multiKeyIndexBits;
    Unaligned<unsigned long long> _reservedA;
    Unaligned<long long> _extraOffset;
    Unaligned<int> _indexBuildsInProgress;
    Unaligned<int> _userFlags;
    char _reserved[72];
};
#pragma pack(pop)

static_assert(sizeof(NamespaceDetails) == 496);
static_assert(sizeof(NamespaceDetails::Extra) == sizeof(NamespaceDetails));

// Whether a client may write (or read) the system namespace ns: exactly
// "local.system.replset", a "system.users" collection, four "admin" system
// collections, or a "system.js" collection (a write to which makes every
// script scope reload its stored functions).
bool isLegalClientSystemNamespace(StringData ns, bool write);

}  // namespace telvo
