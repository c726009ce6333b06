/*
 * Writes the journal: compresses each section, appends it to the current file and retires old
 * files once the data files no longer need them. Journal::journal is the main path; under
 * fileMutex it writes ahead, appends and then lets rotateIfNeeded update the lsn file and change
 * files at the size limit. The flush hooks run apart from that and pass times and flush numbers
 * over in atomics, which decide when a closed file may go. At startup createJournalDirectory must
 * come before Journal::open, which checks that the hooks are installed. Old files are deleted or,
 * when preallocation is in use, recycled under a preallocated name.
 */
#include "telvo/db/dur/dur_journal.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/log.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/file.h"
#include "telvo/util/logfile.h"
#include "telvo/util/mmap.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/processinfo.h"
#include "telvo/util/progress_meter.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/platform/file_io.h"

namespace fs = std::filesystem;

// An internal check that reports the journal's own wording of the
// condition rather than the C++ expression.
#define checkThat(expr, text) \
    ((expr) ? static_cast<void>(0) : ::telvo::verifyFailed((text), TELVO_SOURCE_FILE, __LINE__))

namespace telvo {
// When active, checkJournalSpace sees 0 free bytes, though existing preallocated files still
// count.
TELVO_FAIL_POINT_DEFINE(journalVolumeIsFull);
}  // namespace telvo

