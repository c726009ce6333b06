/*
 * Data files are made one at a time by a detached thread that works on the front of a shared
 * queue, while callers edit that queue under its mutex and sleep on one condition variable. The
 * thread takes a name and its size, drops the lock, builds the file under a temporary name and
 * renames it, then removes the name from the queue and wakes the waiters. A failed attempt leaves
 * the name at the front, sets the failed flag and is repeated after a delay. The queue and the
 * size map change together under the lock, so a queued name has a size.
 */
#include "telvo/util/file_allocator.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/platform/thread.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/thread_name.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/util/processinfo.h"
#include "telvo/foundation/time_support.h"
#include "telvo/foundation/timer.h"

namespace telvo {

namespace fs = std::filesystem;

namespace {

constexpr int kRetryDelaySeconds = 10;
constexpr int kZeroFillChunkBytes = 256 * 1024;
constexpr int kBytesPerMegabyte = 1024 * 1024;

// Numbers temporary files; the allocator thread seeds it with the current
// time when it starts, so names do not repeat across runs.
std::atomic<unsigned long long> tempFileCounter{0};

// The size of an existing file as the allocator keeps sizes (32 bits), or
// -1 when there is no such file.
int existingFileSize(const std::string& name) {
    std::error_code ec;
    // The error_code overload turns a failure, such as a missing file, into -1 instead of an
    // exception.
    const auto size = fs::file_size(name, ec);
    if (ec)
        return -1;
    return static_cast<int>(size);
}

}  // namespace

FileAllocator* FileAllocator::get() {
    // The object is never deleted, so the detached thread can use it until the process ends.
    static FileAllocator* const instance = new FileAllocator;
    return instance;
}

void FileAllocator::start() {
    // A second thread would take the same front name and pop the queue twice, which is why this is
    // called once.
    platform::startThread([this] { run(this); }).detach();
}

int FileAllocator::knownSize(const std::string& name) const {
    // The queue is asked first because a pending file is not yet on disk under its final name; its
    // requested size stands in for the real one.
    const auto it = _pendingSize.find(name);
    if (it != _pendingSize.end())
        return it->second;
    return existingFileSize(name);
}

bool FileAllocator::isPending(const std::string& name) const {
    return std::find(_pending.begin(), _pending.end(), name) != _pending.end();
}

void FileAllocator::throwIfFailed() const {
    if (_failed.load())
        massertFailedNoTrace(12520, "new file allocation failure");
}

void FileAllocator::requestAllocation(const std::string& name, int& size) {
    mutex::Guard lk(_queueMutex);
    if (_failed.load())
        return;
    // The first request fixes the size: after one for 5000 bytes, a second for 9999 gets 5000 back
    // and adds nothing to the queue.
    const int known = knownSize(name);
    if (known != -1) {
        size = known;
        return;
    }
    _pending.push_back(name);
    _pendingSize[name] = size;
    _queueChanged.notify_all();
}

void FileAllocator::allocateNow(const std::string& name, unsigned long long& size) {
    mutex::Guard lk(_queueMutex);
    const int known = knownSize(name);
    if (known != -1) {
        size = static_cast<unsigned long long>(known);
        // An existing file that is not queued is answered even in the failed state, because that
        // check comes later. A queued one still has to be waited for.
        if (!isPending(name))
            return;
    }
    // Throwing before the queue is touched means a refused request leaves nothing behind.
    throwIfFailed();
    // For a name already queued, size was just replaced by the queued value, so this changes
    // nothing; only a new name gets the caller's size.
    _pendingSize[name] = static_cast<int>(size);
    if (_pending.empty()) {
        _pending.push_back(name);
    } else if (_pending.front() != name) {
        // The front may be in progress, so the name goes second: a, b, c with a request for c
        // becomes a, c, b. The remove does nothing when the name was not queued, and it cannot
        // empty the list because the front is a different name.
        _pending.remove(name);
        _pending.insert(std::next(_pending.begin()), name);
    }
    _queueChanged.notify_all();
    while (isPending(name)) {
        // Checked again after each wake-up, so a failed attempt ends the wait with 12520. The name
        // stays queued and is still retried.
        throwIfFailed();
        _queueChanged.wait(lk.underlying());
    }
}

void FileAllocator::waitUntilIdle() const {
    if (_failed.load())
        return;
    mutex::Guard lk(_queueMutex);
    while (!_pending.empty())
        _queueChanged.wait(lk.underlying());
}

void FileAllocator::extendAndZero(int fd, int size) {
    std::uint64_t currentLength = 0;
    const int lengthError = platform::fileLength(fd, &currentLength);
    if (lengthError == 0 && currentLength >= static_cast<std::uint64_t>(size))
        return;
    // Only an empty file gets past this point; a failed length query or a shorter file with
    // content ends here.
    uassert(10440,
            "failure creating new datafile; lseek failed for fd " + std::to_string(fd) +
                " with errno: " + errnoWithDescription(lengthError),
            lengthError == 0 && currentLength == 0);

    // Really allocated blocks, never a sparse file: a write through a
    // mapping into a hole on a full disk would kill the process with SIGBUS.
    const int allocateError = platform::allocateFileSpace(fd, 0, static_cast<std::uint64_t>(size));
    uassert(10441,
            "Unable to allocate new file of size " + std::to_string(size) + ' ' +
                errnoWithDescription(allocateError),
            allocateError == 0);

    if (!ProcessInfo::isDataFileZeroingNeeded())
        return;
    const std::vector<char> zeros(kZeroFillChunkBytes, 0);
    std::uint64_t offset = 0;
    while (offset < static_cast<std::uint64_t>(size)) {
        // The last piece is cut to fit: a size of 300000 is written as 262144 and then 37856
        // bytes.
        const std::size_t piece =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(size) - offset, zeros.size());
        const int writeError = platform::writeAt(fd, offset, zeros.data(), piece);
        uassert(10443, "FileAllocator: file write failed: " + errnoWithDescription(writeError),
                writeError == 0);
        offset += piece;
    }
}

