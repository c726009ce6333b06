// ExtentManager: the data files of one open database, "<db>.0", "<db>.1"
// and so on, its free list of extents, and the translation of a DiskLoc
// into a pointer into their private views. The database owns one; it opens
// the existing files when the database opens and creates new files as the
// database grows. It is the only place where space is taken from the data
// files: extents come from the free list first, then from a file's unused
// area, then from a new file; space is never given back to a file, freed
// extent chains go to the free list.
//
// It has no lock of its own: changes happen under the database's write
// lock, navigation under at least its read lock. Every change to mapped
// bytes is declared to the journal first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/status_with.h"
#include "telvo/foundation/unaligned.h"

namespace telvo {

class Extent;
class ExtentManager;
class NamespaceDetails;

// The records and extents one scan has met, counted so that record or
// extent links of a damaged file that loop end the scan with an error
// instead of running it forever. A scan counts each record it reaches;
// records that name one extent, met one after the other, form a run of that
// extent. A run longer than the extent can hold records, or more runs than
// the data files can hold extents, is only possible when links loop: user
// assertion InvalidLength naming the record and its data file.
//
// That a sound scan is never refused, also when it yields and others write
// meanwhile: take the records the scan has met since its counts last
// started. While nothing is deleted, every one of them is still stored, each
// in its own bytes, so those of one run, records inserted during the
// scan's yields included, all lie at once inside their extent, and there
// are at most as many as the smallest sound record fits in its body. A scan
// meets the extents of its chain in chain order, one run each (the capped
// ring's cap extent two, for which the room of a file's header, two
// smallest extents, leaves place), and extents are never taken from a chain
// under an open scan (that kills it); the limit on runs is the extent count
// of the files as they are when the count reaches it, so extents and files
// added during yields are allowed for. A deletion frees bytes that later
// records may reuse, so the owner of a scan that yields passes on every
// deletion it is told of (restart), and the counts start afresh.
//
// Costs a counter and a few compares per record; it belongs to one scan.
//
// A scan that steps by nextScannedRecord also keeps here what the check of
// its run's first record proved of the run's extent and file (the file
// open, the extent sound and inside it): the run's later records are then
// checked against those bounds, the same checks in effect, without the file
// and the extent being looked at again. The proof lasts until the scan
// yields (forgetProvenExtent), is told of a deletion (restart) or enters
// another run.
class ScanLoopGuard {
public:
    // Counts the record at loc, whose numbers scannedRecord answered.
    void count(const ExtentManager& extents, const DiskLoc& loc, const Record::Fields& fields) {
        if (fields.extentOfs == _extentOfs && loc.a() == _file) {
            if (++_records > _recordLimit)
                refuseRecordLoop(extents, loc);
            return;
        }
        enterRun(extents, loc, fields.extentOfs);
    }
    // A record is about to be deleted.
    void restart() {
        _file = -1;
        _runs = 0;
        forgetProvenExtent();
    }
    // The scan is about to yield: what others write meanwhile is checked
    // afresh.
    void forgetProvenExtent() {
        _provenFirstOfs = kNoProvenOffset;
        _provenRecordRoom = 0;
    }

private:
    friend class ExtentManager;

    void enterRun(const ExtentManager& extents, const DiskLoc& loc, int extentOfs);
    [[noreturn]] void refuseRecordLoop(const ExtentManager& extents, const DiskLoc& loc) const;
    // Whether the record at loc passes, within the run's proven extent, the
    // checks scannedRecord makes of a record and its links, and counts in
    // the run without refusal; if so counts it and stores its numbers. False
    // leaves the count as it was, for scannedRecord to check the record.
    bool soundInProvenExtent(const DiskLoc& loc, Record::Fields* fields);
    // The proof of the run's extent, which ends at extentEnd, in the file
    // whose bytes start at fileStart; the run's first record, which lies
    // inside the extent after its header, has just been counted.
    void holdProvenExtent(const char* fileStart, long long fileLength, long long extentEnd);