namespace telvo::dur {

// Both the length of a preallocated file and the size at which the current file is rotated; the
// smallfiles option lowers it at startup.
std::uint64_t DataLimitPerJournalFile = 1024ull * 1024 * 1024;
// While set, removeOldJournalFile tries to turn old files into preallocated ones instead of
// deleting them.
std::atomic<bool> preallocationInUse{false};
// Journal::cleanup does nothing until this is set.
std::atomic<bool> journalCleanupAllowed{false};

namespace {

constexpr unsigned kSectionBufferBytes = 32 * 1024 * 1024;
constexpr std::uint64_t kPreallocBlockBytes = 1024 * 1024;
// The current journal file's space is written ahead of the appends in steps
// of this many bytes (whole preallocation blocks).
constexpr std::uint64_t kJournalGrowthBytes = 4 * kPreallocBlockBytes;
constexpr unsigned kLatencyTestWriteBytes = 8192;
constexpr int kLatencyTestWrites = 50;
// Applies to all fifty writes of a pass together, so it stands for 2 ms per write.
constexpr long long kLatencyTestThresholdMillis = 100;
constexpr long long kSlowFileOpenMillis = 200;
constexpr long long kSlowPreallocCheckMillis = 3000;

// The lsn clock: the listener's elapsed milliseconds, 0 while none runs.
std::uint64_t lsnClockMillis() {
    return static_cast<std::uint64_t>(Listener::getElapsedTimeMillis());
}

// Page-aligned zeros, as unbuffered writes need them.
std::unique_ptr<AlignedBuilder> alignedZeros(unsigned n) {
    auto buffer = std::make_unique<AlignedBuilder>(n);
    std::memset(buffer->grow(n), 0, n);
    return buffer;
}

// Failures are just logged, since a leftover test file must not stop startup.
void removeTestFile(const fs::path& p) {
    try {
        if (fs::exists(p))
            fs::remove(p);
    } catch (const std::exception& e) {
        log() << "Unable to remove temporary file due to: " << e.what();
    }
}

// Clears the header of an old journal file at p and gives it the length of
// a preallocated file, under the name target (through target + ".temp", so
// that a half-cleared file never carries a preallocated name).
void recycleIntoPreallocated(const fs::path& p, const fs::path& target) {
    const std::string temp = target.string() + ".temp";
    fs::rename(p, temp);
    {
        File f;
        f.open(temp.c_str());
        // Just the header is zeroed. The old sections stay behind it as stale bytes until new
        // appends overwrite them.
        const std::vector<char> zeros(sizeof(JHeader), 0);
        f.write(0, zeros.data(), static_cast<unsigned>(zeros.size()));
        // Needed in both directions: truncation may have left the file short, and the last section
        // may have carried it past the limit.
        f.truncate(DataLimitPerJournalFile);
        // Synced before the final rename, so that the preallocated name never reaches the disk
        // ahead of the cleared header.
        f.fsync();
    }
    fs::rename(temp, target);
    flushParentDirectory(target.string());
}

}  // namespace

fs::path journalDirectoryPath() {
    return fs::path(storageGlobalParams.dbpath) / "journal";
}

fs::path lsnFilePath() {
    return journalDirectoryPath() / kLsnFileName;
}

fs::path preallocatedFilePath(int i) {
    checkThat(i >= 0, "n >= 0");
    checkThat(i < NUM_PREALLOC_FILES, "n < NUM_PREALLOC_FILES");
    return journalDirectoryPath() / preallocFileName(i);
}

std::string relativeDataPath(const std::string& fullPath) {
    const std::string& dbpath = storageGlobalParams.dbpath;
    // An empty dbpath would be found at position 0 of any string, so it counts as no match. With
    // dbpath "/data/db", "/data/db/x.0" gives "x.0"; a path equal to dbpath leaves nothing and is
    // returned whole with a warning.
    const std::string::size_type at = dbpath.empty() ? std::string::npos : fullPath.find(dbpath);
    std::string rest = at == std::string::npos ? std::string() : fullPath.substr(at + dbpath.size());
    if (rest.empty()) {
        log() << "warning file is not under db path? " << fullPath << ' ' << dbpath;
        return fullPath;
    }
    if (rest[0] == '/' || rest[0] == '\\')
        rest.erase(0, 1);
    return rest;
}

void createJournalDirectory() {
    Journal& j = theJournal();
    checkThat(!j.isOpen(), "_curLogFile == 0");
    // Installed before the journal opens: the hooks supply the flush numbers without which no
    // closed file could ever be removed.
    TelvoFile::notifyPreFlush = &Journal::preFlush;
    TelvoFile::notifyPostFlush = &Journal::flushCompleted;

    j.dir = journalDirectoryPath().string();
    log() << "journal dir=" << j.dir;
    try {
        if (!fs::exists(j.dir)) {
            fs::create_directory(j.dir);
            // Its entry in the data directory must survive a crash as the
            // journal files in it do: without it they are lost together.
            flushParentDirectory(j.dir);
        }
    } catch (const std::exception& e) {
        log() << "error creating directory " << j.dir << ' ' << e.what();
        throw;
    }
}

std::uint64_t journalSpaceNeeded() {
    // Three files plus a tenth: at the 1 GB limit this is 3543348019 bytes, shown as 3379MB in the
    // message of checkJournalSpace.
    return static_cast<std::uint64_t>(static_cast<double>(3 * DataLimitPerJournalFile) * 1.1);
}

void checkJournalSpace() {
    const std::uint64_t need = journalSpaceNeeded();
    const auto freeBytes = journalVolumeIsFull.shouldFail()
                               ? std::uint64_t{0}
                               : static_cast<std::uint64_t>(File::freeSpace(journalDirectoryPath().string()));
    std::uint64_t existing = 0;
    // Preallocated files already on disk count towards the need, because the journal will reuse
    // their space.
    for (int i = 0; i < NUM_PREALLOC_FILES; ++i) {
        std::error_code ec;
        // The error_code form reports a missing file without throwing; its return value is then no
        // size and is left out of the sum.
        const std::uint64_t size = fs::file_size(preallocatedFilePath(i), ec);
        if (!ec)
            existing += size;
    }
    if (freeBytes + existing < need) {
        log() << "";
        error() << "Insufficient free space for journal files";
        log() << "Please make at least " << (need >> 20) << "MB available in "
              << journalDirectoryPath().string() << " or use --smallfiles";
        log() << "";
        throw UserException(15926, "Insufficient free space for journals");
    }
}

void preallocateAllFiles() {
    for (int i = 0; i < NUM_PREALLOC_FILES; ++i)
        preallocateJournalFile(preallocatedFilePath(i), DataLimitPerJournalFile);
}

void preallocateJournalFile(const fs::path& path, std::uint64_t len) {
    if (fs::exists(path))
        return;
    log() << "preallocating a journal file " << path.string();
    // The loop below writes whole 1 MB blocks and would run past any other length. The 1 GB limit
    // is 1024 blocks.
    checkThat(len % kPreallocBlockBytes == 0, "len % BLKSZ == 0");
    const auto zeros = alignedZeros(kPreallocBlockBytes);
    ProgressMeter progress(len, 3, 10, "", "File Preallocator Progress");
    ProgressMeterFinisher finisher(progress);

    File f;
    f.open(path.string().c_str());
    checkThat(f.is_open(), "f.is_open()");
    std::uint64_t loc = 0;
    for (; loc < len; loc += kPreallocBlockBytes) {
        // Zeros are really written instead of just setting the length, so that later appends
        // overwrite space the filesystem has already allotted.
        f.write(loc, zeros->buf(), kPreallocBlockBytes);
        progress.hit(static_cast<int>(kPreallocBlockBytes));
    }
    checkThat(loc == len, "loc == len");
    f.fsync();
}

bool preallocateIsFaster() {
    const Timer t;
    bool faster = false;
    // Three runs must agree, the last after a pause of a second, so that a short burst of disk
    // load does not decide. The first negative answer ends the test.
    if (preallocateIsFasterOnce() && preallocateIsFasterOnce()) {
        sleepmillis(1000);
        faster = preallocateIsFasterOnce();
    }
    const long long ms = t.millis();
    if (ms > kSlowPreallocCheckMillis)
        log() << "preallocateIsFaster check took " << ms / 1000.0 << " secs";
    return faster;
}

bool preallocationSavesTime(long long newFileMillis, long long overwriteMillis) {
    const long long diff = newFileMillis - overwriteMillis;
    // The gain must exceed the threshold: 180 ms against 60 ms gives 120 and true, logged as 2.4
    // ms per write, while a gain of exactly 100 gives false.
    if (diff <= kLatencyTestThresholdMillis)
        return false;
    log() << "preallocateIsFaster=true " << diff / static_cast<double>(kLatencyTestWrites);
    return true;
}

bool preallocateIsFasterOnce() {
    const fs::path p = journalDirectoryPath() / kLatencyTestFileName;
    // The first pass has to extend a new file; a leftover one would turn it into an overwrite and
    // hide the difference.
    removeTestFile(p);
    bool faster = false;
    try {
        const auto zeros = alignedZeros(kLatencyTestWriteBytes);
        long long ms[2];
        for (int pass = 0; pass < 2; ++pass) {
            // Opened anew in each pass, so that the second pass starts at the front and overwrites
            // what the first one wrote.
            LogFile f(p.string());
            const Timer t;
            for (int i = 0; i < kLatencyTestWrites; ++i)
                f.appendAligned(zeros->buf(), kLatencyTestWriteBytes);
            ms[pass] = static_cast<long long>(t.micros() / 1000);
        }
        faster = preallocationSavesTime(ms[0], ms[1]);
    } catch (const std::exception& e) {
        // A test that cannot run leaves faster at false, so startup goes on without choosing
        // preallocation.
        log() << "info preallocateIsFaster couldn't run due to: " << e.what() << "; returning false";
    }
    removeTestFile(p);
    return faster;
}

void writeToJournal(const JSectHeader& header, const AlignedBuilder& uncompressed) {
    // The time covers compression, the wait for fileMutex, the append and any rotation.
    const Timer t;
    theJournal().journal(header, uncompressed);
    journalStats.current()._writeToJournalMicros.fetch_add(t.micros(), std::memory_order_relaxed);
}

void journalingFailure(const char* text) {
    log() << "journaling failure/error: " << text;
    verifyFailed("false", TELVO_SOURCE_FILE, __LINE__);
}

Journal::Journal() = default;
Journal::~Journal() = default;

Journal& theJournal() {
    // Never destroyed: the exit path may still append after static
    // destruction has begun.
    static Journal* const journal = new Journal();
    return *journal;
}

fs::path Journal::journalFilePath(std::uint32_t n) const {
    return journalDirectoryPath() / journalFileName(n);
}

bool Journal::isOpen() const {
    return _curLogFile != nullptr;
}

void Journal::open() {
    checkThat(TelvoFile::notifyPreFlush == &Journal::preFlush, "TelvoFile::notifyPreFlush == preFlush");
    std::lock_guard<std::mutex> lk(fileMutex);
    openNewFile();
}

void Journal::openNewFile() {
    // 0 stands for no open file, and stays in place if opening fails before the new header exists.
    _curFileId.store(0, std::memory_order_relaxed);
    checkThat(!_curLogFile, "_curLogFile == 0");
    const fs::path name = journalFilePath(_nextFileNumber);

    const fs::path p = findPrealloced();
    if (!p.empty()) {
        // The stale header goes first, so that a file found under the new
        // name never carries sections of the run that preallocated it.
        try {
            {
                LogFile f(p.string());
                const JHeader h(p.string());
                AlignedBuilder b(sizeof(JHeader));
                b.appendStruct(h);
                f.appendAligned(b.buf(), sizeof(JHeader));
            }
            fs::rename(p, name);
            flushParentDirectory(name.string());
        } catch (const std::exception& e) {
            // Not fatal: the LogFile opened below works under name whether or not the rename took
            // place.
            log() << "warning couldn't write to / rename file " << p.string() << ": " << e.what();
        }
    }

    _curLogFile = std::make_unique<LogFile>(name.string());
    ++_nextFileNumber;

    // JHeader is built from the file name, so a reused file gets a second header here under its
    // final name, over the one written before the rename.
    const JHeader h(name.string());
    _curFileId.store(h.fileId, std::memory_order_relaxed);
    // An id of 0 would be indistinguishable from no open file.
    checkThat(curFileId() != 0, "_curFileId");
    AlignedBuilder b(sizeof(JHeader));
    b.appendStruct(h);
    _curLogFile->appendAligned(b.buf(), sizeof(JHeader));

    // A preallocated file is written through already; a new one holds just
    // the header.
    _allocatedEnd = sizeof(JHeader);
    _allocationFailed = false;
    bool direct = false;
    std::uint64_t length = 0;
    // A second descriptor on the same file, used to write zeros ahead and to sync the truncation;
    // the sections go through _curLogFile.
    int error = platform::openFileUnbuffered(name.string(), platform::FileOpenMode::kWriteOnly, &_allocationFd,
                                             &direct);
    if (error == 0) {
        error = platform::fileLength(_allocationFd, &length);
        if (error != 0) {
            platform::closeFile(_allocationFd);
            _allocationFd = -1;
        }
    } else {
        _allocationFd = -1;
    }
    if (error != 0) {
        log() << "warning journal file " << name.string() << " cannot be written ahead ("
              << errnoWithDescription(error) << "); its appends extend it";
        // The journal still works without writing ahead, so the failure is remembered and not
        // thrown.
        _allocationFailed = true;
        return;
    }
    // Rounded down because unbuffered writes need aligned offsets; an unaligned tail is simply
    // written again.
    _allocatedEnd = std::max<std::uint64_t>(_allocatedEnd, length & ~std::uint64_t{Alignment - 1});
}

// Has to run before the append it prepares: the zeros start at _allocatedEnd and would wipe out a
// section already written past that point.
void Journal::allocateAhead(std::uint64_t end) {
    if (end <= _allocatedEnd || _allocationFailed)
        return;
    // One buffer for the whole process, never freed. It is never modified after being cleared.
    static const auto zeros = alignedZeros(kPreallocBlockBytes).release();
    // An end 100 KB past the allotted space needs 4 MB + 100 KB and so writes five 1 MB blocks.
    // The appends that follow then need no new space for a while.
    const std::uint64_t target = end + kJournalGrowthBytes;
    while (_allocatedEnd < target) {
        const int error = platform::writeAt(_allocationFd, _allocatedEnd, zeros->buf(), kPreallocBlockBytes);
        if (error != 0) {
            // Whatever part of the step was written lies beyond every
            // section; the appends overwrite or extend it.
            log() << "warning journal file " << _curLogFile->name() << " cannot be written ahead ("
                  << errnoWithDescription(error) << "); its appends extend it";
            // Stays set until the next file is opened. Later appends run past _allocatedEnd, so a
            // retry from there would put zeros over sections.
            _allocationFailed = true;
            return;
        }
        _allocatedEnd += kPreallocBlockBytes;
    }
}

void Journal::truncateCurrentFile() {
    _curLogFile->truncate();
    // Recovery takes zeros or stale bytes after a section for the end of
    // the journal: only the last file may end that way after a crash.
    if (_allocationFd < 0)
        return;
    // Makes the shorter length durable before rotateIfNeeded goes on to the next file.
    const int error = platform::syncFile(_allocationFd);
    // Throws before the file is closed, so no newer file is opened behind one whose cut may not be
    // on disk.
    uassert(13517,
            "error truncating journal file " + _curLogFile->name() + " fsync failed " + errnoWithDescription(error),
            error == 0);
}

void Journal::journal(const JSectHeader& header, const AlignedBuilder& body) {
    try {
        // Filled before fileMutex is taken, so two calls must not overlap; the mutex protects just
        // the file state.
        static AlignedBuilder* const sectionBuffer = new AlignedBuilder(kSectionBufferBytes);
        AlignedBuilder& b = *sectionBuffer;

        // Snappy's worst case for this body plus room for the framing, so that even incompressible
        // data fits.
        const unsigned max = static_cast<unsigned>(snappy::MaxCompressedLength(body.len())) +
            kSectionFramingBytes;
        b.reset(max);
        // Goes in with its length not yet final; that is patched below once the compressed size is
        // known.
        b.appendStruct(header);
        std::size_t compressedLength = 0;
        snappy::RawCompress(body.buf(), body.len(), b.buf() + b.len(), &compressedLength);
        checkThat(compressedLength < 0xffffffff, "compressedLength < 0xffffffff");
        checkThat(compressedLength < max, "compressedLength < max");
        b.skip(static_cast<unsigned>(compressedLength));

        // Counts the header, the compressed body and the footer but not the padding, which
        // sectionLenWithPadding derives from it.
        const std::uint32_t sectionLen = static_cast<std::uint32_t>(b.len() + sizeof(JSectFooter));
        std::memcpy(b.buf(), &sectionLen, sizeof(sectionLen));
        // Built after the length is patched in, because it is computed from the section's bytes so
        // far, header included.
        const JSectFooter footer(b.buf(), b.len());
        b.appendStruct(footer);

        // A scratch header that serves just to compute the padded length.
        JSectHeader framed;
        framed.setSectionLen(sectionLen);
        const unsigned L = framed.sectionLenWithPadding();
        // The padding is cleared so that no stale memory reaches the disk.
        const unsigned padding = L - b.len();
        std::memset(b.buf() + b.skip(padding), 0, padding);

        std::lock_guard<std::mutex> lk(fileMutex);
        checkThat(_curLogFile != nullptr, "_curLogFile");
        // Done before this section can close the current file, so the files stamped here were
        // closed by an earlier call.
        stampClosedFiles();
        JournalStats::Interval& stats = journalStats.current();
        stats._uncompressedBytes.fetch_add(body.len(), std::memory_order_relaxed);
        const unsigned w = b.len();
        // The append goes behind the file header and the sections so far.
        allocateAhead(sizeof(JHeader) + _written + L);
        _written += w;
        checkThat(w <= L, "w <= L");
        stats._journaledBytes.fetch_add(L, std::memory_order_relaxed);
        _curLogFile->appendAligned(b.buf(), L);
        rotateIfNeeded();
    } catch (const std::exception& e) {
        log() << "error exception in dur::journal " << e.what();
        throw;
    }
}

void Journal::rotateIfNeeded() {
    // During shutdown neither the lsn file is written nor a new journal file started.
    if (inShutdown() || !_curLogFile)
        return;
    writeLsnFile();
    // Checked after the append, so a section is never split between files and a file may exceed
    // the limit by part of its last section.
    if (_written < DataLimitPerJournalFile)
        return;

    // Needs the log file and the second descriptor, both of which closeCurrentFile gives up.
    truncateCurrentFile();
    closeCurrentFile();
    // Runs between closing and opening, so that an old file recycled here can be picked up at once
    // by openNewFile. The file just closed stays, as it has no stamp yet.
    removeUnneededFiles();

    try {
        const Timer t;
        openNewFile();
        const long long ms = t.millis();
        if (ms >= kSlowFileOpenMillis)
            log() << "DR101 latency warning on journal file open " << ms << "ms";
    } catch (const std::exception& e) {
        log() << "warning exception opening journal file " << e.what();
        throw;
    }
}

void Journal::closeCurrentFile() {
    if (!_curLogFile)
        return;
    // Queued unstamped, which keeps removeUnneededFiles away from it until a later section has
    // been journaled.
    _closedFiles.push_back({_curLogFile->name(), lsnClockMillis(), kUnstamped});
    _curLogFile.reset();
    if (_allocationFd >= 0)
        platform::closeFile(_allocationFd);
    _allocationFd = -1;
    _allocatedEnd = 0;
    _curFileId.store(0, std::memory_order_relaxed);
    _written = 0;
}

// Closing happens inside the call that appended the file's last section, so the stamp waits for
// the next call. It is set once: with 5 flushes begun, the file may go when flush 6 or a later one
// has completed.
void Journal::stampClosedFiles() {
    const std::uint64_t begun = _flushesBegun.load(std::memory_order_relaxed);
    for (ClosedFile& f : _closedFiles) {
        if (f.flushesBegunWhenWritten == kUnstamped)
            f.flushesBegunWhenWritten = begun;
    }
}

void Journal::removeUnneededFiles() {
    const std::uint64_t completed = _lastCompletedFlush.load(std::memory_order_relaxed);
    // Goes from the oldest file and stops at the first that must stay, so that the files kept have
    // no gap between them.
    while (!_closedFiles.empty()) {
        const ClosedFile& oldest = _closedFiles.front();
        if (oldest.closeMillis >= lastFlushTime() + LsnSlackMillis)
            break;
        // The lsn clock stands at 0 when no listener runs, and then says
        // nothing about the data files. A file may go only once a flush
        // that began after its last section reached the data files has
        // completed; until then its sections are the only durable copy.
        if (oldest.flushesBegunWhenWritten == kUnstamped || completed <= oldest.flushesBegunWhenWritten)
            break;
        log() << "old journal file will be removed: " << oldest.name;
        removeOldJournalFile(oldest.name);
        // Popped after the removal because oldest refers to the front element. A removal that
        // failed was only logged, and the file then stays on disk untracked.
        _closedFiles.pop_front();
    }
}

void Journal::writeLsnFile() {
    // The flag is cleared before the write, so a flush completing meanwhile sets it again and is
    // not lost. If the write fails, the next completed flush brings another try.
    if (!_writeToLsnNeeded.exchange(false, std::memory_order_relaxed))
        return;
    try {
        File f;
        f.open(lsnFilePath().string().c_str());
        if (!f.is_open()) {
            log() << "warning: open of lsn file failed";
            return;
        }
        LOG(1) << "lsn set " << lastFlushTime();
        LSNFile lsnf;
        lsnf.set(lastFlushTime());
        f.write(0, reinterpret_cast<const char*>(&lsnf), sizeof(lsnf));
    } catch (const std::exception& e) {
        log() << "warning: write to lsn file failed " << e.what();
    }
}

void Journal::preFlush() {
    Journal& j = theJournal();
    // The time is taken when the flush starts, because writes made while it runs may not be
    // covered by it.
    j._preFlushTime.store(lsnClockMillis(), std::memory_order_relaxed);
    // fetch_add returns the old count, so the first flush gets number 1 and 0 means that none has
    // completed. There is room for one pending flush; a second start would replace its number.
    j._pendingFlush.store(j._flushesBegun.fetch_add(1, std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
}

void Journal::flushCompleted() {
    Journal& j = theJournal();
    // Publishes the values saved by preFlush, not the present time. The lsn file itself is left to
    // the journaling path, which sees the flag.
    j._lastFlushTime.store(j._preFlushTime.load(std::memory_order_relaxed), std::memory_order_relaxed);
    j._lastCompletedFlush.store(j._pendingFlush.load(std::memory_order_relaxed), std::memory_order_relaxed);
    j._writeToLsnNeeded.store(true, std::memory_order_relaxed);
}

void Journal::cleanup(bool log) {
    if (!journalCleanupAllowed.load())
        return;
    // The parameter hides the logging function, hence the qualified calls in this method.
    if (log)
        telvo::log() << "journalCleanup...";
    try {
        std::lock_guard<std::mutex> lk(fileMutex);
        // Closing comes first and queues the file as closed; the queue is then dropped, because
        // the removal works from the directory listing.
        closeCurrentFile();
        _closedFiles.clear();
        removeJournalFiles();
    } catch (const std::exception& e) {
        telvo::log() << "error couldn't remove journal file during shutdown " << e.what();
        throw;
    }
}

TELVO_INITIALIZER_WITH_PREREQUISITES(InitializeJournalingParams, TELVO_DEFAULT_PREREQUISITES)
(InitializerContext*) {
    if (storageGlobalParams.smallfiles) {
        // The option may just lower the limit, so a limit already below the small one is refused.
        checkThat(DataLimitPerJournalFile >= kSmallDataLimitPerJournalFile,
                  "dur::DataLimitPerJournalFile >= 128 * 1024 * 1024");
        DataLimitPerJournalFile = kSmallDataLimitPerJournalFile;
    }
    return Status::OK();
}

}  // namespace telvo::dur

namespace telvo {

bool haveJournalFiles(bool anyFiles) {
    try {
        const fs::path dir = dur::journalDirectoryPath();
        if (!fs::exists(dir))
            return false;
        for (const auto& entry : fs::directory_iterator(dir)) {
            // With anyFiles set, any entry counts, including the lsn file and preallocated files;
            // otherwise the prefix decides.
            if (anyFiles || entry.path().filename().string().starts_with(dur::kJournalFilePrefix))
                return true;
        }
    } catch (const std::exception& e) {
        // A directory that cannot be read is logged and reported as holding no journal files.
        log() << "Unable to check for journal files due to: " << e.what();
    }
    return false;
}

void preallocateFiles() {
    // Runs before anything is created, and its exception ends the startup of the journal here.
    if (!(storageGlobalParams.durOptions & StorageGlobalParams::DurSkipSpaceCheck))
        dur::checkJournalSpace();

    // Either of the first two preallocated files settles the question without the latency test,
    // which otherwise runs if the option allows it.
    if (fs::exists(dur::preallocatedFilePath(0)) || fs::exists(dur::preallocatedFilePath(1)) ||
        (storageGlobalParams.preallocJournal && dur::preallocateIsFaster())) {
        // Set even if preallocating fails below, so that old journal files are still recycled
        // later.
        dur::preallocationInUse.store(true);
        try {
            dur::preallocateAllFiles();
        } catch (const std::exception& e) {
            // Going on is possible because open() creates a plain new file when it finds no
            // preallocated one.
            log() << "warning caught exception (" << e.what() << ") in preallocateFiles, continuing";
        }
    }
    // Comes last, so that it can take one of the files made above.
    dur::theJournal().open();
}

void journalCleanup(bool log) {
    dur::theJournal().cleanup(log);
}

void removeJournalFiles() {
    log() << "removeJournalFiles";
    const fs::path lsn = dur::lsnFilePath();
    try {
        // Names are collected first, because removal renames or deletes entries and the directory
        // iterator need not reflect such changes consistently.
        std::vector<fs::path> journalFiles;
        for (const auto& entry : fs::directory_iterator(dur::journalDirectoryPath())) {
            if (entry.path().filename().string().starts_with(dur::kJournalFilePrefix))
                journalFiles.push_back(entry.path());
        }
        for (const fs::path& p : journalFiles) {
            try {
                removeOldJournalFile(p);
            } catch (const std::exception& e) {
                log() << "couldn't remove " << p.string() << ' ' << e.what();
                throw;
            }
        }
        try {
            // Goes after the journal files, so that it remains if removing one of them throws. A
            // missing lsn file is no error, as remove then just returns false.
            fs::remove(lsn);
        } catch (const std::exception&) {
            log() << "couldn't remove " << lsn.string();
            throw;
        }
    } catch (const std::exception& e) {
        log() << "error removing journal files " << e.what();
        throw;
    }
    // removeOldJournalFile logs a failed deletion without throwing, so this is where a file left
    // behind is noticed.
    checkThat(!haveJournalFiles(), "!haveJournalFiles()");
    // Syncs the journal directory, the parent of the lsn file, so that the removals survive a
    // crash.
    flushParentDirectory(lsn.string());
    LOG(1) << "removeJournalFiles end";
}

void removeOldJournalFile(const fs::path& p) {
    if (dur::preallocationInUse.load()) {
        try {
            for (int i = 0; i < dur::NUM_PREALLOC_FILES; ++i) {
                const fs::path target = dur::preallocatedFilePath(i);
                // Takes the first free preallocated name; with none free the file is deleted
                // below.
                if (!fs::exists(target)) {
                    dur::recycleIntoPreallocated(p, target);
                    return;
                }
            }
        } catch (const std::exception& e) {
            // Falls through to plain deletion, so a failed recycling does not stop the caller.
            log() << "warning exception in dur::removeOldJournalFile " << p.string() << ": " << e.what();
        }
    }
    try {
        fs::remove(p);
    } catch (const std::exception& e) {
        log() << "warning exception removing " << p.string() << ": " << e.what();
    }
}

fs::path findPrealloced() {
    try {
        for (int i = 0; i < dur::NUM_PREALLOC_FILES; ++i) {
            // The lowest index present wins. An empty path, also returned on an error, makes
            // openNewFile start a fresh file.
            const fs::path p = dur::preallocatedFilePath(i);
            if (fs::exists(p))
                return p;
        }
    } catch (const std::exception& e) {
        log() << "warning exception in dur::findPrealloced(): " << e.what();
    }
    return fs::path();
}

}  // namespace telvo

#undef checkThat
