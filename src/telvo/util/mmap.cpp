#include "telvo/util/mmap.h"

#include <atomic>
#include <filesystem>

#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/processinfo.h"
#include "telvo/util/progress_meter.h"

namespace telvo {

namespace {

// Poll budget of a writer of the registry lock, in summed sleeps.
constexpr int kMappedFilesLockTryBudgetMillis = 600000;
constexpr int kFirstMapEra = 99;
constexpr long long kMappedBytesPerMegabyte = 1024 * 1024;

// Built on first use, and never destroyed, so that files that are static
// objects or that close during process exit always find them.
struct Registry {
    std::set<TelvoFile*> files;
    std::map<std::string, TelvoFile*> pathToFile;
};

Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// Changed only under the registry lock held exclusively; read by holders of
// the shared lock and, for statistics, without it.
std::atomic<int> mapEraCounter{kFirstMapEra};
std::atomic<int> closingAllFiles{0};

void nothingToNotify() {}

std::string absolutePath(const std::string& path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

TelvoFile::FlushHook TelvoFile::notifyPreFlush = nothingToNotify;
TelvoFile::FlushHook TelvoFile::notifyPostFlush = nothingToNotify;

RWLockRecursiveNongreedy& mappedFilesLock() {
    static RWLockRecursiveNongreedy* const lock =
        new RWLockRecursiveNongreedy("mmmutex", kMappedFilesLockTryBudgetMillis);
    return *lock;
}

MappedFilesSharedLock::MappedFilesSharedLock() {
    mappedFilesLock().lockShared();
}

MappedFilesSharedLock::~MappedFilesSharedLock() {
    mappedFilesLock().unlockShared();
}

MappedFilesExclusiveLock::MappedFilesExclusiveLock() {
    mappedFilesLock().lockExclusive();
    mapEraCounter.fetch_add(1, std::memory_order_relaxed);
}

MappedFilesExclusiveLock::~MappedFilesExclusiveLock() {
    mappedFilesLock().unlockExclusive();
}

void TelvoFile::assignPath(const std::string& name) {
    MappedFilesExclusiveLock lk;
    verify(_filename.empty());
    _filename = absolutePath(name);
    TelvoFile*& entry = registry().pathToFile[_filename];
    massert(13617, "TelvoFile : multiple opens of same filename", entry == nullptr);
    entry = this;
}

void TelvoFile::registerFile() {
    MappedFilesExclusiveLock lk;
    registry().files.insert(this);
}

void TelvoFile::unregisterFile() {
    if (mappedFilesLock().threadState() >= 0)
        verifyFailed("_state.get() < 0", TELVO_SOURCE_FILE, __LINE__);
    registry().files.erase(this);
    // Only our own entry goes: a second object refused for the same path
    // holds the path too, and must not remove the first file's entry.
    auto it = registry().pathToFile.find(_filename);
    if (it != registry().pathToFile.end() && it->second == this)
        registry().pathToFile.erase(it);
}

std::set<TelvoFile*>& TelvoFile::registeredFiles() {
    return registry().files;
}

TelvoFile* TelvoFile::fileByPath(const std::string& path) {
    const auto it = registry().pathToFile.find(absolutePath(path));
    return it == registry().pathToFile.end() ? nullptr : it->second;
}

int TelvoFile::flushAll(bool sync) {
    if (!sync) {
        MappedFilesSharedLock lk;
        int count = 0;
        for (TelvoFile* file : registry().files) {
            ++count;
            file->flush(false);
        }
        return count;
    }

    notifyPreFlush();
    std::vector<std::unique_ptr<Flushable>> flushables;
    {
        MappedFilesSharedLock lk;
        for (TelvoFile* file : registry().files)
            flushables.emplace_back(file->makeFlushable());
    }
    // Each flushable takes the registry lock itself, only while its own file
    // is written back, so that opening and closing files can go on between
    // two of them.
    for (auto& flushable : flushables)
        flushable->flush();
    notifyPostFlush();
    return static_cast<int>(flushables.size());
}

long long TelvoFile::totalMappedBytes() {
    MappedFilesSharedLock lk;
    long long total = 0;
    for (TelvoFile* file : registry().files)
        total += static_cast<long long>(file->length());
    return total;
}

void TelvoFile::closeAllFiles(std::stringstream& message) {
    const int inProgress = closingAllFiles.load();
    if (inProgress != 0) {
        message << "warning closingAllFiles=" << inProgress << std::endl;
        return;
    }
    ++closingAllFiles;
    {
        MappedFilesExclusiveLock lk;
        const std::set<TelvoFile*> files = registry().files;
        ProgressMeter pm(files.size(), 2, 1, "files", "File Closing Progress");
        for (TelvoFile* file : files) {
            file->close();
            pm.hit();
        }
        message << "closeAllFiles() finished";
    }
    --closingAllFiles;
}

int TelvoFile::mapEra() {
    return mapEraCounter.load(std::memory_order_relaxed);
}

void TelvoFile::printMemInfo(const char* where) {
    LogstreamBuilder out = log();
    out << "mem info: ";
    if (where)
        out << where << " ";
    ProcessInfo pi;
    if (!pi.supported()) {
        out << " not supported";
        return;
    }
    out << "vsize: " << pi.getVirtualMemorySize() << " resident: " << pi.getResidentSize()
        << " mapped: " << (totalMappedBytes() / kMappedBytesPerMegabyte);
}

void TelvoFile::abortOnDataSyncFailure() {
    logWithContext() << "error syncing data to disk, probably a disk error";
    logWithContext() << " shutting down immediately to avoid corruption";
    fassertFailed(17346);
}

}  // namespace telvo
