#include "telvo/db/storage/extent_manager.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "telvo/bson/bson_validate.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/unaligned.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/timer.h"

namespace telvo {

namespace {

constexpr int kExtentSizeGranularity = 4096;
// New files tried before createExtent gives up.
constexpr int kMaxNewFilesPerExtent = 8;

// Bounds of the free-list search. A capped collection wants an extent of
// nearly its own size; others take one of 0.8 to 1.4 times the size.
constexpr int kCappedSlack = 256;
constexpr int kCappedSlackFrom = 2048;
constexpr double kCappedHighFactor = 1.05;
constexpr double kLowFactor = 0.8;
constexpr double kHighFactor = 1.4;
// A candidate this close (relative to the wanted size) ends the search.
constexpr double kGoodEnoughFit = 0.1;
// The search, run in the write lock, stops taking its time after 2 s ...
constexpr int kSearchPatienceSeconds = 2;
// ... and then accepts extents up to 64 KB, checked on every 16th
// candidate that is not closer.
constexpr int kWidenedHigh = 65536;
constexpr unsigned kWidenCheckMask = 15;
constexpr int kSlowScanSeconds = 10;
constexpr int kManyScanned = 128;
constexpr int kVeryManyScanned = 512;

// The smallest absolute record offset that can be real: offsets point past
// the data-file header.
constexpr int kMinPlausibleRecordOffset = 8;
constexpr int kMinDocumentRecordLength = ExtentManager::kMinDocumentRecordLength;

std::atomic<unsigned> freeListCandidatesNotCloser{0};

CurrentExtentManagerLookup currentLookup = nullptr;

// approxSize * factor as an int; 0 when the product does not fit, which the
// caller treats as overflow.
int scaledSize(int approxSize, double factor) {
    const double scaled = approxSize * factor;
    return scaled >= static_cast<double>(INT_MAX) ? 0 : static_cast<int>(scaled);
}

}  // namespace

ExtentManager::ExtentManager(const std::string& dbname, const std::string& path, bool directoryPerDB)
    : _dbname(dbname), _path(path), _directoryPerDB(directoryPerDB) {}

ExtentManager::~ExtentManager() = default;

std::string ExtentManager::fileName(int n) const {
    std::filesystem::path fullName(_path);
    if (_directoryPerDB)
        fullName /= _dbname;
    fullName /= _dbname + "." + std::to_string(n);
    return fullName.string();
}

Status ExtentManager::init() {
    if (!_files.empty())
        verifyFailed("_files.size() == 0", TELVO_SOURCE_FILE, __LINE__);
    for (int n = 0; n < DiskLoc::MaxFiles; ++n) {
        const std::string name = fileName(n);
        std::error_code ec;
        if (!std::filesystem::exists(name, ec))
            break;
        auto df = std::make_unique<DataFile>(n);
        Status s = Status::OK();
        try {
            s = df->openExisting(name.c_str());
        } catch (const DBException& e) {
            s = e.toStatus();
        }
        if (!s.isOK()) {
            const std::uintmax_t size = std::filesystem::file_size(name, ec);
            const std::string sized = ec ? std::string() : " of " + std::to_string(size) + " bytes";
            return Status(s.code(), "cannot open data file " + name + sized + ": " + s.reason());
        }
        // A preallocated file that never received a header ends the list; it
        // stays on disk.
        if (df->header()->uninitialized())
            break;
        _files.push_back(std::move(df));
    }
    return Status::OK();
}

DataFile* ExtentManager::getFile(int n, int sizeNeeded, bool preallocateOnly) {
    if (n < 0 || n >= DiskLoc::MaxFiles) {
        log() << "getFile(): n=" << n;
        massertFailed(10295, std::string("getFile(): bad file number value (corrupt db?). See ") +
                                 kDataRecoveryPage);
    }
    if (!preallocateOnly) {
        while (n >= numFiles()) {
            if (!Lock::isWriteLocked(_dbname)) {
                log() << "error: getFile() called in a read lock, yet file to return is not yet open";
                log() << "       getFile(" << n << ") _files.size:" << _files.size() << ' ' << fileName(n);
                log() << "       context ns: " << _dbname;
                verify(false);
            }
            _files.emplace_back();
        }
        if (_files[n])
            return _files[n].get();
    }

    auto df = std::make_unique<DataFile>(n);
    long long minSize = static_cast<long long>(sizeNeeded) + DataFileHeader::HeaderSize;
    if (n > 0 && n - 1 < numFiles() && _files[n - 1] && _files[n - 1]->header())
        minSize = std::max<long long>(minSize, _files[n - 1]->header()->fileLength);
    df->open(fileName(n).c_str(), static_cast<int>(std::min<long long>(minSize, DataFile::maxSize())),
             preallocateOnly);
    if (preallocateOnly)
        return nullptr;
    _files[n] = std::move(df);
    return _files[n].get();
}

DataFile* ExtentManager::addAFile(int sizeNeeded, bool preallocateNextFile) {
    DataFile* f = getFile(numFiles(), sizeNeeded);
    if (preallocateNextFile)
        preallocateAFile();
    return f;
}

void ExtentManager::preallocateAFile() {
    getFile(numFiles(), 0, true);
}

long long ExtentManager::fileSize() const {
    long long total = 0;
    for (int n = 0;; ++n) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(fileName(n), ec);
        if (ec)
            break;
        total += static_cast<long long>(size);
    }
    return total;
}

