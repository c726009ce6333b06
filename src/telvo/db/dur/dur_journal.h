// The journal writer: the journal directory and the files in it. It creates
// the directory, preallocates journal files where that is faster, checks
// that the volume has room, opens journal files "j._<n>" (reusing the
// preallocated "prealloc.<i>" by renaming), appends one compressed,
// checksummed section per group commit, rotates at DataLimitPerJournalFile,
// recycles or deletes files that the data files no longer need, keeps the
// "lsn" file current and removes the journal after a clean shutdown. Paths
// are recorded relative to the data directory, so that a journal replays
// into the data directory it is found in.
//
// The space a section goes into is written (with zeros) ahead of the
// appends, a few megabytes at a time, so that an append overwrites
// allocated space and its fdatasync has only the section to make durable,
// not a new file length; a file ends in zeros after its last section, as a
// preallocated one does, until rotation cuts it at its last section. The
// cut is made durable before the next file is opened, so that recovery
// finds every file but the last one ending at a section. Each creation or
// rename of a file in the journal directory, and the directory's own
// creation, is flushed into its parent directory before the file is relied
// on, so that after a power loss the journal still holds every file whose
// commits were acknowledged.
//
// One process-wide Journal, theJournal(), built before the entry point.
// Its fileMutex guards the current file, its id, the closed-file list and
// the appends; journal() runs on the committing thread, which holds
// groupCommitMutex (so one section is framed at a time). Lock order:
// global lock, groupCommitMutex, Journal::fileMutex. The flush hooks run on
// the flushing thread without the mutex; the times they store are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace telvo {
class AlignedBuilder;
class FailPoint;
class LogFile;

// While on, the journal's space check finds the volume full.
extern FailPoint journalVolumeIsFull;
}  // namespace telvo

namespace telvo::dur {

struct JSectHeader;

// Journal file size at which the writer starts a new file: 1 GB, or 128 MB
// with smallfiles (set by the initializer InitializeJournalingParams before
// any journal file is opened).
extern std::uint64_t DataLimitPerJournalFile;
constexpr std::uint64_t kSmallDataLimitPerJournalFile = 128ull * 1024 * 1024;

// Journal files are preallocated and old files recycled into preallocated
// names; set once by preallocateFiles.
extern std::atomic<bool> preallocationInUse;
// False until recovery has finished or found nothing to do; journalCleanup
// does nothing while it is false, so journal files survive a failed
// recovery.
extern std::atomic<bool> journalCleanupAllowed;

// The journal directory: the data directory joined with "journal".
std::filesystem::path journalDirectoryPath();
// The journal directory joined with "lsn".
std::filesystem::path lsnFilePath();
// The journal directory joined with "prealloc." and i (0 <= i < 3).
std::filesystem::path preallocatedFilePath(int i);

// The part of a full path that follows the data path (storageGlobalParams
// dbpath) and the separator after it. A path not under the data path is
// logged ("warning file is not under db path? ") and kept whole.
std::string relativeDataPath(const std::string& fullPath);

// Called once by journaling start-up before recovery: installs the flush
// hooks and creates the journal directory (one level), flushing the data
// directory's entries after it did. A directory that cannot be created is
// logged ("error creating directory ") and the filesystem error rethrown.
void createJournalDirectory();

// Bytes of room the journal asks for: 3.3 files of DataLimitPerJournalFile.
std::uint64_t journalSpaceNeeded();
// User exception 15926 "Insufficient free space for journals" when the
// volume of the journal directory, counting existing preallocated files,
// has less than 3.3 journal files of room. While the fail point
// journalVolumeIsFull is on, the volume counts as having no free room.
void checkJournalSpace();
// The three preallocated files, each DataLimitPerJournalFile bytes.
void preallocateAllFiles();
// Writes a file of len zeros (a multiple of 1 MB) unless path exists.
void preallocateJournalFile(const std::filesystem::path& path, std::uint64_t len);
// Whether overwriting file space measured faster than extending a file
// (three agreeing measurements; see preallocateIsFasterOnce).
bool preallocateIsFaster();
// One measurement with "tempLatencyTest"; false when it cannot be made.
bool preallocateIsFasterOnce();
// The decision of one measurement from its two pass times: the first pass
// (a new file) slower than the second (overwrite) by more than 100 ms.
bool preallocationSavesTime(long long newFileMillis, long long overwriteMillis);

// The group commit's journal write: Journal::journal timed into the
// statistics' writeToJournal time.
void writeToJournal(const JSectHeader& header, const AlignedBuilder& uncompressed);

// Logs "journaling failure/error: " + text and fails the assertion "false".
[[noreturn]] void journalingFailure(const char* text);

class Journal {
public:
    Journal();
    ~Journal();

    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // "j._" + n in the journal directory.
    std::filesystem::path journalFilePath(std::uint32_t n) const;

