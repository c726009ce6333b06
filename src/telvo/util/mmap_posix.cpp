// MemoryMappedFile over mmap: shared views are MAP_SHARED, private views
// MAP_PRIVATE (copy-on-write once mprotect makes them writable), flushing is
// msync followed by fsync.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "telvo/logger/log.h"
#include "telvo/platform/file_io.h"
#include "telvo/platform/memory_map.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/util/file_allocator.h"
#include "telvo/util/mmap.h"
#include "telvo/foundation/timer.h"

namespace telvo {

namespace {

namespace fs = std::filesystem;

// Views go at increasing addresses from here; a view's address is never
// handed out again after it is closed.
constexpr std::uintptr_t kFirstViewAddress = 1ULL << 38;
constexpr std::size_t kChunkShift = 26;
constexpr std::size_t kBitsPerWord = 32;
constexpr unsigned kPageSizeLimit = 1000000;

std::size_t chunkOf(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address) >> kChunkShift;
}

// The words are atomics because makeRangeWritable reads them without a lock
// while another thread sets bits under "mapView".
std::atomic<std::uint32_t> writableWords[MemoryMappedFile::NChunks];

void checkChunkIndex(std::size_t chunkno) {
    if (!(chunkno / kBitsPerWord < MemoryMappedFile::NChunks))
        verifyFailed("x < MemoryMappedFile::NChunks", TELVO_SOURCE_FILE, __LINE__);
}

std::size_t initialPageSize() {
    const std::size_t pageSize = platform::systemPageSize();
    checkPageSize(pageSize);
    return pageSize;
}

mutex& viewAddressHintMutex() {
    static mutex* const m = new mutex("viewAddressHint");
    return *m;
}

void* nextViewAddress(unsigned long long size) {
    static std::uintptr_t hint = kFirstViewAddress;
    mutex::Guard lk(viewAddressHintMutex());
    const std::size_t granularity = platform::viewAddressGranularity();
    void* const result = reinterpret_cast<void*>(hint);
    hint += (size + granularity - 1) / granularity * granularity;
    return result;
}

}  // namespace

const std::size_t g_minOSPageSizeBytes = initialPageSize();

void checkPageSize(std::size_t pageSize) {
    fassert(16325, pageSize != 0);
    fassert(16326, pageSize < kPageSizeLimit);
    fassert(16327, (pageSize & (pageSize - 1)) == 0);
}

bool WritableChunks::get(std::size_t chunkno) {
    checkChunkIndex(chunkno);
    const std::uint32_t bit = 1U << (chunkno % kBitsPerWord);
    return (writableWords[chunkno / kBitsPerWord].load(std::memory_order_acquire) & bit) != 0;
}

void WritableChunks::set(std::size_t chunkno) {
    if (chunkno / kBitsPerWord >= MemoryMappedFile::NChunks * 2 / 3)
        wassertFailed("x < (MemoryMappedFile::NChunks*2/3)", TELVO_SOURCE_FILE, __LINE__);
    checkChunkIndex(chunkno);
    const std::uint32_t bit = 1U << (chunkno % kBitsPerWord);
    writableWords[chunkno / kBitsPerWord].fetch_or(bit, std::memory_order_release);
}

void WritableChunks::clear(std::size_t chunkno) {
    checkChunkIndex(chunkno);
    const std::uint32_t bit = 1U << (chunkno % kBitsPerWord);
    writableWords[chunkno / kBitsPerWord].fetch_and(~bit, std::memory_order_release);
}

mutex& mapViewMutex() {
    static mutex* const m = new mutex("mapView");
    return *m;
}

mutex& viewFlushMutex() {
    static mutex* const m = new mutex("viewFlushMutex");
    return *m;
}

// Flushes one view and its file. It copies what it needs, so that it can
// run after the registry lock was released; it checks under the shared lock
// that the very same mapping is still registered before it touches it.
class MemoryMappedFile::PosixFlushable : public TelvoFile::Flushable {
public:
    PosixFlushable(MemoryMappedFile* file,
                   void* view,
                   int fd,
                   unsigned long long length,
                   std::string filename,
                   std::shared_ptr<mutex> flushMutex)
        : _file(file),
          _view(view),
          _fd(fd),
          _length(length),
          _filename(std::move(filename)),
          _flushMutex(std::move(flushMutex)) {}