void ExtentManager::flushFiles(bool sync) {
    for (const auto& file : _files) {
        if (file)
            file->flush(sync);
    }
}

void ExtentManager::reset() {
    _files.clear();
}

void ExtentManager::initFreeList(NamespaceDetails* freeListDetails) {
    if (!_freeListDetails) {
        _freeListDetails = freeListDetails;
        return;
    }
    verify(_freeListDetails == freeListDetails);
}

void ExtentManager::printFreeList() const {
    log() << "dump freelist " << _dbname;
    if (!_freeListDetails) {
        log() << "  _freeListDetails is null";
    } else {
        const long long maxExtents = maxExtentCount();
        long long walked = 0;
        for (DiskLoc a = _freeListDetails->firstExtent(); !a.isNull();) {
            if (++walked > maxExtents)
                refuseExtentLoop(a, maxExtents);
            const Extent* e = getExtent(a);
            log() << "  extent " << a.toString() << " len:" << e->length << " prev:" << e->xprev.toString();
            a = e->xnext;
        }
    }
    log() << "end freelist";
}

DiskLoc ExtentManager::createExtent(int size, int quotaMax) {
    // Quantizing never takes a size past the largest extent.
    size = quantizeExtentSize(std::min(size, Extent::maxSize()));
    if (!(size < DataFile::maxSize()))
        verifyFailed("size < DataFile::maxSize()", TELVO_SOURCE_FILE, __LINE__);

    for (int n = numFiles() - 1; n >= 0; --n) {
        DataFile* f = _files[n].get();
        if (f && f->header()->unusedLength >= size)
            return createExtentInFile(n, f, size, quotaMax);
    }

    if (quotaMax > 0 && numFiles() >= quotaMax && !cc().writtenThisPass())
        uassertFailed(12501, "quota exceeded");

    for (int i = 0; i < kMaxNewFilesPerExtent; ++i) {
        DataFile* f = addAFile(size, false);
        if (f->header()->unusedLength >= size)
            return createExtentInFile(numFiles() - 1, f, size, quotaMax);
    }
    massertFailed(14810, "couldn't allocate space for a new extent");
}

DiskLoc ExtentManager::createExtentInFile(int fileNo, DataFile* f, int size, int quotaMax) {
    size = quantizeExtentSize(size);
    if (quotaMax > 0 && fileNo - 1 >= quotaMax) {
        // An operation that has already written cannot be stopped halfway.
        if (cc().writtenThisPass())
            warning() << "quota exceeded, but can't assert";
        else
            uassertFailed(12501, "quota exceeded");
    }
    massert(10358, "bad new extent size", size >= Extent::MinSize && size <= Extent::maxSize());

    const DiskLoc loc = f->allocExtentArea(size);
    Extent* e = static_cast<Extent*>(getDur().writingPtr(getExtent(loc, false), Extent::HeaderDeclarationSize));
    e->init("", size, fileNo, loc.getOfs(), false);
    return loc;
}

DiskLoc ExtentManager::allocFromFreeList(int approxSize, bool capped) {
    if (!_freeListDetails)
        return DiskLoc();

    int low;
    int high;
    if (capped) {
        low = approxSize > kCappedSlackFrom ? approxSize - kCappedSlack : approxSize;
        high = scaledSize(approxSize, kCappedHighFactor);
        if (high > 0)
            high = high > INT_MAX - kCappedSlack ? 0 : high + kCappedSlack;
    } else {
        low = scaledSize(approxSize, kLowFactor);
        high = scaledSize(approxSize, kHighFactor);
    }
    if (high <= 0)
        high = std::max(approxSize, Extent::maxSize());
    if (high <= Extent::MinSize)
        high = Extent::MinSize + 1;

    int visited = 0;
    DiskLoc best;
    int bestDiff = INT_MAX;
    const Timer timer;
    const long long maxExtents = maxExtentCount();
    for (DiskLoc L = _freeListDetails->firstExtent(); !L.isNull();) {
        if (++visited > maxExtents)
            refuseExtentLoop(L, maxExtents);
        const Extent* e = getExtent(L);
        if (e->length >= low && e->length <= high) {
            const int diff = std::abs(e->length - approxSize);
            if (diff < bestDiff) {
                bestDiff = diff;
                best = L;
                if (static_cast<double>(diff) / approxSize < kGoodEnoughFit ||
                    timer.seconds() >= kSearchPatienceSeconds)
                    break;
            } else {
                const unsigned count = freeListCandidatesNotCloser.fetch_add(1) + 1;
                if ((count & kWidenCheckMask) == 0 && high < kWidenedHigh &&
                    timer.seconds() >= kSearchPatienceSeconds)
                    high = kWidenedHigh;
            }
        }
        L = e->xnext;
    }

    if (timer.seconds() >= kSlowScanSeconds)
        log() << "warning: slow scan in allocFromFreeList (in write lock)";
    if (visited > kManyScanned) {
        LOG(visited < kVeryManyScanned ? 1 : 0) << "warning: newExtent " << visited << " scanned\n";
    }

    if (best.isNull())
        return best;

    Extent* e = getExtent(best);
    if (!e->xprev.isNull())
        *getDur().writing(&getExtent(e->xprev)->xnext) = e->xnext;
    if (!e->xnext.isNull())
        *getDur().writing(&getExtent(e->xnext)->xprev) = e->xprev;
    if (_freeListDetails->firstExtent() == e->myLoc)
        _freeListDetails->setFirstExtent(e->xnext);
    if (_freeListDetails->lastExtent() == e->myLoc)
        _freeListDetails->setLastExtent(e->xprev);
    return e->myLoc;
}