    // The run's extent as proven: its file's number, the file's first
    // byte, the offset past the extent, and the ranges soundInProvenExtent
    // tests each in one unsigned comparison: the offsets past the extent's
    // header at which a smallest record still fits (from _provenFirstOfs,
    // at most _provenRecordRoom on) and the link offsets whose record
    // header lies inside the file (from the file's header on, at most
    // _provenLinkRoom on). Both rooms are at least 0: the run's first
    // record lies in the extent, and its file holds it. While nothing is
    // proven, _provenFirstOfs is kNoProvenOffset and the room 0, which no
    // offset an int holds passes.
    static constexpr long long kNoProvenOffset = 1LL << 40;
    int _provenFile = -1;
    const char* _provenFileStart = nullptr;
    long long _provenExtentEnd = 0;
    long long _provenFirstOfs = kNoProvenOffset;
    unsigned long long _provenRecordRoom = 0;
    unsigned long long _provenLinkRoom = 0;
    int _file = -1;
    int _extentOfs = -1;
    long long _records = 0;
    long long _recordLimit = 0;
    long long _runs = 0;
    long long _runLimit = 0;
};

class ExtentManager {
public:
    ExtentManager(const std::string& dbname, const std::string& path, bool directoryPerDB);
    // Closes every data file.
    ~ExtentManager();

    ExtentManager(const ExtentManager&) = delete;
    ExtentManager& operator=(const ExtentManager&) = delete;

    // Opens the consecutive initialized files 0, 1, 2 ... found on disk. A
    // file that exists but cannot be opened (or whose size no data file has)
    // is a failure whose reason names the file.
    Status init();

    // The path of data file n.
    std::string fileName(int n) const;

    // Data file n, opening or creating it (at least sizeNeeded bytes for
    // extents, and never smaller than file n - 1); with preallocateOnly only
    // asks for its preallocation and answers null. Creating a file needs
    // this database's write lock.
    DataFile* getFile(int n, int sizeNeeded = 0, bool preallocateOnly = false);

    int numFiles() const {
        return static_cast<int>(_files.size());
    }
    // A new last file of at least sizeNeeded bytes for extents; with
    // preallocateNextFile the file after it is asked for too.
    DataFile* addAFile(int sizeNeeded, bool preallocateNextFile);
    // Asks for the preallocation of the next file number.
    void preallocateAFile();
    // Bytes on disk of files 0, 1, 2 ... up to the first missing number.
    long long fileSize() const;

    void flushFiles(bool sync);

    // Closes and forgets every data file.
    void reset();

    // Installs the database's free list of extents (the entry of
    // "<db>.$freelist"); a later call must install the same entry.
    void initFreeList(NamespaceDetails* freeListDetails);
    bool hasFreeList() const {
        return _freeListDetails != nullptr;
    }
    // Logs the extents of the free list.
    void printFreeList() const;

    // Adds an extent of about size bytes (from the free list, else a new
    // one) at the end of the extent chain of ns, whose entry is details, and
    // gives its space to the collection's free lists. quotaMax limits the
    // number of files (0: no limit): UserException 12501 "quota exceeded";
    // MsgAssertionException 14810 when no file can hold the extent.
    Extent* increaseStorageSize(const std::string& ns, NamespaceDetails* details, int size, int quotaMax);
    // A new extent of size bytes (quantized) carved from a data file, its
    // body one free block, owned by no namespace yet.
    DiskLoc createExtent(int size, int quotaMax);
    // An extent of the free list whose length is close to approxSize, taken
    // off the list (its own links left as they were); null when none is.
    DiskLoc allocFromFreeList(int approxSize, bool capped);
    // Moves the whole chain firstExt .. lastExt to the front of the free
    // list; both null: nothing.
    void freeExtents(DiskLoc firstExt, DiskLoc lastExt);