    void flush() override {
        if (!_view || _fd < 0)
            return;
        MappedFilesSharedLock mmfilesLock;
        if (!stillMapped())
            return;
        mutex::Guard flushLock(viewFlushMutex());
        mutex::Guard fileLock(*_flushMutex);

        Timer t;
        const int syncError = platform::flushViewSynchronously(_view, _length);
        if (syncError != 0) {
            log() << "msync for " << _filename << " failed with error " << syncError
                  << " after 1 attempts taking " << t.millis() << "ms";
            fassertFailed(16387);
        }
        const int fsyncError = platform::syncFile(_fd);
        if (fsyncError != 0) {
            log() << "fsync failed: " << errnoWithDescription(fsyncError) << " file: " << _filename;
            TelvoFile::abortOnDataSyncFailure();
        }
    }

private:
    // A file closed meanwhile has left the registry; a new file that took
    // its address has another view or descriptor.
    bool stillMapped() const {
        const auto& files = TelvoFile::registeredFiles();
        if (files.find(_file) == files.end())
            return false;
        return _file->fd == _fd && _file->len == _length && _file->viewToFlush() == _view;
    }

    MemoryMappedFile* const _file;
    void* const _view;
    const int _fd;
    const unsigned long long _length;
    const std::string _filename;
    const std::shared_ptr<mutex> _flushMutex;
};

MemoryMappedFile::MemoryMappedFile() : _flushMutex(std::make_shared<mutex>("flushMutex")) {
    registerFile();
}

MemoryMappedFile::~MemoryMappedFile() {
    MappedFilesExclusiveLock lk;
    close();
}

void* MemoryMappedFile::map(const char* filename, unsigned long long& length, int options) {
    if (!(fd < 0 && len == 0))
        verifyFailed("fd == 0 && len == 0", TELVO_SOURCE_FILE, __LINE__);
    assignPath(filename);
    FileAllocator::get()->allocateNow(filename, length);

    // The name is used as given: a name too long for the file system is
    // refused by open, never opened under a shortened name.
    std::error_code ec;
    const auto existingSize = fs::file_size(filename, ec);
    if (!ec)
        length = existingSize;

    const int openError = platform::openFile(filename, platform::FileOpenMode::kReadWrite, &fd);
    if (openError != 0) {
        fd = -1;
        log() << "open for " << filename << " failed with " << errnoWithDescription(openError)
              << " (file size is " << length << ") in MemoryMappedFile::map";
        return nullptr;
    }
    if (length == 0) {
        // An empty file cannot be mapped; it is refused like a file that
        // cannot be opened, so a damaged directory does not end the process.
        log() << "mmap for " << filename << " failed: the file is empty (file size is 0)"
              << " in MemoryMappedFile::map";
        platform::closeFile(fd);
        fd = -1;
        return nullptr;
    }

    void* view = nullptr;
    {
        mutex::Guard lk(mapViewMutex());
        void* const hint = nextViewAddress(length);
        const int mapError = platform::mapSharedView(fd, length, (options & READONLY) != 0, hint, &view);
        if (mapError != 0) {
            log() << "mmap for " << filename << " at address " << hint << " failed with "
                  << errnoWithDescription(mapError) << " (file size is " << length << ")"
                  << " in MemoryMappedFile::map";
            view = nullptr;
        }
    }
    if (!view) {
        {
            MappedFilesExclusiveLock lk;
            close();
        }
        fassertFailed(16166);
    }
    views.push_back(view);
    len = length;
    adviseIfRandom(view);
    return view;
}

void* MemoryMappedFile::map(const char* filename) {
    std::error_code ec;
    unsigned long long length = fs::file_size(filename, ec);
    uassert(15922,
            std::string("couldn't get file length when opening mapping ") + filename + ' ' + ec.message(),
            !ec);
    return map(filename, length, 0);
}

void* MemoryMappedFile::map(const char* filename, int options) {
    std::error_code ec;
    unsigned long long length = fs::file_size(filename, ec);
    uassert(15923,
            std::string("couldn't get file length when opening mapping ") + filename + ' ' + ec.message(),
            !ec);
    return map(filename, length, options);
}