Extent* ExtentManager::increaseStorageSize(const std::string& ns,
                                           NamespaceDetails* details,
                                           int size,
                                           int quotaMax) {
    DiskLoc eloc = allocFromFreeList(size, details->isCapped());
    const bool fromFreeList = !eloc.isNull();
    if (!fromFreeList) {
        eloc = createExtent(size, quotaMax);
        verify(!eloc.isNull());
    }
    verify(eloc.isValid());

    LOG(1) << "ExtentManager::increaseStorageSize"
           << " ns:" << ns << " desiredSize:" << size << " fromFreeList: " << (fromFreeList ? 1 : 0)
           << " eloc: " << eloc.toString();

    Extent* e = getExtent(eloc, false);
    const DiskLoc emptyLoc = e->reuse(ns, details->isCapped());

    if (details->lastExtent().isNull()) {
        verify(details->firstExtent().isNull());
        details->setFirstExtent(eloc);
        details->setLastExtent(eloc);
        details->setCapExtent(eloc);
        verify(e->xprev.isNull());
        verify(e->xnext.isNull());
    } else {
        verify(!details->firstExtent().isNull());
        *getDur().writing(&e->xprev) = details->lastExtent();
        *getDur().writing(&getExtent(details->lastExtent())->xnext) = eloc;
        details->setLastExtent(eloc);
    }

    details->setLastExtentSize(e->length);
    details->addDeletedRecord(reinterpret_cast<DeletedRecord*>(recordFor(emptyLoc)), emptyLoc);
    return e;
}

void ExtentManager::freeExtents(DiskLoc firstExt, DiskLoc lastExt) {
    if (firstExt.isNull() && lastExt.isNull())
        return;
    verify(!firstExt.isNull() && !lastExt.isNull());
    Extent* f = getExtent(firstExt);
    Extent* l = getExtent(lastExt);
    verify(f->xprev.isNull());
    verify(l->xnext.isNull());
    verify(f == l || !f->xnext.isNull());
    verify(f == l || !l->xprev.isNull());
    verify(_freeListDetails);

    if (_freeListDetails->firstExtent().isNull()) {
        _freeListDetails->setFirstExtent(firstExt);
        _freeListDetails->setLastExtent(lastExt);
        return;
    }
    const DiskLoc a = _freeListDetails->firstExtent();
    verify(getExtent(a)->xprev.isNull());
    *getDur().writing(&getExtent(a)->xprev) = lastExt;
    *getDur().writing(&l->xnext) = a;
    _freeListDetails->setFirstExtent(firstExt);
}

DataFile* ExtentManager::openFileFor(const DiskLoc& loc) const {
    const int n = loc.a();
    if (n < 0 || n >= numFiles() || !_files[n]) {
        log() << "uh oh: " << n;
        verifyFailed("n >= 0 && n < static_cast<int>(_files.size())", TELVO_SOURCE_FILE, __LINE__);
    }
    return _files[n].get();
}

inline char* ExtentManager::headerAt(const DiskLoc& loc, int headerSize) const {
    if (loc.isNull())
        verifyFailed("!isNull()", TELVO_SOURCE_FILE, __LINE__);
    DataFile* df = openFileFor(loc);
    const int ofs = loc.getOfs();
    // A location read from a damaged file must not lead past the mapping.
    const long long fileLength = static_cast<long long>(df->mappedFile().length());
    if (ofs < DataFileHeader::HeaderSize || ofs > fileLength - headerSize)
        df->badOfs(ofs);
    return static_cast<char*>(static_cast<void*>(df->header())) + ofs;
}

Record* ExtentManager::recordFor(const DiskLoc& loc) const {
    return reinterpret_cast<Record*>(headerAt(loc, Record::HeaderSize));
}

