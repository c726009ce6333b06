/*
 * Creates, maps and carves up one numbered data file. open picks a size, maps a new file and has
 * DataFileHeader::init write its header, while openExisting maps a file already there and checks
 * its length but not its header. Both set _mb, which header() returns, so one of them must have
 * mapped the file before allocExtentArea is called, and neither will map a second time.
 * allocExtentArea then moves the header's unused position forward and shrinks unusedLength by the
 * same amount, declaring both changes to the journal.
 */
#include "telvo/db/storage/data_file.h"

#include <filesystem>
#include <system_error>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/file_allocator.h"

namespace telvo {

const char* const kDataRecoveryPage = "http://dochub.telvo.org/core/data-recovery";

namespace {

constexpr int kMB = 1024 * 1024;
// 2047 MB, one megabyte short of 2^31, so lengths and offsets fit an int. A quarter of it,
// 536608768, is still a multiple of 4096, as open requires.
constexpr int kMaxFileSize = 0x7ff00000;
constexpr int kSmallFilesDivisor = 4;
constexpr int kLargestDoubledFileNumber = 4;
constexpr int kFileSizeGranularity = 4096;
constexpr int kSmallestHeaderFileLength = 32768;
constexpr long long kMaxMappedFileLength = 0x7fffffff;
// The header and the first bytes of the extent area, declared together.
constexpr unsigned kHeaderDeclarationBytes = DataFileHeader::HeaderSize + 4;

}  // namespace

void DataFileHeader::init(int fileno, int filelength, const char* filename) {
    // A nonzero version marks a header already written, so a repeated call changes nothing, even
    // when its arguments differ.
    if (!uninitialized())
        return;
    massert(13640,
            "DataFileHeader looks corrupt at file open filelength:" + std::to_string(filelength) +
                " fileno:" + std::to_string(fileno),
            filelength > kSmallestHeaderFileLength);
    if (!Lock::isWriteLocked()) {
        log() << "*** TEMP NOT INITIALIZING FILE " << filename << ", not in a write lock.";
        log() << "temp bypass until more elaborate change - case that is manifesting is benign anyway";
        return;
    }
    getDur().createdFile(filename, filelength);
    // Declared before the first field is assigned, since the stores below go straight into the
    // mapped view.
    getDur().writingPtr(this, kHeaderDeclarationBytes);
    fileLength = filelength;
    version = CurrentVersion;
    versionMinor = CurrentVersionMinor;
    unused.set(fileno, HeaderSize);
    // For a 64 MB file this is 67108864 - 8192 - 16 = 67100656 bytes.
    unusedLength = fileLength - HeaderSize - TailReserve;
}

int DataFile::maxSize() {
    return storageGlobalParams.smallfiles ? kMaxFileSize / kSmallFilesDivisor : kMaxFileSize;
}

int DataFile::defaultSize() const {
    // File 0 gets 64 MB and file 4 gets 1024 MB; a shift by 5 would reach 2^31 and overflow int,
    // so later files take the maximum.
    const int size = fileNo <= kLargestDoubledFileNumber ? (64 * kMB) << fileNo : kMaxFileSize;
    return storageGlobalParams.smallfiles ? size / kSmallFilesDivisor : size;
}

Status DataFile::openExisting(const char* filename) {
    if (_mb)
        verifyFailed("_mb == 0", TELVO_SOURCE_FILE, __LINE__);
    std::error_code ec;
    if (!std::filesystem::exists(filename, ec))
        return Status(ErrorCode::InvalidPath, "DataFile::openExisting - file does not exist");
    if (!mmf.open(filename, false)) {
        LOG(2) << "info couldn't open " << filename << " probably end of datafile list";
        return Status(ErrorCode::InternalError, "DataFile::openExisting - mmf.open failed");
    }
    if (storageGlobalParams.randomAccessDataFiles)
        mmf.adviseRandomAccess();
    _mb = mmf.privateView();
    verify(_mb);
    const unsigned long long sz = mmf.length();
    verify(sz <= kMaxMappedFileLength);
    verify(sz % kFileSizeGranularity == 0);
    // Without small files, a length under 64 MB passes with a log line if it is at least 16 MB and
    // a whole number of megabytes: 48 MB is accepted, 20000768 bytes is not.
    if (sz < 64ULL * kMB && !storageGlobalParams.smallfiles) {
        if (sz < 16ULL * kMB || sz % kMB != 0) {
            log() << "openExisting size " << sz << " less then minimum file size expectation " << filename;
            verify(false);
        }
        log() << "info openExisting file size " << sz << " but storageGlobalParams.smallfiles=false: " << filename;
    }
    uassert(10085, "can't map file memory", _mb != nullptr);
    return Status::OK();
}

void DataFile::open(const char* filename, int minSize, bool preallocateOnly) {
    int size = defaultSize();
    while (size < minSize) {
        // From half the maximum on, size jumps to the maximum, which also keeps the doubling from
        // overflowing int. With normal sizes, file 0 and a minSize of 1500 MB go from 64 MB up to
        // 1024 MB and then to 2047 MB.
        if (size >= maxSize() / 2) {
            size = maxSize();
            break;
        }
        size *= 2;
    }
    if (size > maxSize())
        size = maxSize();
    if (!(size >= 64 * kMB || storageGlobalParams.smallfiles))
        verifyFailed("size >= 64*1024*1024 || storageGlobalParams.smallfiles", TELVO_SOURCE_FILE, __LINE__);
    verify(size % kFileSizeGranularity == 0);

    if (preallocateOnly) {
        if (storageGlobalParams.preallocDataFiles)
            FileAllocator::get()->requestAllocation(filename, size);
        return;
    }

    if (_mb)
        verifyFailed("_mb == 0", TELVO_SOURCE_FILE, __LINE__);
    unsigned long long sz = static_cast<unsigned long long>(size);
    if (mmf.create(filename, sz, false))
        _mb = mmf.privateView();
    verify(sz <= kMaxMappedFileLength);
    size = static_cast<int>(sz);
    uassert(10085, "can't map file memory", _mb != nullptr);
    header()->init(fileNo, size, filename);
}

DiskLoc DataFile::allocExtentArea(int size) {
    massert(10357, "shutdown in progress", !inShutdown());
    massert(10359, "header==0 on new extent: 32 bit mmap space exceeded?", header() != nullptr);
    DataFileHeader* h = header();
    if (!(size <= h->unusedLength))
        verifyFailed("size <= header()->unusedLength", TELVO_SOURCE_FILE, __LINE__);
    // Read before the header moves: this old position is where the new extent starts.
    const int offset = h->unused.getOfs();
    getDur().writing(&h->unused)->set(fileNo, offset + size);
    *getDur().writing(&h->unusedLength) -= size;
    return DiskLoc(fileNo, offset);
}

void DataFile::flush(bool sync) {
    mmf.flush(sync);
}

void DataFile::badOfs(int ofs) const {
    uassertFailed(13440,
                  "bad offset:" + std::to_string(ofs) + " accessing file: " + mmf.filename() + ". See " +
                      kDataRecoveryPage);
}

}  // namespace telvo