    // The record at loc. An offset inside the header or beyond the file is
    // user assertion 13440.
    Record* recordFor(const DiskLoc& loc) const;
    // The record of the document at loc, a location that a damaged index or
    // file may have given: recordFor's checks and failures, then the record
    // inside its file and extent and the document's size inside the record,
    // as checkedDocumentAt checks them, a failure being user assertion
    // InvalidLength with checkedDocumentAt's reason; then the document's
    // validation (checkDocument). Nothing outside the file's mapping is read.
    Record* documentRecordFor(const DiskLoc& loc) const;
    // The record at loc with documentRecordFor's checks of the record and
    // their failures, but not the document's validation: for a caller that
    // uses the record and not the document in it.
    Record* checkedRecordFor(const DiskLoc& loc) const;
    // The same, leaving in *fields the record's numbers, which the checks
    // read: *fields and the extent at fields->extentOfs of loc's file are
    // sound for as long as nothing writes the record's or the extent's
    // header.
    Record* checkedRecordWithFields(const DiskLoc& loc, Record::Fields* fields) const;
    // The document stored in the record at loc, a location read from a file
    // that may be damaged, checked before any of it is used: loc names an
    // open data file, the record lies inside that file and inside the extent
    // its header names, the document's size fits the record and the document
    // passes validateBSON. The failure's reason names the data file and the
    // location; nothing outside the file's mapping is read. The document
    // points into the mapping.
    StatusWith<BSONObj> checkedDocumentAt(const DiskLoc& loc) const;
    // Asks for the first bytes of the record at loc, its header and the
    // start of its document, when loc lies inside an open file's mapping: a
    // hint, which changes nothing and reads nothing there.
    void prefetchRecord(const DiskLoc& loc) const;
    // A scan's steps over files that may be damaged, each checked before
    // its bytes are used. A failure is user assertion InvalidLength naming
    // the location and the data file (the document's validation: its own
    // code, as checkDocument). scannedRecord: the record at loc as
    // checkedDocumentAt checks it, its links to the records before and after
    // it in its extent -1 or inside the file, then its document
    // (checkDocument); answers its numbers. scannedExtent: the extent at loc as
    // checkedExtentAt checks it. nextScannedRecord: the record after
    // (direction 1) or before (-1) the scannedRecord at loc, continuing into
    // the following (preceding) extents that hold records, each a
    // scannedExtent; null at the chain's end. With a guard, scannedRecord
    // and nextScannedRecord count the record at loc as the guard's scan's
    // next. With data, nextScannedRecord stores there the data of the record
    // at loc as its check read it.
    Record::Fields scannedRecord(const DiskLoc& loc, ScanLoopGuard* guard = nullptr) const;
    const Extent* scannedExtent(const DiskLoc& loc) const;
    DiskLoc nextScannedRecord(const DiskLoc& loc,
                              int direction,
                              ScanLoopGuard* guard = nullptr,
                              const char** data = nullptr) const {
        // One read of the record's numbers serves its check and the step; a
        // record inside the guard's proven extent is stepped in line.
        Record::Fields fields;
        if (guard != nullptr && guard->soundInProvenExtent(loc, &fields)) [[likely]] {
            checkDocument(loc, fields.data);
            return stepFrom(guard->_provenFile, fields, direction, data);
        }
        return nextUnprovenRecord(loc, direction, guard, data);
    }
    // The smallest sound record of a document: its header and an empty
    // document.
    static constexpr int kMinDocumentRecordLength = Record::HeaderSize + kEmptyBSONObjSize;
    // The most extents the open data files can hold: no sound walk along
    // extent links meets more. refuseExtentLoop is the user assertion
    // InvalidLength of a walk that reached loc past that many extents.
    long long maxExtentCount() const;
    [[noreturn]] void refuseExtentLoop(const DiskLoc& loc, long long maxExtents) const;
    // The data of the record at loc, a location read from a file that may be
    // damaged, checked before any of it is used: loc names an open data
    // file and a record whose header and first dataLength bytes of data lie
    // inside that file. The failure's reason names the data file and the
    // location; nothing outside the file's mapping is read.
    StatusWith<const char*> checkedRecordData(const DiskLoc& loc, int dataLength) const;
    // The extent at loc, a location read from a file that may be damaged:
    // loc names an open data file, the whole extent (its stored length,
    // header included) lies inside that file and its signature is sound.
    // The failure's reason names the data file and the location.
    StatusWith<const Extent*> checkedExtentAt(const DiskLoc& loc) const;
    // The length bytes at loc, a location read from a file that may be
    // damaged: OK when loc names an open data file and the range lies after
    // the file's header and inside the file; otherwise a failure
    // (InvalidLength) whose reason names the location and the file. Nothing
    // is read.
    StatusWith<const char*> checkedBytesAt(const DiskLoc& loc, long long length) const;
    // checkedBytesAt's bytes when it finds them sound; null where it fails,
    // for the reader that then asks checkedBytesAt for the reason. Nothing
    // is read.
    const char* bytesInFileOrNull(const DiskLoc& loc, long long length) const;
    // The first extent the open data files hold that is not on the free
    // list, asked of files that may be damaged: the free list's chain is
    // followed from its entry, then each file's extent area (from behind its
    // header up to the start of its unused space) is walked extent by
    // extent, every extent checked as checkedExtentAt checks it. A null
    // location when every extent is on the free list or no file holds one;
    // a failure whose reason names the data file and the location when the
    // chain or an area holds something that is no sound extent.
    StatusWith<DiskLoc> firstExtentOutsideFreeList() const;
    // loc and, when loc names an open data file, that file's path: how
    // errors about a stored location name it.
    std::string locationInFile(const DiskLoc& loc) const;
    // The extent at loc, its signature checked unless asked not to. An
    // offset inside the file's header, or one whose extent header would end
    // beyond the file, is user assertion 13440.
    Extent* getExtent(const DiskLoc& loc, bool doSanityCheck = true) const;
    // The extent that holds the record at loc.
    DiskLoc extentLocFor(const DiskLoc& loc) const;
    Extent* extentFor(const DiskLoc& loc) const;
    // The neighbouring extents of a chain, or null at its ends.
    Extent* getNextExtent(Extent* e) const;
    Extent* getPrevExtent(Extent* e) const;
    // The neighbouring record in the same extent, or null. A stored offset
    // below 8 in absolute value is corruption: the process ends (16967 for
    // the next, 16968 for the previous record).
    DiskLoc getNextRecordInExtent(const DiskLoc& loc) const;
    DiskLoc getPrevRecordInExtent(const DiskLoc& loc) const;
    // The neighbour at offset ofs of loc's file, as those two read it from
    // a record's link: null for -1, corruptionCode's fatal assertion for an
    // offset below 8 in absolute value.
    DiskLoc recordAtStoredOffset(const DiskLoc& loc, int ofs, int corruptionCode) const;
    // The same, continuing into the following (preceding) extents that
    // hold records; refuseExtentLoop's user assertion when that walk meets
    // more than maxExtentCount extents.
    DiskLoc getNextRecord(const DiskLoc& loc) const;
    DiskLoc getPrevRecord(const DiskLoc& loc) const;
    // The first record of the extent at extentLoc or of the first extent
    // after it that holds records, each reached as a scannedExtent and
    // counted against maxExtentCount; null past the chain's end.
    // lastRecordFrom mirrors it backwards.
    DiskLoc firstRecordFrom(DiskLoc extentLoc) const;
    DiskLoc lastRecordFrom(DiskLoc extentLoc) const;