namespace {

// The mapped length of df's file. The mapping is df's own member, so the
// length is read without a virtual call.
long long mappedLength(const DataFile& df) {
    return static_cast<long long>(df.mappedFile().DurableMappedFile::length());
}

}  // namespace

inline bool ExtentManager::recordIsSound(const DiskLoc& loc, Record::Fields* fields, long long* fileLength) const {
    const int n = loc.isValid() && !loc.isNull() ? loc.a() : -1;
    if (n < 0 || n >= numFiles() || !_files[n])
        return false;
    const DataFile* df = _files[n].get();
    const char* const fileStart = static_cast<const char*>(static_cast<const void*>(df->header()));
    *fileLength = mappedLength(*df);
    const long long ofs = loc.getOfs();
    if (ofs < DataFileHeader::HeaderSize || ofs + kMinDocumentRecordLength > *fileLength)
        return false;
    *fields = reinterpret_cast<const Record*>(fileStart + ofs)->fields();
    const long long recordLength = fields->lengthWithHeaders;
    if (recordLength < kMinDocumentRecordLength || ofs + recordLength > *fileLength)
        return false;
    const long long extentOfs = fields->extentOfs;
    if (extentOfs < DataFileHeader::HeaderSize || extentOfs + Extent::HeaderSize > ofs)
        return false;
    const Extent* extent = reinterpret_cast<const Extent*>(fileStart + extentOfs);
    const long long extentLength = extent->length;
    if (!extent->isOk() || extentOfs + extentLength > *fileLength || ofs + recordLength > extentOfs + extentLength)
        return false;
    const auto documentSize = loadUnaligned<std::int32_t>(fields->data);
    return documentSize >= kEmptyBSONObjSize && documentSize <= recordLength - Record::HeaderSize;
}

Status ExtentManager::checkRecord(const DiskLoc& loc, Record::Fields* fields) const {
    long long soundFileLength = 0;
    if (recordIsSound(loc, fields, &soundFileLength))
        return Status::OK();
    const int n = loc.isValid() && !loc.isNull() ? loc.a() : -1;
    if (n < 0 || n >= numFiles() || !_files[n]) {
        const std::string named = n >= 0 && n < DiskLoc::MaxFiles ? "data file " + fileName(n) + ", which is not open"
                                                                  : "no data file of database " + _dbname;
        return Status(ErrorCode::InvalidLength, "document location " + loc.toString() + " names " + named);
    }
    const DataFile* df = _files[n].get();
    auto bad = [&](const std::string& problem) {
        return Status(ErrorCode::InvalidLength, "bad document at " + locationInFile(loc) + ": " + problem);
    };
    const char* const fileStart = static_cast<const char*>(static_cast<const void*>(df->header()));
    const long long fileLength = static_cast<long long>(df->mappedFile().length());
    const long long ofs = loc.getOfs();
    if (ofs < DataFileHeader::HeaderSize || ofs + kMinDocumentRecordLength > fileLength)
        return bad("the record lies outside the file of " + std::to_string(fileLength) + " bytes");

    *fields = reinterpret_cast<const Record*>(fileStart + ofs)->fields();
    const long long recordLength = fields->lengthWithHeaders;
    if (recordLength < kMinDocumentRecordLength || ofs + recordLength > fileLength) {
        return bad("a record of " + std::to_string(recordLength) + " bytes does not fit the file of " +
                   std::to_string(fileLength) + " bytes");
    }
    const long long extentOfs = fields->extentOfs;
    if (extentOfs < DataFileHeader::HeaderSize || extentOfs + Extent::HeaderSize > ofs)
        return bad("the record's extent offset " + std::to_string(extentOfs) + " is not before the record");
    const Extent* extent = reinterpret_cast<const Extent*>(fileStart + extentOfs);
    const long long extentLength = extent->length;
    if (!extent->isOk() || extentOfs + extentLength > fileLength || ofs + recordLength > extentOfs + extentLength)
        return bad("the record does not lie inside a sound extent at offset " + std::to_string(extentOfs));

    const auto documentSize = loadUnaligned<std::int32_t>(fields->data);
    const long long netLength = recordLength - Record::HeaderSize;
    if (documentSize < kEmptyBSONObjSize || documentSize > netLength) {
        return bad("a document of " + std::to_string(documentSize) + " bytes does not fit its record of " +
                   std::to_string(netLength) + " bytes");
    }
    return Status::OK();
}

__attribute__((noinline, cold)) void ExtentManager::refuseDocument(const DiskLoc& loc, const char* data) const {
    const Status valid = validateBSON(data, static_cast<std::uint64_t>(loadUnaligned<std::int32_t>(data)));
    if (!valid.isOK())
        uassertFailed(valid.code(), "bad document at " + locationInFile(loc) + ": " + valid.reason());
}

