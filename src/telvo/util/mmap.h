// Memory-mapped files: TelvoFile, the base of every mapped file and, through
// its statics, the process-wide registry of them all; and MemoryMappedFile,
// the one class that maps a file into memory.
//
// The registry (a set of live files and a map from absolute path to file)
// is guarded by the recursive reader/writer lock "mmmutex". Registering,
// assigning a path and closing take it exclusively; flushing, summing sizes
// and lookups take it shared. Each exclusive acquisition through
// MappedFilesExclusiveLock advances the memory-map era, which lets a caller
// that remembered the era see whether any view may have been unmapped
// since. Lock order: mmmutex, then the process flush lock, then a file's
// flush mutex; mmmutex also comes before the private-view map's mutex.
//
// A MemoryMappedFile owns its descriptor and its views: the main view made
// by map (a shared view, through which changes reach the file), extra
// read-only views, and private copy-on-write views that the journal uses.
// Private views start read-only; makeRangeWritable makes them writable one
// 64 MB chunk of address space at a time, remembered in a process-wide
// bitmap so that later write intents cost a bit test. Views are placed at
// increasing addresses from 256 GB.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/foundation/mutex.h"
#include "telvo/util/concurrency/rwlock_recursive.h"

namespace telvo {

class TelvoFile {
public:
    // Flushes one file later, without holding the registry lock meanwhile;
    // harmless when the file was closed and destroyed in the meantime.
    class Flushable {
    public:
        virtual ~Flushable() = default;
        virtual void flush() = 0;
    };

    TelvoFile() = default;
    virtual ~TelvoFile() = default;

    TelvoFile(const TelvoFile&) = delete;
    TelvoFile& operator=(const TelvoFile&) = delete;

    virtual bool isDurableMappedFile() {
        return false;
    }
    virtual unsigned long long identifier() const = 0;
    // Unmaps and closes; ends with unregisterFile. The caller holds the
    // registry lock exclusively.
    virtual void close() = 0;
    virtual void flush(bool sync) = 0;
    // A new object, owned by the caller.
    virtual Flushable* makeFlushable() = 0;
    virtual unsigned long long length() const = 0;

    std::string filename() const {
        return _filename;
    }

    // Records the absolute form of name and enters it in the path map;
    // message assertion 13617 when another file holds that path.
    void assignPath(const std::string& name);

    // The set of registered files; the caller holds the registry lock.
    static std::set<TelvoFile*>& registeredFiles();
    // The open file for a path (spelled absolutely or relatively) or null;
    // the caller holds the registry lock.
    static TelvoFile* fileByPath(const std::string& path);

    // Flushes every registered file and answers how many were visited. The
    // synchronous form runs the pre- and post-flush hooks around the pass
    // and holds the registry lock only while it collects the flushables.
    static int flushAll(bool sync);
    static long long totalMappedBytes();
    // Closes (does not destroy) every registered file; remarks go to message.
    static void closeAllFiles(std::stringstream& message);
    // The memory-map era; stable while the caller holds the lock shared.
    static int mapEra();
    static void printMemInfo(const char* where);
    // Ends the process (fatal assertion 17346) after logging why.
    [[noreturn]] static void abortOnDataSyncFailure();

    // Run before and after a synchronous flushAll; the journal installs
    // them. Both start as a function that does nothing.
    using FlushHook = void (*)();
    static FlushHook notifyPreFlush;
    static FlushHook notifyPostFlush;

protected:
    // A subclass registers when it is constructed.
    void registerFile();
    // Idempotent; the caller holds the registry lock exclusively.
    void unregisterFile();

private:
    std::string _filename;
};

// The registry lock, "mmmutex".
RWLockRecursiveNongreedy& mappedFilesLock();

class MappedFilesSharedLock {
public:
    MappedFilesSharedLock();
    ~MappedFilesSharedLock();
    MappedFilesSharedLock(const MappedFilesSharedLock&) = delete;
    MappedFilesSharedLock& operator=(const MappedFilesSharedLock&) = delete;
};

// Also advances the memory-map era, nested acquisitions included.
class MappedFilesExclusiveLock {
public:
    MappedFilesExclusiveLock();
    ~MappedFilesExclusiveLock();
    MappedFilesExclusiveLock(const MappedFilesExclusiveLock&) = delete;
    MappedFilesExclusiveLock& operator=(const MappedFilesExclusiveLock&) = delete;
};

// The operating system's page size, read and checked at start-up (fatal
// assertions 16325, 16326, 16327 for 0, not below 1000000, not a power of two).
extern const std::size_t g_minOSPageSizeBytes;
void checkPageSize(std::size_t pageSize);

class MemoryMappedFile : public TelvoFile {
public:
    // Option bits of map.
    enum Options { SEQUENTIAL = 1, READONLY = 2 };