    // Opens the next journal file under fileMutex.
    void open();
    // The same with fileMutex held by the caller.
    void openNewFile();

    // Compresses body, frames it as a section behind header (sectionLen,
    // footer, padding to 8192 bytes), appends it to the current file and
    // rotates when the file reached its limit. The caller holds
    // groupCommitMutex; a failure is logged ("error exception in
    // dur::journal ") and rethrown.
    void journal(const JSectHeader& header, const AlignedBuilder& body);

    // The sequence number of new sections: the lsn clock when the last
    // completed flush of all data files began.
    std::uint64_t lastFlushTime() const {
        return _lastFlushTime.load(std::memory_order_relaxed);
    }
    // The fileId of the current file's header; 0 while none is open.
    std::uint64_t curFileId() const {
        return _curFileId.load(std::memory_order_relaxed);
    }
    bool isOpen() const;

    // TelvoFile's flush notifications.
    static void preFlush();
    static void flushCompleted();

    // Closes the current file and removes every journal file and the lsn
    // file, unless journalCleanupAllowed is false.
    void cleanup(bool log);

    // Section bytes appended to the current file.
    std::uint64_t written() const {
        return _written;
    }
    std::uint32_t nextFileNumber() const {
        return _nextFileNumber;
    }

    // Guards the current file, its id, the closed files and the appends;
    // never taken twice by one thread.
    std::mutex fileMutex;
    // The journal directory as text, set by createJournalDirectory.
    std::string dir;

private:
    static constexpr std::uint64_t kUnstamped = ~0ull;

    struct ClosedFile {
        std::string name;
        // The lsn clock at the close.
        std::uint64_t closeMillis;
        // Flushes begun once every section of the file had reached the
        // data files; kUnstamped until the next append shows that.
        std::uint64_t flushesBegunWhenWritten;
    };

    void rotateIfNeeded();
    // Makes the current file's written space reach at least end (a
    // multiple of the page size), growing it by kJournalGrowthBytes steps.
    // A growth that fails is logged and not tried again for this file:
    // the appends then extend the file themselves.
    void allocateAhead(std::uint64_t end);
    // Cuts the current file at its last section, durably.
    void truncateCurrentFile();
    void closeCurrentFile();
    void stampClosedFiles();
    void removeUnneededFiles();
    void writeLsnFile();

    std::uint64_t _written = 0;
    std::uint32_t _nextFileNumber = 0;
    std::unique_ptr<LogFile> _curLogFile;
    // A second descriptor of the current file, through which its space is
    // written ahead and its cut made durable; -1 while none is open.
    int _allocationFd = -1;
    // Bytes from the start of the current file that are written (header,
    // sections, zeros): the appends below it extend nothing.
    std::uint64_t _allocatedEnd = 0;
    bool _allocationFailed = false;
    std::atomic<std::uint64_t> _curFileId{0};
    std::list<ClosedFile> _closedFiles;
    std::atomic<std::uint64_t> _preFlushTime{0};
    std::atomic<std::uint64_t> _lastFlushTime{0};
    std::atomic<bool> _writeToLsnNeeded{false};
    // Flushes of all data files: begun, the one in progress, and the last
    // completed (by number), which the lsn clock cannot tell apart at 0.
    std::atomic<std::uint64_t> _flushesBegun{0};
    std::atomic<std::uint64_t> _pendingFlush{0};
    std::atomic<std::uint64_t> _lastCompletedFlush{0};
};

// The process-wide journal writer.
Journal& theJournal();

}  // namespace telvo::dur

namespace telvo {

// Whether the journal directory exists and holds a journal file (a name
// beginning "j._"), or, with anyFiles, any file at all. A directory that
// cannot be listed is logged and answers false.
bool haveJournalFiles(bool anyFiles = false);

// Called once by journaling start-up after recovery: checks the space,
// decides on preallocation, preallocates, and opens the first journal file.
void preallocateFiles();

// Removes the journal after a clean shutdown (log: say so) or a full data
// sync; nothing until recovery has allowed it.
void journalCleanup(bool log = false);

// Removes (or recycles) every "j._" file and the "lsn" file; failures are
// logged and rethrown.
void removeJournalFiles();

// Recycles p into a missing preallocated name when preallocation is in use,
// else deletes it; failures are only logged.
void removeOldJournalFile(const std::filesystem::path& p);

// The first existing preallocated file, or an empty path.
std::filesystem::path findPrealloced();

}  // namespace telvo
