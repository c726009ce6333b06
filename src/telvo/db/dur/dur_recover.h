// Journal recovery, and the section processor that also writes committed
// sections into the data files.
//
// At start-up, when journal files were left behind by an unclean shutdown,
// RecoveryJob reads every journal file in order, checks each header and
// section, and applies the sections' write entries and non-write operations
// to the data files, then flushes the data files and removes the journal.
// A section torn by the crash (the last of the last file, not matching its
// checksum) was never acknowledged: the journal ends before it. Damage
// anywhere else refuses the start.
// The journal files are outside input here: every length, file number and
// database name in them is checked before it is used, and a name that would
// lead outside the data directory is refused.
//
// After recovery the same section processor runs in data-file write mode:
// each group commit hands it the uncompressed section it just journaled,
// and it copies the entries into the write views of already-open files.
//
// There is one RecoveryJob for the process. Recovery runs on the starting
// thread under the global write lock with "mmmutex" held exclusively; in
// data-file write mode handleSection takes "mmmutex" shared and the job's
// own mutex "recovery" for each section. Lock order: "mmmutex", then the
// process flush lock, then "recovery". A flush takes the flush lock, so
// the job never flushes while it holds its own mutex.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "telvo/foundation/mutex.h"

namespace telvo {
class DurableMappedFile;
}  // namespace telvo

namespace telvo::dur {

struct JEntry;
struct JSectHeader;
struct JSectFooter;
class DurOp;

// The data file that a journal entry names: the data directory joined with
// dbName + "." + ("ns" for the namespace file number, else the decimal
// file number). fileNo must not be negative.
std::string dataFileName(const char* dbName, int fileNo);

// The lsn recorded in the journal directory's "lsn" file, 0 when there is
// none or it is not valid; user assertion 13611 when it cannot be read.
unsigned long long readLsnFile();

// The journal files ("j._<n>") of dir in ascending order of n; user
// assertions 13531 for a repeated number and 13532 for a gap.
std::vector<std::filesystem::path> listJournalFiles(const std::filesystem::path& dir);

// Replays the journal directory's files, if any, into the data files.
void recoverFromJournal();
// recoverFromJournal under the global write lock: the start-up step.
void replayJournalAtStartup();

// One record of a section body. The pointers point into the body being
// processed and are valid only while it is.
struct DecodedEntry {
    // The database part of the target file: the section's context text,
    // "local", or null for a non-write operation.
    const char* dbName = nullptr;
    // The write entry, or null for a non-write operation.
    const JEntry* e = nullptr;
    // The non-write operation; kept only in recovery.
    std::shared_ptr<DurOp> op;
};

class RecoveryJob {
public:
    static RecoveryJob& get();

    RecoveryJob();
    ~RecoveryJob();
    RecoveryJob(const RecoveryJob&) = delete;
    RecoveryJob& operator=(const RecoveryJob&) = delete;

    // Recovers from the given journal files, in order. The caller holds the
    // global write lock.
    void run(const std::vector<std::filesystem::path>& files);

    // Processes one section. In recovery, body is the compressed body of
    // length len and footer its footer; in data-file write mode body is
    // the uncompressed commit buffer and footer is null. In recovery a
    // section whose checksum or closing newlines do not match is message
    // assertion 13594, and nothing of it is decoded or applied.
    void handleSection(const JSectHeader* h, const void* body, unsigned len, const JSectFooter* f);

    // Flushes all mapped files and closes the files recovery opened.
    void closeFiles();

    // The job's mutex, for tests that check the lock order.
    mutex& mutexForTest() {
        return _mx;
    }

    bool recovering() const {
        return _recovering;
    }

    // Whether this thread is closing the files its recovery opened. Those
    // were written through their write views, with nothing declared, under
    // the mapped files' lock held exclusively: closing them commits nothing,
    // since a commit takes its own lock before that one.
    static bool closingRecoveredFiles();

private:
    class LastFile;

    // Whether the file ended before a complete section did (an abrupt end).
    // In the last file a torn last section, one that does not match its
    // checksum and after which no section of the file follows, ends it the
    // same way; a torn section anywhere else is 13594.
    bool processJournalFile(const std::filesystem::path& path, bool lastFile);
    bool processFileBuffer(const void* bytes, unsigned long long length, const std::string& fileName, bool lastFile);
    // handleSection's work; false, with nothing decoded or applied, for a
    // section that does not match its checksum in recovery.
    bool processSection(const JSectHeader* h, const void* body, unsigned len, const JSectFooter* f);
    // held is the caller's hold on _mx.
    void applySection(mutex::Guard& held, const std::vector<DecodedEntry>& entries);
    void applyOne(mutex::Guard& held, LastFile& last, const DecodedEntry& entry, bool apply, bool dump);
    void writeEntry(LastFile& last, const DecodedEntry& entry);
    // Flushes all mapped files, then drops the opened files. held is the
    // caller's hold on _mx; it is released during the flush and held again
    // when this returns.
    void closeFilesLocked(mutex::Guard& held);

    // A data file that a lookup outside recovery found, with what that
    // lookup depended on: the data directory (an absolute one only, so that
    // the working directory plays no part), the entry's database and file
    // number, and the memory-map era it ran in. While the era stands, no
    // file was opened, closed or renamed, and the registry still maps that
    // path to that file. Guarded by _mx.
    struct FoundDataFile {
        std::string dbpath;
        std::string dbName;
        int fileNo = -1;
        int mapEra = 0;
        DurableMappedFile* file = nullptr;
    };
    // The files of the last few lookups, the oldest replaced first: one
    // commit's writes usually alternate between a handful of files (a
    // collection's extent and namespace files, the oplog's).
    static constexpr std::size_t kFoundDataFiles = 8;

    mutex _mx{"recovery"};
    std::array<FoundDataFile, kFoundDataFiles> _foundDataFiles;
    std::size_t _nextFoundDataFile = 0;
    bool _recovering = false;
    unsigned long long _lastDataSyncedFromLastRun = 0;
    unsigned long long _lastSeqMentionedInConsoleLog = 1;
    std::vector<std::shared_ptr<DurableMappedFile>> _mmfs;
};

}  // namespace telvo::dur