void* MemoryMappedFile::create(const std::string& filename, unsigned long long length, bool zero) {
    std::error_code ec;
    uassert(13468, "can't create file already exists " + filename, !fs::exists(filename, ec));
    void* view = map(filename.c_str(), length, 0);
    if (view && zero)
        std::memset(view, 0, length);
    return view;
}

void* MemoryMappedFile::createReadOnlyMap() {
    return mapAnotherView(false);
}

void* MemoryMappedFile::createPrivateMap() {
    return mapAnotherView(true);
}

void* MemoryMappedFile::mapAnotherView(bool privateView) {
    if (fd < 0)
        verifyFailed("maphandle", TELVO_SOURCE_FILE, __LINE__);
    mutex::Guard lk(mapViewMutex());
    void* const hint = nextViewAddress(len);
    void* view = nullptr;
    const int error = privateView ? platform::mapPrivateView(fd, len, hint, &view)
                                  : platform::mapSharedView(fd, len, true, hint, &view);
    if (error != 0) {
        log() << "mmap for " << filename() << " at address " << hint << " failed with error "
              << errnoWithDescription(error) << " (file size is " << len << ") in MemoryMappedFile::"
              << (privateView ? "createPrivateMap" : "createReadOnlyMap");
        fassertFailed(privateView ? 16167 : 16165);
    }
    // A new private view starts read-only in every chunk it covers.
    if (privateView)
        clearWritableChunks(view);
    views.push_back(view);
    adviseIfRandom(view);
    return view;
}

void* MemoryMappedFile::remapPrivateView(void* oldPrivateAddr) {
    MappedFilesExclusiveLock lk;
    clearWritableChunks(oldPrivateAddr);
    // One MAP_FIXED mapping replaces the old pages atomically: there is no
    // moment at which the range is unmapped and another mapping could take it.
    const int error = platform::remapPrivateViewInPlace(fd, len, oldPrivateAddr);
    if (error != 0) {
        log() << "mmap for " << filename() << " failed with error " << errnoWithDescription(error)
              << " (file size is " << len << ") in MemoryMappedFile::remapPrivateView";
        fassertFailed(16148);
    }
    // The new mapping has none of the old one's advice.
    adviseIfRandom(oldPrivateAddr);
    return oldPrivateAddr;
}

void MemoryMappedFile::adviseRandomAccess() {
    _randomAccess = true;
    for (void* view : views)
        adviseIfRandom(view);
}

void MemoryMappedFile::adviseIfRandom(void* view) {
    // A hint: a view the kernel would not advise reads the same bytes.
    if (_randomAccess)
        platform::adviseRandomAccess(view, len);
}

void MemoryMappedFile::clearWritableChunks(void* view) {
    const std::size_t first = chunkOf(view);
    const std::size_t last = chunkOf(static_cast<char*>(view) + len);
    for (std::size_t c = first; c <= last; ++c) {
        WritableChunks::clear(c);
        if (WritableChunks::get(c))
            verifyFailed("!writable.get(i)", TELVO_SOURCE_FILE, __LINE__);
    }
}

void MemoryMappedFile::close() {
    if (mappedFilesLock().threadState() >= 0)
        verifyFailed("_state.get() < 0", TELVO_SOURCE_FILE, __LINE__);
    for (void* view : views) {
        clearWritableChunks(view);
        platform::unmapView(view, len);
    }
    views.clear();
    _randomAccess = false;
    if (fd >= 0) {
        platform::closeFile(fd);
        fd = -1;
    }
    unregisterFile();
}

void MemoryMappedFile::flush(bool sync) {
    uassert(13056, "Async flushing not supported", sync);
    if (views.empty())
        return;
    PosixFlushable(this, viewToFlush(), fd, len, filename(), _flushMutex).flush();
}

TelvoFile::Flushable* MemoryMappedFile::makeFlushable() {
    return new PosixFlushable(this, viewToFlush(), fd, len, filename(), _flushMutex);
}

int MemoryMappedFile::fileLengthNow(std::uint64_t* length) const {
    *length = 0;
    if (fd < 0)
        return EBADF;
    return platform::fileLength(fd, length);
}

void* MemoryMappedFile::viewToFlush() {
    if (views.empty())
        return nullptr;
    verify(views.size() == 1);
    return views[0];
}

}  // namespace telvo