inline Record* ExtentManager::checkedRecordFor(const DiskLoc& loc, Record::Fields* fields) const {
    long long fileLength = 0;
    if (recordIsSound(loc, fields, &fileLength)) [[likely]]
        return reinterpret_cast<Record*>(reinterpret_cast<char*>(_files[loc.a()]->header()) + loc.getOfs());
    // recordFor's own failures first (a null location, an offset outside
    // the file), and a file not open yet is opened.
    Record* const record = recordFor(loc);
    const Status checked = checkRecord(loc, fields);
    if (!checked.isOK())
        uassertFailed(ErrorCode::InvalidLength, checked.reason());
    return record;
}

Record* ExtentManager::documentRecordFor(const DiskLoc& loc) const {
    Record::Fields fields;
    Record* const record = checkedRecordFor(loc, &fields);
    checkDocument(loc, fields.data);
    return record;
}

Record* ExtentManager::checkedRecordFor(const DiskLoc& loc) const {
    Record::Fields fields;
    return checkedRecordFor(loc, &fields);
}

Record* ExtentManager::checkedRecordWithFields(const DiskLoc& loc, Record::Fields* fields) const {
    return checkedRecordFor(loc, fields);
}

StatusWith<BSONObj> ExtentManager::checkedDocumentAt(const DiskLoc& loc) const {
    Record::Fields fields;
    const Status record = checkRecord(loc, &fields);
    if (!record.isOK())
        return record;
    const auto documentSize = static_cast<std::uint64_t>(loadUnaligned<std::int32_t>(fields.data));
    const Status valid = validateBSON(fields.data, documentSize);
    if (!valid.isOK())
        return Status(valid.code(), "bad document at " + locationInFile(loc) + ": " + valid.reason());
    return BSONObj(fields.data);
}

void ExtentManager::prefetchRecord(const DiskLoc& loc) const {
    const int n = loc.isValid() && !loc.isNull() ? loc.a() : -1;
    if (n < 0 || n >= numFiles() || !_files[n])
        return;
    const DataFile* df = _files[n].get();
    const long long ofs = loc.getOfs();
    if (ofs < DataFileHeader::HeaderSize || ofs + kMinDocumentRecordLength > mappedLength(*df))
        return;
    const char* const record = static_cast<const char*>(static_cast<const void*>(df->header())) + ofs;
    __builtin_prefetch(record);
    __builtin_prefetch(record + 64);
}

__attribute__((noinline)) long long ExtentManager::rescannedRecord(const DiskLoc& loc, Record::Fields* fields) const {
    const Status record = checkRecord(loc, fields);
    if (!record.isOK())
        uassertFailed(ErrorCode::InvalidLength, record.reason());
    return mappedLength(*_files[loc.a()]);
}

void ExtentManager::refuseRecordLink(const DiskLoc& loc, bool next, long long link, long long fileLength) const {
    uassertFailed(ErrorCode::InvalidLength, "bad document at " + locationInFile(loc) + ": its link to the " +
                                                (next ? "next" : "previous") + " record, offset " +
                                                std::to_string(link) + ", lies outside the file of " +
                                                std::to_string(fileLength) + " bytes");
}

Record::Fields ExtentManager::scannedRecord(const DiskLoc& loc, ScanLoopGuard* guard) const {
    Record::Fields fields;
    long long fileLength = 0;
    if (!recordIsSound(loc, &fields, &fileLength)) [[unlikely]]
        fileLength = rescannedRecord(loc, &fields);
    // The links lead to records of the same file.
    const auto inFile = [fileLength](long long link) {
        return link == -1 || (link >= DataFileHeader::HeaderSize && link + Record::HeaderSize <= fileLength);
    };
    if (!inFile(fields.nextOfs)) [[unlikely]]
        refuseRecordLink(loc, true, fields.nextOfs, fileLength);
    if (!inFile(fields.prevOfs)) [[unlikely]]
        refuseRecordLink(loc, false, fields.prevOfs, fileLength);
    checkDocument(loc, fields.data);
    if (guard)
        guard->count(*this, loc, fields);
    return fields;
}

long long ExtentManager::maxExtentCount() const {
    long long fileBytes = 0;
    for (const auto& file : _files) {
        if (file)
            fileBytes += static_cast<long long>(file->mappedFile().length());
    }
    return fileBytes / Extent::MinSize;
}

void ExtentManager::refuseExtentLoop(const DiskLoc& loc, long long maxExtents) const {
    uassertFailed(ErrorCode::InvalidLength, "bad extent link to " + locationInFile(loc) + ": the walk has met more than " +
                                                std::to_string(maxExtents) +
                                                " extents, more than the data files can hold, so the extent links "
                                                "loop");
}

void ScanLoopGuard::enterRun(const ExtentManager& extents, const DiskLoc& loc, int extentOfs) {
    if (++_runs > _runLimit) {
        // Files added during the scan's yields raise the limit.
        _runLimit = extents.maxExtentCount();
        if (_runs > _runLimit)
            extents.refuseExtentLoop(DiskLoc(loc.a(), extentOfs), _runLimit);
    }
    // scannedRecord has found the extent sound.
    const Extent* extent = extents.scannedExtent(DiskLoc(loc.a(), extentOfs));
    forgetProvenExtent();
    _file = loc.a();
    _extentOfs = extentOfs;
    _records = 1;
    _recordLimit = (static_cast<long long>(extent->length) - Extent::HeaderSize) / kMinDocumentRecordLength;
}