std::string FileAllocator::uniqueTempPath(const std::string& directory) {
    for (;;) {
        // The temporary directory lies beside the target, so the rename normally stays within one
        // file system. The counter gives each try a new number, and names already on disk are
        // skipped.
        const fs::path candidate =
            fs::path(directory) / "_tmp" / std::to_string(tempFileCounter.fetch_add(1));
        std::error_code ec;
        if (!fs::exists(candidate, ec))
            return candidate.string();
    }
}

// tempPath and fd are outputs so that the caller can clean up after an exception: they name the
// temporary file and the open descriptor for as long as each exists.
void FileAllocator::allocateOne(const std::string& name, int size, std::string* tempPath, int* fd) {
    log() << "allocating new datafile " << name << ", filling with zeroes...";
    const std::string directory = ensureParentDirectory(name);
    *tempPath = uniqueTempPath(directory);
    ensureParentDirectory(*tempPath);

    const int openError = platform::openFile(*tempPath, platform::FileOpenMode::kReadWrite, fd);
    if (openError != 0) {
        *fd = -1;
        log() << "FileAllocator: couldn't create " << name << " (" << *tempPath << ") "
              << errnoWithDescription(openError);
        uassertFailed(10439, "");
    }

    Timer t;
    extendAndZero(*fd, size);
    // The blocks and the length must be on disk before the name is: a crash
    // after the rename must never show a short file under the final name.
    const int syncError = platform::syncFile(*fd);
    uassert(10443, "FileAllocator: file write failed: " + errnoWithDescription(syncError),
            syncError == 0);
    platform::closeFile(*fd);
    *fd = -1;

    const int renameError = platform::renameFile(*tempPath, name);
    if (renameError != 0)
        massertFailed(13653,
                    "error: couldn't rename " + *tempPath + " to " + name + ' ' +
                        errnoWithDescription(renameError));
    // From here the file has its final name, so a later failure has no temporary file to remove.
    tempPath->clear();
    // The rename itself survives a system crash only once the directory that holds the new name is
    // flushed.
    flushParentDirectory(name);

    log() << "done allocating datafile " << name << ", "
          << "size: " << size / kBytesPerMegabyte << "MB, "
          << " took " << (static_cast<double>(t.millis()) / 1000.0) << " secs";
}

void FileAllocator::run(FileAllocator* fa) {
    setThreadName("FileAllocator");
    tempFileCounter.store(curTimeMicros64());
    for (;;) {
        {
            mutex::Guard lk(fa->_queueMutex);
            // One wait without a loop is enough: after a spurious wake-up the inner loop finds the
            // queue empty and comes back here.
            if (fa->_pending.empty())
                fa->_queueChanged.wait(lk.underlying());
        }
        for (;;) {
            std::string name;
            int size = 0;
            {
                mutex::Guard lk(fa->_queueMutex);
                if (fa->_pending.empty())
                    break;
                name = fa->_pending.front();
                size = fa->_pendingSize[name];
            }

            std::string tempPath;
            int fd = -1;
            try {
                allocateOne(name, size, &tempPath, &fd);
                // Cleared before the name leaves the queue, so whoever sees the flag drop can
                // still wait for the queue to empty.
                fa->_failed.store(false);
            } catch (const std::exception& e) {
                log() << "error: failed to allocate new file: " << name << " size: " << size << ' '
                      << e.what() << ".  will try again in " << kRetryDelaySeconds << " seconds";
                if (fd > 0)
                    platform::closeFile(fd);
                try {
                    if (!tempPath.empty())
                        fs::remove(tempPath);
                    // The final name is removed too, since a failure after the rename would
                    // otherwise leave it behind; removing a name that does not exist is no error.
                    fs::remove(name);
                } catch (const std::exception& removeError) {
                    log() << "error removing files: " << removeError.what();
                }
                {
                    mutex::Guard lk(fa->_queueMutex);
                    // Set under the lock so that a requester between its check of the flag and its
                    // wait cannot miss the notification.
                    fa->_failed.store(true);
                    fa->_queueChanged.notify_all();
                }
                // The queue lock is free while we wait, so requesters see the
                // failed state at once instead of blocking for the delay.
                sleepsecs(kRetryDelaySeconds);
                // The name was not popped, so the next pass tries the same file again before the
                // others.
                continue;
            }

            mutex::Guard lk(fa->_queueMutex);
            fa->_pendingSize.erase(name);
            // The front is still this name: background requests append and immediate ones insert
            // behind the front.
            fa->_pending.pop_front();
            fa->_queueChanged.notify_all();
        }
    }
}

std::string ensureParentDirectory(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    // A bare file name has no parent part; the empty result makes later paths relative to the
    // working directory.
    if (parent.empty())
        return std::string();
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
        // Ancestors come first because create_directory makes one level only: for a/b/x.ns, a is
        // made and flushed before a/b.
        ensureParentDirectory(parent.string());
        log() << "creating directory " << parent.string();
        fs::create_directory(parent);
        flushParentDirectory(parent.string());
    }
    // Catches a path whose parent exists but is a regular file.
    verify(fs::is_directory(parent));
    return parent.string();
}

}  // namespace telvo