    // Bitmap of writable 64 MB chunks: NChunks words of 32 bits cover 2^51
    // bytes of address space.
    static constexpr unsigned long long ChunkSize = 1ULL << 26;
    static constexpr unsigned NChunks = 1024 * 1024;

    MemoryMappedFile();
    ~MemoryMappedFile() override;

    // Maps the file with the given length (replaced by the file allocator's
    // known size or the existing file's size; on return it holds the mapped
    // length) and answers the main view, or null when the file cannot be
    // opened or is empty.
    void* map(const char* filename, unsigned long long& length, int options = 0);
    // The file's current size is the length (user assertion 15922 / 15923
    // when it cannot be read).
    void* map(const char* filename);
    void* map(const char* filename, int options);

    // Maps a file that must not exist yet (user assertion 13468).
    void* create(const std::string& filename, unsigned long long length, bool zero);

    void* createReadOnlyMap();
    // A copy-on-write view of the whole file, read-only until its chunks
    // are made writable.
    void* createPrivateMap();
    // Replaces a private view at the same address in one step, dropping its
    // private copies of pages. The caller (the journal's remap, under the
    // global write lock) ensures no thread uses the view meanwhile.
    void* remapPrivateView(void* oldPrivateAddr);

    static void makeRangeWritable(void* address, unsigned length);

    // Advises every view of the file, made already or made later (a remapped
    // private view included), that its pages are read at random: a fault
    // then reads and maps its own page, none around it. For a file of which
    // a reader touches a few scattered pages; reads and writes through the
    // views are the same either way.
    void adviseRandomAccess();

    unsigned long long identifier() const override {
        return _uniqueId;
    }
    void close() override;
    // Only synchronous flushes exist: flush(false) is user assertion 13056.
    void flush(bool sync) override;
    Flushable* makeFlushable() override;
    unsigned long long length() const override {
        return len;
    }

    // The view that flushing writes back.
    virtual void* viewToFlush();

    // The length of the file as it is now, through its descriptor (a view
    // of it faults past that length): 0 or a system error number, EBADF when
    // the file is not open.
    int fileLengthNow(std::uint64_t* length) const;

protected:
    // The descriptor, -1 while not open.
    int fd = -1;
    std::vector<void*> views;
    unsigned long long len = 0;

private:
    class PosixFlushable;

    void clearWritableChunks(void* view);
    // A read-only shared view or a private view of the whole file.
    void* mapAnotherView(bool privateView);
    void adviseIfRandom(void* view);

    const unsigned long long _uniqueId = 0;
    std::shared_ptr<mutex> _flushMutex;
    bool _randomAccess = false;
};

// Makes one chunk writable in every private view that lies in it. Defined
// with the private-view map (durable_mapped_file.cpp), which it walks, as
// is MemoryMappedFile::makeRangeWritable.
void makeChunkWritable(std::size_t chunkno);

// The writable-chunk bitmap: bit c set means every private view in chunk c
// (addresses c * ChunkSize up to the next chunk) is writable there. Bits are
// read without a lock; set only under mapViewMutex; cleared when a private
// view of the chunk is created, closed or remapped.
class WritableChunks {
public:
    static bool get(std::size_t chunkno);
    static void set(std::size_t chunkno);
    static void clear(std::size_t chunkno);
};

// "mapView": serialises the creation of views and every change of the
// bitmap's set bits. Never taken while waiting for the registry lock.
mutex& mapViewMutex();

// The process-wide flush lock: one view is flushed at a time in the process.
// The journal's writes to the data files hold it too.
mutex& viewFlushMutex();

}  // namespace telvo