    // Rounds an extent size up to a multiple of 4096, within 4096 ..
    // Extent::maxSize().
    static int quantizeExtentSize(int size);

private:
    friend class CurrentLocations;

    // getExtent's sanity check failed: verify "e->isOk()".
    [[noreturn]] static void refuseInsaneExtent();
    DataFile* openFileFor(const DiskLoc& loc) const;
    // The bytes at loc, which must hold headerSize of them after the file's
    // header and inside the file: recordFor's checks and failures.
    char* headerAt(const DiskLoc& loc, int headerSize) const;
    // The checks of checkedDocumentAt before the document's validation; on
    // success fields holds the record's numbers.
    Status checkRecord(const DiskLoc& loc, Record::Fields* fields) const;
    // The same checks in the same order, with compares only: whether
    // checkRecord passes, storing fields and the file's length. A scan's
    // every step asks; checkRecord tells what is wrong.
    bool recordIsSound(const DiskLoc& loc, Record::Fields* fields, long long* fileLength) const;
    // checkedRecordFor, leaving the record's numbers in *fields.
    Record* checkedRecordFor(const DiskLoc& loc, Record::Fields* fields) const;
    // A scanned record that recordIsSound refused: checkRecord's user
    // assertion, or, for a record a file just opened now holds, its fields and
    // the file's length. Out of line, so that a sound scan's step carries
    // none of the messages.
    long long rescannedRecord(const DiskLoc& loc, Record::Fields* fields) const;
    // The user assertion of a scanned record whose link (to the next record
    // when next, else to the previous) leads outside the file.
    [[noreturn]] void refuseRecordLink(const DiskLoc& loc, bool next, long long link, long long fileLength) const;
    // The document of a record whose size checks passed, validated before a
    // matcher, an update or a reply walks its elements by their own sizes: a
    // failure is the validation's user assertion, naming the location and
    // the data file.
    // The verdict alone is found on the way every document takes;
    // refuseDocument, out of line, asks validateBSON for the reason of a
    // refused one and raises the assertion with it (validateBSON's verdict
    // holds, should the two ever differ).
    void checkDocument(const DiskLoc& loc, const char* data) const {
        if (!isValidBSONDocumentOfItsSize(data, loadUnaligned<std::int32_t>(data))) [[unlikely]]
            refuseDocument(loc, data);
    }
    void refuseDocument(const DiskLoc& loc, const char* data) const;
    // nextScannedRecord of a record the guard (if any) has not proven:
    // scannedRecord's checks and count, and with a guard the proof of the
    // record's extent held, then the step.
    DiskLoc nextUnprovenRecord(const DiskLoc& loc, int direction, ScanLoopGuard* guard, const char** data) const;
    // nextScannedRecord's step from the checked record of file whose
    // numbers are fields: its data into *data (when data is not null), then
    // its link in the direction, or past the end of its extent the next
    // record of the extents that follow (recordPastExtent).
    DiskLoc stepFrom(int file, const Record::Fields& fields, int direction, const char** data) const {
        if (data)
            *data = fields.data;
        const int link = direction == 1 ? fields.nextOfs : fields.prevOfs;
        if (link != -1) [[likely]] {
            // A scan's records mostly lie one after the other: the bytes a
            // few records on are fetched ahead of the step, so that they
            // are near when it reaches them. A prefetch never faults,
            // wherever it points.
            const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(fields.data) +
                                         (direction == 1 ? kScanPrefetchBytes : -kScanPrefetchBytes);
            __builtin_prefetch(reinterpret_cast<const void*>(ahead));
            return DiskLoc(file, link);
        }
        return recordPastExtent(DiskLoc(file, fields.extentOfs), direction);
    }
    // The first record (direction 1) of the extents after the one at
    // extentLoc, a scannedExtent, or the last (-1) of those before it.
    DiskLoc recordPastExtent(const DiskLoc& extentLoc, int direction) const;
    // How far ahead of the record it reads a scan's step prefetches.
    static constexpr int kScanPrefetchBytes = 1024;
    // Carves the extent of createExtent from file fileNo.
    DiskLoc createExtentInFile(int fileNo, DataFile* f, int size, int quotaMax);

