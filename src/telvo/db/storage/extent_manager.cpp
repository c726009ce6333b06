#include "telvo/db/storage/extent_manager.h"

#include <filesystem>
#include <system_error>

#include "telvo/db/client.h"
#include "telvo/db/d_concurrency.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/logger/log.h"
#include "telvo/util/assert_util.h"

namespace telvo {

namespace {

constexpr int kExtentSizeGranularity = 4096;

CurrentExtentManagerLookup currentLookup = nullptr;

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
        const Status s = df->openExisting(name.c_str());
        if (!s.isOK())
            return s;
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

DataFile* ExtentManager::openFileFor(const DiskLoc& loc) const {
    const int n = loc.a();
    if (n < 0 || n >= numFiles() || !_files[n]) {
        log() << "uh oh: " << n;
        verifyFailed("n >= 0 && n < static_cast<int>(_files.size())", TELVO_SOURCE_FILE, __LINE__);
    }
    return _files[n].get();
}

Record* ExtentManager::recordFor(const DiskLoc& loc) const {
    if (loc.isNull())
        verifyFailed("!isNull()", TELVO_SOURCE_FILE, __LINE__);
    DataFile* df = openFileFor(loc);
    const int ofs = loc.getOfs();
    // A location read from a damaged file must not lead past the mapping.
    const long long fileLength = static_cast<long long>(df->mappedFile().length());
    if (ofs < DataFileHeader::HeaderSize || ofs > fileLength - Record::HeaderSize)
        df->badOfs(ofs);
    return reinterpret_cast<Record*>(static_cast<char*>(static_cast<void*>(df->header())) + ofs);
}

Extent* ExtentManager::getExtent(const DiskLoc& loc, bool doSanityCheck) const {
    Extent* e = reinterpret_cast<Extent*>(recordFor(loc));
    if (doSanityCheck)
        verify(e->isOk());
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

ExtentManager& currentExtentManager() {
    requireClient();
    ExtentManager* em = currentLookup ? currentLookup() : nullptr;
    if (!em)
        verifyFailed("database", TELVO_SOURCE_FILE, __LINE__);
    return *em;
}

}  // namespace telvo
