// FileAllocator: the one background thread, "FileAllocator", that makes new
// namespace and data files. Each file is created under a temporary name in a
// "_tmp" directory beside it, given its full length with really allocated
// blocks, flushed, renamed into place and its directory flushed: a file under
// its final name is always complete, even after the process is killed.
//
// Two kinds of request: requestAllocation prepares a file in the background
// and returns at once; allocateNow jumps the queue and waits until the file
// exists. After a failed allocation the allocator is in its failed state
// (background requests are ignored, immediate ones fail with 12520) until an
// attempt of the same file, retried every 10 seconds, succeeds.
//
// One instance for the process, created by the first get() and never
// destroyed. Every member is safe from any thread: the queue is guarded by
// the mutex "FileAllocator" (a leaf lock, never held while sleeping), the
// failed flag is atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <string>

#include "telvo/foundation/mutex.h"

namespace telvo {

class FileAllocator {
public:
    static FileAllocator* get();

    // Starts the allocator thread (detached); call once.
    void start();

    // Asks for a file in the background. When its size is already known (a
    // pending request or an existing file) size is set to it and nothing is
    // queued; in the failed state nothing happens at all.
    void requestAllocation(const std::string& name, int& size);

    // Returns when the file exists at its full length; size is set to the
    // known size when there is one. Message assertion 12520 in the failed
    // state.
    void allocateNow(const std::string& name, unsigned long long& size);

    // Returns when nothing is pending, at once in the failed state.
    void waitUntilIdle() const;

    // The names still to be made, in the order the thread takes them; the
    // first is the one in progress once the thread runs.
    std::list<std::string> pendingNames() const {
        mutex::Guard lk(_queueMutex);
        return _pending;
    }

    bool inFailedState() const {
        return _failed.load();
    }

    // Gives an empty open file its full length with allocated blocks; a
    // file at least that long is left alone, a shorter non-empty one is
    // user assertion 10440.
    static void extendAndZero(int fd, int size);

private:
    FileAllocator() = default;

    // With the queue lock held.
    int knownSize(const std::string& name) const;
    bool isPending(const std::string& name) const;
    void throwIfFailed() const;

    static std::string uniqueTempPath(const std::string& directory);
    static void run(FileAllocator* fa);
    // Makes one file; a standard exception means the attempt failed.
    static void allocateOne(const std::string& name, int size, std::string* tempPath, int* fd);

    mutable mutex _queueMutex{"FileAllocator"};
    mutable std::condition_variable _queueChanged;
    std::list<std::string> _pending;
    std::map<std::string, int> _pendingSize;
    std::atomic<bool> _failed{false};
};

// The parent directory of path, created first with its missing ancestors
// (each logged as "creating directory <dir>" and flushed into its own
// parent).
std::string ensureParentDirectory(const std::string& path);

}  // namespace telvo