    const std::string _dbname;
    const std::string _path;
    const bool _directoryPerDB;
    std::vector<std::unique_ptr<DataFile>> _files;
    NamespaceDetails* _freeListDetails = nullptr;
};

inline bool ScanLoopGuard::soundInProvenExtent(const DiskLoc& loc, Record::Fields* fields) {
    // recordIsSound's checks, those of the file and the extent answered by
    // the proof: a record inside the proven extent lies inside its file. A
    // range whose two ends are known is tested as one unsigned comparison
    // of the distance from its low end, which is past the high end's
    // distance exactly when the value lies outside.
    const auto outside = [](long long value, long long low, unsigned long long room) {
        return static_cast<unsigned long long>(value - low) > room;
    };
    // The file number compared as stored: while an extent is proven its
    // file is open, which a null or invalid location never names.
    if (!loc.sameFile(DiskLoc(_provenFile, 0)))
        return false;
    const long long ofs = loc.getOfs();
    // At least the extent's header on, and a smallest record fits before
    // the extent's end.
    if (outside(ofs, _provenFirstOfs, _provenRecordRoom))
        return false;
    // Kept in locals, and stored only for a record that passes.
    const Record::Fields read = reinterpret_cast<const Record*>(_provenFileStart + ofs)->fields();
    // A length of at least the smallest record's that ends inside the
    // extent, whose room past ofs the test above has proven at least 0.
    const long long recordLength = read.lengthWithHeaders;
    if (read.extentOfs != _extentOfs ||
        outside(recordLength, ExtentManager::kMinDocumentRecordLength,
                static_cast<unsigned long long>(_provenExtentEnd - ExtentManager::kMinDocumentRecordLength - ofs)))
        return false;
    // A document of at least the empty one's size inside the record's
    // data, which is at least that large.
    const long long documentSize = loadUnaligned<std::int32_t>(read.data);
    if (outside(documentSize, kEmptyBSONObjSize,
                static_cast<unsigned long long>(recordLength - Record::HeaderSize - kEmptyBSONObjSize)))
        return false;
    // scannedRecord's checks of the links.
    const auto inFile = [this, &outside](long long link) {
        return link == -1 || !outside(link, DataFileHeader::HeaderSize, _provenLinkRoom);
    };
    if (!inFile(read.nextOfs) || !inFile(read.prevOfs) || _records >= _recordLimit)
        return false;
    ++_records;
    *fields = read;
    return true;
}

// The extent manager of the calling thread's current database, through
// which DiskLoc::rec, drec, ext and obj reach their bytes. The catalog
// installs the lookup (its client context knows the current database).
// Failed assertion "c" on a thread without a client record, "database"
// where there is no current database.
using CurrentExtentManagerLookup = ExtentManager* (*)();
void setCurrentExtentManagerLookup(CurrentExtentManagerLookup lookup);
// The lookup in force, so that a test can put it back.
CurrentExtentManagerLookup currentExtentManagerLookup();
ExtentManager& currentExtentManager();

// DiskLoc's rec, drec and ext for a run of resolutions on one thread: the
// current extent manager is looked up at the first resolution and kept for
// the others, which code that follows many locations in a row (the capped
// allocation) would otherwise repeat for each. Every resolution makes the
// checks of DiskLoc's, in its order and with its messages. A value on the
// stack; it must not be used after the thread's current database changes.
// A value made over a given extent manager resolves into that manager's
// files instead, and must not be used after they close; its recordFor and
// getExtent make the checks of the manager's own, with their messages.
//
// The start and mapped length of the data file last resolved into are kept
// too: a location in that file whose header lies inside it resolves with
// two compares, and any other goes the extent manager's way, which makes
// the checks and raises their failures. That is sound for as long as the
// value may be used: an open data file's mapping keeps its address and
// length until the database closes (journaling's remapping of the private
// view maps it again in place), adding a file leaves the open ones where
// they are, and closing the database changes the thread's current
// database, after which the value is not used.
class CurrentLocations {
public:
    CurrentLocations() = default;
    explicit CurrentLocations(ExtentManager& manager) : _manager(&manager) {}

