#include "telvo/db/storage/dbexit.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/dur/dur_commitjob.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/db/storage/diag_log.h"
#include "telvo/db/storage/lock_file.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/platform/process_exit.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/util/file_allocator.h"
#include "telvo/util/mmap.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/net/message_port.h"
#include "telvo/util/raw_out.h"

namespace telvo {

namespace {

// Beyond this many exit requests the process ends without another word.
constexpr unsigned kSilentExitCallCount = 5;

// The final journal commit waits this long for the global lock, this many
// times, before the process gives up (the journal then stays for replay).
constexpr int kFinalCommitLockWaitMillis = 20000;
constexpr int kFinalCommitLockAttempts = 10;

// Made before the entry point and never destroyed: threads may still exit
// while static objects are being destroyed.
std::mutex& exitMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

void shutdownClient(Client* client) {
    if (client)
        client->shutdown();
}

// Empties the lock file (an empty file tells the next process that this one
// stopped in order) and closes it, which also lets go of its lock.
void releaseLockFile() {
    const int fd = dataDirLockDescriptor();
    if (fd < 0)
        return;
    log() << "shutdown: removing fs lock...";
    if (const int err = platform::truncateFile(fd, 0))
        log() << "couldn't remove fs lock " << errnoWithDescription(err);
    platform::closeFile(fd);
    clearDataDirLockDescriptor();
}

// The last journal commit. The shared global lock is enough: it keeps every
// writer out, and without the exclusive lock the commit does not remap.
void commitJournalForExit() {
    log() << "shutdown: lock for final commit...";
    for (int attempt = 1;; ++attempt) {
        GlobalReadTry lock(kFinalCommitLockWaitMillis);
        if (lock.got()) {
            log() << "shutdown: final commit...";
            getDur().commitNow();
            return;
        }
        if (attempt == kFinalCommitLockAttempts) {
            log() << "shutdown: couldn't acquire write lock, aborting";
            fatalAbort("couldn't acquire write lock");
        }
        log() << "shutdown: waiting for write lock...";
    }
}

// Listening sockets close first, so no connection arrives while the files
// close. Every messaging port is then shut down (not closed: its owner's
// blocked call wakes with a socket error and the owner closes it). Shutting
// a socket down never blocks, so this thread does it itself rather than on a
// thread of its own that could still run while the process exits.
void runOrderlyShutdown() {
    log() << "shutdown: going to close listening sockets...";
    ListeningSockets::get()->closeAll();
    log() << "shutdown: going to flush diaglog...";
    processDiagLog.flush();
    log() << "shutdown: going to close sockets...";
    MessagingPort::closeAllSockets(0);

    log() << "shutdown: waiting for fs preallocator...";
    FileAllocator::get()->waitUntilIdle();

    // Only a journal in force has anything to commit or clean up; before
    // journaling has started (the lock file was not taken) there is none.
    const bool journaling = storageGlobalParams.dur && getDur().isDurable();
    if (journaling)
        commitJournalForExit();
    // With or without a journal: the data files must hold every write before
    // the journal is removed and before the lock file says "clean".
    TelvoFile::flushAll(true);

    log() << "shutdown: closing all files...";
    std::stringstream closeReport;
    TelvoFile::closeAllFiles(closeReport);
    log() << closeReport.str();

    // The lock file says "clean" before the journal goes: a stop in between
    // leaves either the journal to replay or a clean lock file.
    if (journaling) {
        markDataDirectoryClean();
        journalCleanup(true);
    }

    releaseLockFile();
}

}  // namespace

void writeFatalText(const std::string& text) {
    try {
        rawOut(text);
    } catch (...) {
        try {
            std::cerr << text << std::endl;
        } catch (...) {
        }
    }
}

void fatalAbort(const char* text) {
    severe() << text;
    platform::abortProcess();
}

void dbexit(int exitCode, const char* reason) {
    Client* const client = currentClient();
    const std::string why = reason ? reason : "";

    {
        std::lock_guard<std::mutex> lock(exitMutex());
        const unsigned previousCalls = exitCallCount.fetch_add(1);
        if (previousCalls != 0) {
            // Another exit is under way (maybe on this very thread): end now,
            // still holding the mutex.
            if (previousCalls + 1 > kSilentExitCallCount)
                platform::quickExit(exitCode);
            writeFatalText("dbexit: " + why + "; exiting immediately");
            shutdownClient(client);
            platform::quickExit(exitCode);
        }
    }

    // The orderly road's own lines are ordinary log lines, which a quiet
    // process leaves out; only the abnormal ends write raw last words.
    log() << "dbexit: " << why;
    if (const ShutdownAuditHook audit = shutdownAuditHook.get())
        audit(client);
    try {
        runOrderlyShutdown();
    } catch (...) {
        writeFatalText("shutdown failed with exception");
    }

    // Held until the process ends: the journal thread, still running, can
    // start no commit after the final one.
    LOG(2) << "shutdown: groupCommitMutex";
    auto commitGuard = std::make_unique<mutex::Guard>(dur::commitJob.groupCommitMutex);

    if (exitCode == kExitServiceStop) {
        shutdownClient(client);
        commitGuard.reset();
        return;
    }
    log() << "dbexit: really exiting now";
    shutdownClient(client);
    platform::quickExit(exitCode);
}

}  // namespace telvo
