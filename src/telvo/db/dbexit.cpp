#include "telvo/db/dbexit.h"

#include <iostream>
#include <mutex>
#include <sstream>

#include "telvo/db/client.h"
#include "telvo/db/lock_file.h"
#include "telvo/db/shutdown.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/platform/process_exit.h"
#include "telvo/util/errno_util.h"
#include "telvo/util/file_allocator.h"
#include "telvo/util/mmap.h"
#include "telvo/util/raw_out.h"

namespace telvo {

namespace {

// Beyond this many exit requests the process ends without another word.
constexpr unsigned kSilentExitCallCount = 5;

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

// The steps of the sequence for listening sockets, the diagnostic log,
// messaging ports and the journal belong to services that do not exist in
// this build (no listener, no diagnostic log, no journal); their log lines
// keep the sequence's shape for whoever reads the log.
void runOrderlyShutdown() {
    log() << "shutdown: going to close listening sockets...";
    log() << "shutdown: going to flush diaglog...";
    log() << "shutdown: going to close sockets...";

    log() << "shutdown: waiting for fs preallocator...";
    FileAllocator::get()->waitUntilIdle();

    // Without a journal nothing else makes the last writes durable: flush
    // every mapped file synchronously before the files are closed.
    TelvoFile::flushAll(true);

    log() << "shutdown: closing all files...";
    std::stringstream closeReport;
    TelvoFile::closeAllFiles(closeReport);
    log() << closeReport.str();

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

    writeFatalText("dbexit: " + why);
    try {
        runOrderlyShutdown();
    } catch (...) {
        writeFatalText("shutdown failed with exception");
    }

    if (exitCode == kExitServiceStop) {
        shutdownClient(client);
        return;
    }
    writeFatalText("dbexit: really exiting now\n");
    shutdownClient(client);
    platform::quickExit(exitCode);
}

}  // namespace telvo