void ScanLoopGuard::refuseRecordLoop(const ExtentManager& extents, const DiskLoc& loc) const {
    uassertFailed(ErrorCode::InvalidLength, "bad document at " + extents.locationInFile(loc) +
                                                ": the scan has met more than " + std::to_string(_recordLimit) +
                                                " records of the extent at offset " + std::to_string(_extentOfs) +
                                                " one after the other, more than it can hold, so its record links "
                                                "loop");
}

const Extent* ExtentManager::scannedExtent(const DiskLoc& loc) const {
    const StatusWith<const Extent*> checked = checkedExtentAt(loc);
    if (!checked.isOK())
        uassertFailed(ErrorCode::InvalidLength, checked.getStatus().reason());
    return checked.getValue();
}

StatusWith<const char*> ExtentManager::checkedRecordData(const DiskLoc& loc, int dataLength) const {
    const int n = loc.isValid() && !loc.isNull() ? loc.a() : -1;
    if (n < 0 || n >= numFiles() || !_files[n])
        return Status(ErrorCode::InvalidLength, "record location " + loc.toString() + " names no open data file");
    const DataFile* df = _files[n].get();
    const long long fileLength = static_cast<long long>(df->mappedFile().length());
    const long long ofs = loc.getOfs();
    if (dataLength < 0 || ofs < DataFileHeader::HeaderSize || ofs + Record::HeaderSize + dataLength > fileLength) {
        return Status(ErrorCode::InvalidLength, "bad record at " + locationInFile(loc) + ": " +
                                                    std::to_string(dataLength) +
                                                    " bytes of data there lie outside the file of " +
                                                    std::to_string(fileLength) + " bytes");
    }
    const char* const fileStart = static_cast<const char*>(static_cast<const void*>(df->header()));
    return reinterpret_cast<const Record*>(fileStart + ofs)->data();
}

StatusWith<const Extent*> ExtentManager::checkedExtentAt(const DiskLoc& loc) const {
    const StatusWith<const char*> header = checkedRecordData(loc, Extent::HeaderSize - Record::HeaderSize);
    if (!header.isOK())
        return Status(header.getStatus().code(), "extent: " + header.getStatus().reason());
    const auto* extent = reinterpret_cast<const Extent*>(header.getValue() - Record::HeaderSize);
    const long long length = extent->length;
    const long long fileLength = static_cast<long long>(_files[loc.a()]->mappedFile().length());
    if (!extent->isOk() || length < Extent::HeaderSize || loc.getOfs() + length > fileLength) {
        return Status(ErrorCode::InvalidLength, "bad extent at " + locationInFile(loc) + ": " +
                                                    (extent->isOk() ? "a length of " + std::to_string(length) +
                                                                          " does not fit the file"
                                                                    : std::string("no extent signature")));
    }
    return extent;
}

const char* ExtentManager::bytesInFileOrNull(const DiskLoc& loc, long long length) const {
    const int n = loc.isValid() && !loc.isNull() ? loc.a() : -1;
    if (n < 0 || n >= numFiles() || !_files[n])
        return nullptr;
    const DataFile* df = _files[n].get();
    const long long ofs = loc.getOfs();
    if (length < 0 || ofs < DataFileHeader::HeaderSize ||
        ofs + length > static_cast<long long>(df->mappedFile().length()))
        return nullptr;
    return static_cast<const char*>(static_cast<const void*>(df->header())) + ofs;
}

StatusWith<const char*> ExtentManager::checkedBytesAt(const DiskLoc& loc, long long length) const {
    if (const char* bytes = bytesInFileOrNull(loc, length))
        return bytes;
    const int n = loc.isValid() && !loc.isNull() ? loc.a() : -1;
    if (n < 0 || n >= numFiles() || !_files[n]) {
        const std::string named = n >= 0 && n < DiskLoc::MaxFiles ? "data file " + fileName(n) + ", which is not open"
                                                                  : "no data file of database " + _dbname;
        return Status(ErrorCode::InvalidLength, "location " + loc.toString() + " names " + named);
    }
    // The file is open: the range is what lies outside it.
    const long long fileLength = static_cast<long long>(_files[n]->mappedFile().length());
    return Status(ErrorCode::InvalidLength, "the " + std::to_string(length) + " bytes at " + locationInFile(loc) +
                                                " lie outside the file of " + std::to_string(fileLength) + " bytes");
}