    Record* rec(const DiskLoc& loc) {
        if (loc.isNull())
            verifyFailed("a() != -1", TELVO_SOURCE_FILE, __LINE__);
        return reinterpret_cast<Record*>(headerAt(loc, Record::HeaderSize));
    }
    // The record of the document at loc (ExtentManager::documentRecordFor).
    Record* documentRec(const DiskLoc& loc) {
        if (loc.isNull())
            verifyFailed("a() != -1", TELVO_SOURCE_FILE, __LINE__);
        return manager().documentRecordFor(loc);
    }
    DeletedRecord* drec(const DiskLoc& loc) {
        if (loc.isNull())
            verifyFailed("_a != -1", TELVO_SOURCE_FILE, __LINE__);
        return reinterpret_cast<DeletedRecord*>(headerAt(loc, Record::HeaderSize));
    }
    Extent* ext(const DiskLoc& loc) {
        if (loc.isNull())
            verifyFailed("a() != -1", TELVO_SOURCE_FILE, __LINE__);
        return getExtent(loc);
    }
    // ExtentManager::recordFor and getExtent (with its sanity check). The
    // null location never matches the kept file, so its refusal is the
    // manager's own.
    Record* recordFor(const DiskLoc& loc) {
        return reinterpret_cast<Record*>(headerAt(loc, Record::HeaderSize));
    }
    Extent* getExtent(const DiskLoc& loc) {
        Extent* const e = reinterpret_cast<Extent*>(headerAt(loc, Extent::HeaderSize));
        if (!e->isOk()) [[unlikely]]
            ExtentManager::refuseInsaneExtent();
        return e;
    }
    // Whether the value was made over manager, and so resolves into its
    // files with its checks.
    bool resolvesInto(const ExtentManager& manager) const {
        return _manager == &manager;
    }
    // For a value kept past the run it was made for (a capped collection's
    // record store keeps one from insert to insert): the kept file stays
    // only while the manager's file of that number is mapped at the kept
    // start with the kept length, which is all that its resolutions rely
    // on; otherwise the next resolution goes the manager's way again.
    void keepFileOnlyIfStillMapped();
    // rec (nullCheck "a() != -1") and drec ("_a != -1") of a value that
    // resolves one location only, DiskLoc's own: the same checks, with
    // nothing kept for a next resolution that never comes.
    static Record* recordOnce(const DiskLoc& loc, const char* nullCheck) {
        if (loc.isNull())
            verifyFailed(nullCheck, TELVO_SOURCE_FILE, __LINE__);
        return currentExtentManager().recordFor(loc);
    }

private:
    ExtentManager& manager() {
        if (!_manager)
            _manager = &currentExtentManager();
        return *_manager;
    }
    // ExtentManager::headerAt's answer for loc, which is not null. The kept
    // file's test is all that the callers' loops carry; the rest is out of
    // line.
    char* headerAt(const DiskLoc& loc, int headerSize) {
        const long long ofs = loc.getOfs();
        if (loc.sameFile(_file) && ofs >= DataFileHeader::HeaderSize && ofs <= _fileLength - headerSize) [[likely]]
            return _fileStart + ofs;
        return headerInAnotherFile(loc, headerSize);
    }
    [[gnu::noinline]] char* headerInAnotherFile(const DiskLoc& loc, int headerSize);

    ExtentManager* _manager = nullptr;
    // The file last resolved into (null: none yet), its first byte and its
    // mapped length.
    DiskLoc _file;
    char* _fileStart = nullptr;
    long long _fileLength = 0;
};

}  // namespace telvo
