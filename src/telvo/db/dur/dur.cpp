#include "telvo/db/dur/dur.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <ios>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/lock_file.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/db/dur/dur_commitjob.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/dur/dur_journalformat.h"
#include "telvo/db/dur/dur_preplogbuffer.h"
#include "telvo/db/dur/dur_recover.h"
#include "telvo/db/dur/dur_stats.h"
#include "telvo/db/dur/dur_writetodatafiles.h"
#include "telvo/db/dur/durop.h"
#include "telvo/db/dur/journal_latency.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/platform/thread.h"
#include "telvo/util/alignedbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/mmap.h"
#include "telvo/util/stacktrace.h"
#include "telvo/foundation/time_support.h"

namespace telvo::dur {

namespace {

// Built before the entry point and never destroyed, so that declarations
// made while the process exits still find them.
NonDurableImpl* const nonDurableImpl = new NonDurableImpl;
DurableImpl* const durableImpl = new DurableImpl;
DurableInterface* _impl = nonDurableImpl;

// The mutex every commit cycle holds (setCommitCycleMutex); null: none.
constinit RegisteredHook<mutex*> commitCycleMutex;

// The lock layer's calls around the global write modes: the commit that is
// due before a thread waits for one, and the hand-over of the thread's
// buffered intents before it gives one up.
class JournalWriteLockHooks final : public WriteLockJournalHooks {
public:
    void beforeWriteLock() override {
        instance().commitIfNeeded();
    }
    // Without journaling, commitIfNeeded does nothing.
    bool mayWorkBeforeWriteLock() const override {
        return instance().isDurable();
    }
    void beforeWriteUnlock() override {
        drainThreadIntents();
    }
};

JournalWriteLockHooks journalWriteLockHooks;

const bool journalWriteLockHooksRegistered = [] {
    setWriteLockJournalHooks(&journalWriteLockHooks);
    return true;
}();

// The journal thread commits at least this often, in milliseconds, when no
// interval is configured: more often when the journal has a device of its
// own, whose writes do not compete with the data files'.
constexpr unsigned kDefaultCommitIntervalSameVolumeMillis = 100;
constexpr unsigned kDefaultCommitIntervalOwnVolumeMillis = 30;
// Every this many cycles the journal thread makes a full commit with a remap.
constexpr int kCyclesPerRemap = 10;
// The journal thread stops sleeping early beyond this backlog.
constexpr unsigned long long kEarlyWakeBytes = UncommittedBytesCap / 2;
constexpr unsigned kCommitBufferInitialBytes = 4 * 1024 * 1024;

// The one commit buffer, reused by every commit; used only under
// groupCommitMutex.
AlignedBuilder& commitBuffer() {
    static AlignedBuilder* const buffer = new AlignedBuilder(kCommitBufferInitialBytes);
    return *buffer;
}

// How a commit that failed half way reports itself before the process ends:
// the data files may hold part of a section, and only a replay of the journal
// at the next start can make them consistent again.
struct CommitPlace {
    const char* name;           // in the first three log lines
    const char* qualifiedName;  // in the log line of other exceptions
    const char* abortPrefix;    // the abort texts are this and 1..4
};

constexpr CommitPlace kFullCommit = {"groupCommit", "dur::groupCommit", "gc"};
constexpr CommitPlace kLimitedLockCommit = {"groupCommitLL", "dur::groupCommitLL", "dur"};

[[noreturn]] void abortCommit(const CommitPlace& place, const char* kind, const char* name,
                              const std::string& text, int number) {
    log() << kind << "exception in " << name << " causing immediate shutdown: " << text;
    const std::string abortText = place.abortPrefix + std::to_string(number);
    fatalAbort(abortText.c_str());
}

template <class Steps>
void runCommitOrAbort(const CommitPlace& place, Steps&& steps) {
    try {
        steps();
    } catch (const DBException& e) {
        abortCommit(place, "db", place.name, e.toString(), 1);
    } catch (const std::ios_base::failure& e) {
        abortCommit(place, "ios_base ", place.name, e.what(), 2);
    } catch (const std::bad_alloc& e) {
        abortCommit(place, "bad_alloc ", place.name, e.what(), 3);
    } catch (const std::exception& e) {
        abortCommit(place, "", place.qualifiedName, e.what(), 4);
    }
}

char threadState() {
    return cc().lockState().threadState();
}

void _groupCommit(Lock::GlobalWrite* lk) {
    LOG(4) << "_groupCommit ";
    const char state = threadState();
    if (state != 'R' && state != 'W')
        fassertFailed(16110);

    drainThreadIntents();
    {
        mutex::Guard commitGuard(commitJob.groupCommitMutex);
        commitJob.beginCommit();
        if (!commitJob.hasWritten()) {
            commitJob.notifyCommitted();
        } else {
            AlignedBuilder& ab = commitBuffer();
            JSectHeader h;
            prepLogBuffer(h, ab);
            writeToJournal(h, ab);
            // In the journal now: awaitCommit callers may go on.
            commitJob.notifyCommitted();
            writeToDataFiles(h, ab);
            paranoidMapCheck();
            commitJob.resetAfterCommit();
            ab.reset();
        }
    }

    // The remap needs the exclusive lock and nothing declared since the
    // reset; without either it waits for a later commit.
    if (Lock::isW()) {
        journalStats.current()._commitsInWriteLock.fetch_add(1, std::memory_order_relaxed);
        remapPrivateView();
    } else if (lk) {
        LOG(4) << "_groupCommit upgrade";
        lk->upgrade();
        remapPrivateView();
    }
}

// A full commit under the global lock ('R' or 'W'); lk, when given, is the
// downgraded write lock that is upgraded again for the remap.
void groupCommit(Lock::GlobalWrite* lk) {
    runCommitOrAbort(kFullCommit, [lk] { _groupCommit(lk); });
    LOG(4) << "groupCommit end";
}

// The journal thread's usual commit: the global read lock is held only while
// the section is prepared and the commit job reset, so writers wait for the
// preparation alone, not for the journal and data-file writes.
bool groupCommitLL() {
    runCommitOrAbort(kLimitedLockCommit, [] {
        drainThreadIntents();
        verify(!Lock::isLocked());
        auto readLock = std::make_unique<Lock::GlobalRead>();

        mutex::Guard commitGuard(commitJob.groupCommitMutex);
        commitJob.beginCommit();
        if (!commitJob.hasWritten()) {
            commitJob.notifyCommitted();
            return;
        }

        AlignedBuilder& ab = commitBuffer();
        JSectHeader h;
        prepLogBuffer(h, ab);
        // Keeps files from being closed or remapped until their bytes are
        // in the data files.
        MappedFilesSharedLock mappedFiles;
        const unsigned abLen = ab.len();
        commitJob.resetAfterCommit();
        readLock.reset();

        writeToJournal(h, ab);
        verify(abLen == ab.len());
        commitJob.notifyCommitted();
        writeToDataFiles(h, ab);
        verify(abLen == ab.len());
        ab.reset();
    });
    return true;
}

// Held through every commit cycle, by the journal thread or by a waiter
// that runs the cycle in its place; it guards the cycle count. Outermost:
// taken before the fsync lock's files mutex. Never destroyed, so that a
// cycle still running while the process exits finds it.
std::mutex& cycleRunningMutex() {
    static std::mutex* const running = new std::mutex;
    return *running;
}

// A commit cycle that throws may leave the journal and the data files
// between two states: the process ends at once, whichever thread ran it.
[[noreturn]] void abortForJournalException(const std::exception& e) {
    log() << "exception in durThread causing immediate shutdown: " << e.what();
    fatalAbort("exception in durThread");
}

// One wake-up of the journal thread. The caller holds cycleRunningMutex.
void commitCycle() {
    static int cycle = 0;

    std::optional<mutex::Guard> cycleGuard;
    if (mutex* const cycleMutex = commitCycleMutex.get())
        cycleGuard.emplace(*cycleMutex);
    if (bytesSinceRemap.load(std::memory_order_relaxed) < UncommittedBytesCap) {
        // Only the count modulo kCyclesPerRemap matters; kept small so that
        // a long-lived process never overflows it.
        cycle = cycle % kCyclesPerRemap + 1;
        const bool alwaysRemap = storageGlobalParams.durOptions & StorageGlobalParams::DurAlwaysRemap;
        if (!isFullCommitCycle(cycle, alwaysRemap) && groupCommitLL())
            return;
    }

    // Waits for every writer, then lets readers in during the commit; the
    // commit upgrades again for the remap.
    Lock::GlobalWrite writeLock(true);
    writeLock.downgrade();
    groupCommit(&writeLock);
}

bool journalSharesDataVolume() {
    try {
        return pathDeviceNumber(storageGlobalParams.dbpath) ==
               pathDeviceNumber(journalDirectoryPath().string());
    } catch (const DBException&) {
        return true;
    }
}

// Sleeps up to three thirds of the interval, the last two only while no
// writer waits and the backlog is small. A writer that starts waiting in
// awaitCommit ends the sleep at once, so that its commit begins now; one
// that came during a commit is served by the next, which follows at once.
void sleepUntilCommitDue(unsigned thirdMillis) {
    const std::chrono::milliseconds third(thirdMillis);
    if (commitJob.waitForUnservedCommitWaiter(third))
        return;
    for (int i = 0; i < 2; ++i) {
        if (commitJob.commitWaiters() != 0 || commitJob.bytes() > kEarlyWakeBytes)
            return;
        if (commitJob.waitForUnservedCommitWaiter(third))
            return;
    }
}

void durThread() {
    Client::initThread("journal");
    const bool sameVolume = journalSharesDataVolume();
    while (!inShutdown()) {
        try {
            // Read anew each cycle: the parameter command may change it.
            const unsigned third =
                journalSleepThirdMillis(getJournalCommitInterval(), sameVolume);
            journalStats.rotate();
            sleepUntilCommitDue(third);
            std::lock_guard<std::mutex> running(cycleRunningMutex());
            commitCycle();
        } catch (const std::exception& e) {
            abortForJournalException(e);
        }
    }
    cc().shutdown();
}

}  // namespace

mutex* setCommitCycleMutex(mutex* cycleMutex) {
    return commitCycleMutex.set(cycleMutex);
}

DurableInterface::~DurableInterface() {
    log() << "ERROR warning ~DurableInterface not intended to be called";
}

DurableInterface& instance() {
    return *_impl;
}

void enableDurability() {
    verify(_impl == nonDurableImpl);
    _impl = durableImpl;
}

void disableDurability() {
    verify(_impl == durableImpl);
    if (commitJob.hasWritten())
        massertFailed(13616, "can't disable durability with pending writes");
    _impl = nonDurableImpl;
}

unsigned journalSleepThirdMillis(unsigned intervalMillis, bool sameVolume) {
    unsigned ms = intervalMillis;
    if (ms == 0)
        ms = sameVolume ? kDefaultCommitIntervalSameVolumeMillis : kDefaultCommitIntervalOwnVolumeMillis;
    return ms / 3 + 1;
}

bool isFullCommitCycle(int cycleNumber, bool alwaysRemap) {
    return alwaysRemap || cycleNumber % kCyclesPerRemap == 0;
}

// ---- journaling off ----

void NonDurableImpl::createdFile(const std::string& filename, unsigned long long len) {
    (void)filename;
    (void)len;
}

void* NonDurableImpl::writingPtr(void* x, unsigned len) {
    (void)len;
    cc().writeHappened();
    return x;
}

void NonDurableImpl::declareWriteIntent(void* x, unsigned len) {
    (void)x;
    (void)len;
    cc().writeHappened();
}

void* NonDurableImpl::writingAtOffset(void* buf, unsigned ofs, unsigned len) {
    (void)ofs;
    (void)len;
    return buf;
}

void* NonDurableImpl::writingRangesAtOffsets(void* buf,
                                             const std::vector<std::pair<long long, unsigned>>& ranges) {
    (void)ranges;
    return buf;
}

bool NonDurableImpl::awaitCommit() {
    return false;
}

bool NonDurableImpl::commitNow() {
    return false;
}

bool NonDurableImpl::commitIfNeeded(bool force) {
    (void)force;
    return false;
}

bool NonDurableImpl::aCommitIsNeeded() const {
    return false;
}

void NonDurableImpl::syncDataAndTruncateJournal() {}

bool NonDurableImpl::isDurable() const {
    return false;
}

// ---- journaling on ----

void DurableImpl::createdFile(const std::string& filename, unsigned long long len) {
    commitJob.noteDurOp(std::make_shared<FileCreatedOp>(filename, len));
}

void* DurableImpl::writingPtr(void* x, unsigned len) {
    declareWriteIntent(x, len);
    return x;
}

void DurableImpl::declareWriteIntent(void* x, unsigned len) {
    recordWriteIntent(x, len);
}

void* DurableImpl::writingAtOffset(void* buf, unsigned ofs, unsigned len) {
    declareWriteIntent(static_cast<char*>(buf) + ofs, len);
    return buf;
}

void* DurableImpl::writingRangesAtOffsets(void* buf,
                                          const std::vector<std::pair<long long, unsigned>>& ranges) {
    for (const auto& [offset, length] : ranges)
        declareWriteIntent(static_cast<char*>(buf) + offset, length);
    return buf;
}

namespace {

// An awaitCommit caller that finds no commit cycle running runs the next
// one itself, in the journal thread's place: the same cycle, counted alike,
// so that every tenth one still remaps. Its commit begins after the call,
// and the caller is spared the hand-overs to the journal thread and back.
// Callers that come while a cycle runs wait for the next one, which the
// journal thread begins as soon as this one ends, so that they still share
// one commit. Only a thread with a client record and no lock may, as the
// journal thread, take the global lock for the cycle; none does once
// shutdown has begun (the shutdown's own commit is the last) or while no
// journal file is open to take a section.
bool runCommitCycleForWaiter() {
    if (inShutdown() || theJournal().curFileId() == 0 || !hasCurrentClient() || Lock::isLocked())
        return false;
    std::unique_lock<std::mutex> running(cycleRunningMutex(), std::try_to_lock);
    if (!running.owns_lock())
        return false;
    try {
        commitCycle();
    } catch (const std::exception& e) {
        abortForJournalException(e);
    }
    return true;
}

}  // namespace

bool DurableImpl::awaitCommit() {
    if (!runCommitCycleForWaiter())
        commitJob.waitForNextCommit();
    return true;
}

bool DurableImpl::commitNow() {
    journalStats.current()._earlyCommits.fetch_add(1, std::memory_order_relaxed);
    groupCommit(nullptr);
    return true;
}

bool DurableImpl::commitIfNeeded(bool force) {
    drainThreadIntents();
    if (commitJob.bytes() < UncommittedBytesCap && !force)
        return false;
    return commitByLockState();
}

bool DurableImpl::commitByLockState() {
    switch (threadState()) {
        case 0: {
            Lock::GlobalRead readLock;
            // Another thread may have committed while this one waited.
            if (commitJob.bytes() < UncommittedBytesCap)
                return false;
            commitNow();
            return true;
        }
        case 'R':
        case 'W':
            commitNow();
            return true;
        case 'r':
            return false;
        case 'w': {
            // The nested locks of these databases cannot be upgraded.
            for (const char* db : {"local", "admin"}) {
                if (Lock::atLeastReadLocked(db)) {
                    error() << "can't commitNow from commitIfNeeded, as we are in " << db
                            << " db lock";
                    printStackTrace(log().stream());
                    return false;
                }
            }
            LOG(1) << "commitIfNeeded upgrading from shared write to exclusive write state";
            const std::uint64_t commitsBefore = commitJob.commitCount();
            {
                Lock::ExclusiveUpgrade upgrade;
                if (upgrade.gotUpgrade())
                    commitNow();
            }
            // An upgrade is lost only to another thread's, whose commit
            // took this thread's declarations too (they were drained before
            // the upgrade was tried) and may have remapped the views. The
            // answer is whether a commit ran, not whose it was.
            return commitJob.commitCount() != commitsBefore;
        }
        default:
            fassertFailed(16434);
    }
}

bool DurableImpl::aCommitIsNeeded() const {
    return commitJob.bytes() > UncommittedBytesCap;
}

void DurableImpl::syncDataAndTruncateJournal() {
    verify(Lock::isW());
    // A limited-lock commit may still be writing outside the global lock.
    { mutex::Guard waitForCommit(commitJob.groupCommitMutex); }
    commitNow();
    TelvoFile::flushAll(true);
    // The data files hold every write: the lock file says so before the
    // journal goes, so that a stop in between leaves one or the other.
    markDataDirectoryClean();
    journalCleanup(false);
    verify(!haveJournalFiles());
}

bool DurableImpl::isDurable() const {
    return true;
}

// ---- start-up and file closing ----

void startup() {
    if (!storageGlobalParams.dur)
        return;
    enableDurability();
    createJournalDirectory();
    try {
        replayJournalAtStartup();
    } catch (const DBException& e) {
        log() << "dbexception during recovery: " << e.toString();
        throw;
    } catch (const std::exception& e) {
        log() << "std::exception during recovery: " << e.what();
        throw;
    } catch (...) {
        log() << "exception during recovery";
        throw;
    }
    // No journal exists until the new one is opened, and the data files hold
    // every write: a replay synced them, and without a journal to replay the
    // last process stopped cleanly or before any database existed. The lock
    // file says so, so that a stop before the new journal exists (a full
    // journal volume) does not refuse every later start.
    markDataDirectoryClean();
    preallocateFiles();
    // A journal exists again: a stop from here on leaves it for replay, and
    // the lock file, emptied above, names this process again.
    markDataDirectoryInUse();
    platform::startThread(durThread).detach();
}

void onFileClosing() {
    if (!storageGlobalParams.dur)
        return;
    if (RecoveryJob::closingRecoveredFiles())
        return;
    if (hasCurrentClient() && Lock::isLocked()) {
        instance().commitIfNeeded(true);
        return;
    }
    verify(inShutdown());
    if (commitJob.hasWritten())
        log() << "journal warning files are closing outside locks with writes pending";
}

}  // namespace telvo::dur