StatusWith<DiskLoc> ExtentManager::firstExtentOutsideFreeList() const {
    std::set<DiskLoc> freeExtents;
    if (_freeListDetails) {
        for (DiskLoc loc = _freeListDetails->firstExtent(); !loc.isNull();) {
            if (!freeExtents.insert(loc).second)
                return Status(ErrorCode::InvalidLength, "the free list of extents returns to " + locationInFile(loc));
            const StatusWith<const Extent*> extent = checkedExtentAt(loc);
            if (!extent.isOK())
                return Status(extent.getStatus().code(), "the free list of extents: " + extent.getStatus().reason());
            loc = extent.getValue()->xnext;
        }
    }
    for (int n = 0; n < numFiles(); ++n) {
        const DataFile* df = _files[n].get();
        if (!df)
            continue;
        const long long fileLength = static_cast<long long>(df->mappedFile().length());
        const long long areaEnd = df->header()->unused.getOfs();
        if (areaEnd < DataFileHeader::HeaderSize || areaEnd > fileLength) {
            return Status(ErrorCode::InvalidLength, "data file " + df->mappedFile().filename() +
                                                        " says its extents end at offset " +
                                                        std::to_string(areaEnd) + ", outside the file of " +
                                                        std::to_string(fileLength) + " bytes");
        }
        for (long long ofs = DataFileHeader::HeaderSize; ofs < areaEnd;) {
            const DiskLoc loc(n, static_cast<int>(ofs));
            const StatusWith<const Extent*> extent = checkedExtentAt(loc);
            if (!extent.isOK())
                return extent.getStatus();
            const long long length = extent.getValue()->length;
            if (ofs + length > areaEnd) {
                return Status(ErrorCode::InvalidLength, "bad extent at " + locationInFile(loc) + ": a length of " +
                                                            std::to_string(length) +
                                                            " runs past the end of the file's extents at offset " +
                                                            std::to_string(areaEnd));
            }
            if (freeExtents.count(loc) == 0)
                return loc;
            ofs += length;
        }
    }
    return DiskLoc();
}

std::string ExtentManager::locationInFile(const DiskLoc& loc) const {
    const int n = loc.isNull() ? -1 : loc.a();
    if (n < 0 || n >= numFiles() || !_files[n])
        return loc.toString();
    return loc.toString() + " in data file " + _files[n]->mappedFile().filename();
}

void ExtentManager::refuseInsaneExtent() {
    verifyFailed("e->isOk()", TELVO_SOURCE_FILE, __LINE__);
}

Extent* ExtentManager::getExtent(const DiskLoc& loc, bool doSanityCheck) const {
    Extent* e = reinterpret_cast<Extent*>(headerAt(loc, Extent::HeaderSize));
    if (doSanityCheck && !e->isOk())
        refuseInsaneExtent();
    return e;
}

DiskLoc ExtentManager::extentLocFor(const DiskLoc& loc) const {
    Record* r = recordFor(loc);
    return DiskLoc(loc.a(), r->extentOfs());
}

Extent* ExtentManager::extentFor(const DiskLoc& loc) const {
    return getExtent(extentLocFor(loc));
}

Extent* ExtentManager::getNextExtent(Extent* e) const {
    return e->xnext.isNull() ? nullptr : getExtent(e->xnext);
}

Extent* ExtentManager::getPrevExtent(Extent* e) const {
    return e->xprev.isNull() ? nullptr : getExtent(e->xprev);
}

DiskLoc ExtentManager::recordAtStoredOffset(const DiskLoc& loc, int ofs, int corruptionCode) const {
    if (ofs == -1)
        return DiskLoc();
    fassert(corruptionCode, std::abs(ofs) >= kMinPlausibleRecordOffset);
    return DiskLoc(loc.a(), ofs);
}

DiskLoc ExtentManager::getNextRecordInExtent(const DiskLoc& loc) const {
    return recordAtStoredOffset(loc, recordFor(loc)->nextOfs(), 16967);
}

DiskLoc ExtentManager::getPrevRecordInExtent(const DiskLoc& loc) const {
    return recordAtStoredOffset(loc, recordFor(loc)->prevOfs(), 16968);
}

DiskLoc ExtentManager::getNextRecord(const DiskLoc& loc) const {
    const DiskLoc next = getNextRecordInExtent(loc);
    if (!next.isNull())
        return next;
    const long long maxExtents = maxExtentCount();
    long long walked = 0;
    for (Extent* e = extentFor(loc); !e->xnext.isNull();) {
        if (++walked > maxExtents)
            refuseExtentLoop(e->xnext, maxExtents);
        e = getExtent(e->xnext);
        if (!e->firstRecord.isNull())
            return e->firstRecord;
    }
    return DiskLoc();
}

DiskLoc ExtentManager::getPrevRecord(const DiskLoc& loc) const {
    const DiskLoc prev = getPrevRecordInExtent(loc);
    if (!prev.isNull())
        return prev;
    const long long maxExtents = maxExtentCount();
    long long walked = 0;
    for (Extent* e = extentFor(loc); !e->xprev.isNull();) {
        if (++walked > maxExtents)
            refuseExtentLoop(e->xprev, maxExtents);
        e = getExtent(e->xprev);
        if (!e->lastRecord.isNull())
            return e->lastRecord;
    }
    return DiskLoc();
}

void ScanLoopGuard::holdProvenExtent(const char* fileStart, long long fileLength, long long extentEnd) {
    _provenFile = _file;
    _provenFileStart = fileStart;
    _provenExtentEnd = extentEnd;
    _provenFirstOfs = static_cast<long long>(_extentOfs) + Extent::HeaderSize;
    _provenRecordRoom = static_cast<unsigned long long>(extentEnd - kMinDocumentRecordLength - _provenFirstOfs);
    _provenLinkRoom = static_cast<unsigned long long>(fileLength - Record::HeaderSize - DataFileHeader::HeaderSize);
}

DiskLoc ExtentManager::nextUnprovenRecord(const DiskLoc& loc,
                                          int direction,
                                          ScanLoopGuard* guard,
                                          const char** data) const {
    const Record::Fields fields = scannedRecord(loc, guard);
    if (guard != nullptr) {
        // scannedRecord has found the file open, the extent the record
        // names sound and inside it, and counted the record in that
        // extent's run.
        const DataFile& df = *_files[loc.a()];
        const char* const fileStart = static_cast<const char*>(static_cast<const void*>(df.header()));
        const auto* extent = reinterpret_cast<const Extent*>(fileStart + fields.extentOfs);
        guard->holdProvenExtent(fileStart, mappedLength(df), fields.extentOfs + static_cast<long long>(extent->length));
    }
    return stepFrom(loc.a(), fields, direction, data);
}

DiskLoc ExtentManager::recordPastExtent(const DiskLoc& extentLoc, int direction) const {
    const Extent* e = scannedExtent(extentLoc);
    return direction == 1 ? firstRecordFrom(e->xnext) : lastRecordFrom(e->xprev);
}

DiskLoc ExtentManager::firstRecordFrom(DiskLoc extentLoc) const {
    const long long maxExtents = maxExtentCount();
    for (long long walked = 1; !extentLoc.isNull(); ++walked) {
        if (walked > maxExtents)
            refuseExtentLoop(extentLoc, maxExtents);
        const Extent* e = scannedExtent(extentLoc);
        if (!e->firstRecord.isNull())
            return e->firstRecord;
        extentLoc = e->xnext;
    }
    return DiskLoc();
}

DiskLoc ExtentManager::lastRecordFrom(DiskLoc extentLoc) const {
    const long long maxExtents = maxExtentCount();
    for (long long walked = 1; !extentLoc.isNull(); ++walked) {
        if (walked > maxExtents)
            refuseExtentLoop(extentLoc, maxExtents);
        const Extent* e = scannedExtent(extentLoc);
        if (!e->lastRecord.isNull())
            return e->lastRecord;
        extentLoc = e->xprev;
    }
    return DiskLoc();
}

int ExtentManager::quantizeExtentSize(int size) {
    if (size == Extent::maxSize())
        return size;
    if (!(size <= Extent::maxSize()))
        verifyFailed("size <= Extent::maxSize()", TELVO_SOURCE_FILE, __LINE__);
    const long long rounded =
        (static_cast<long long>(size) + kExtentSizeGranularity - 1) / kExtentSizeGranularity * kExtentSizeGranularity;
    if (rounded > Extent::maxSize())
        return Extent::maxSize();
    if (rounded < Extent::MinSize)
        return Extent::MinSize;
    return static_cast<int>(rounded);
}

void setCurrentExtentManagerLookup(CurrentExtentManagerLookup lookup) {
    currentLookup = lookup;
}

CurrentExtentManagerLookup currentExtentManagerLookup() {
    return currentLookup;
}

char* CurrentLocations::headerInAnotherFile(const DiskLoc& loc, int headerSize) {
    ExtentManager& extents = manager();
    char* const header = extents.headerAt(loc, headerSize);
    DataFile& df = *extents._files[loc.a()];
    _file = DiskLoc(loc.a(), 0);
    _fileStart = static_cast<char*>(static_cast<void*>(df.header()));
    _fileLength = mappedLength(df);
    return header;
}

void CurrentLocations::keepFileOnlyIfStillMapped() {
    if (_file.isNull())
        return;
    const int n = _file.a();
    const ExtentManager& extents = manager();
    if (n < extents.numFiles() && extents._files[n]) {
        const DataFile& df = *extents._files[n];
        if (static_cast<const char*>(static_cast<const void*>(df.header())) == _fileStart &&
            mappedLength(df) == _fileLength)
            return;
    }
    _file = DiskLoc();
    _fileStart = nullptr;
    _fileLength = 0;
}

ExtentManager& currentExtentManager() {
    requireClient();
    ExtentManager* em = currentLookup ? currentLookup() : nullptr;
    if (!em)
        verifyFailed("database", TELVO_SOURCE_FILE, __LINE__);
    return *em;
}

}  // namespace telvo
