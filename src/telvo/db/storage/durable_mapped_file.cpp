#include "telvo/db/storage/durable_mapped_file.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/dur/dur_journal.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/logger/log.h"
#include "telvo/platform/memory_map.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"

namespace telvo {

namespace {

constexpr int kChunkShift = 26;

// The value of a suffix's leading decimal digits; 0 when it starts with
// something else.
int leadingNumber(const std::string& suffix) {
    long long value = 0;
    for (char c : suffix) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
    }
    return static_cast<int>(value);
}

}  // namespace

// Built during static initialization and never destroyed, so that files
// closed while the process exits still find it.
PointerToDurableMappedFile& privateViewMap = *new PointerToDurableMappedFile;

PointerToDurableMappedFile::PointerToDurableMappedFile() {
    const std::uintptr_t max = std::numeric_limits<std::uintptr_t>::max();
    verify(max > reinterpret_cast<std::uintptr_t>(this));
    _views.emplace(nullptr, nullptr);
    _views.emplace(reinterpret_cast<void*>(max), nullptr);
}

void PointerToDurableMappedFile::add(void* view, DurableMappedFile* f) {
    verify(view);
    verify(f);
    mutex::Guard lk(_mutex);
    _views.emplace(view, f);
}

void PointerToDurableMappedFile::remove(void* view) {
    if (!view)
        return;
    mutex::Guard lk(_mutex);
    _views.erase(view);
}

DurableMappedFile* PointerToDurableMappedFile::find(void* p, std::size_t& ofs) {
    mutex::Guard lk(_mutex);
    return findLocked(p, ofs);
}

DurableMappedFile* PointerToDurableMappedFile::findLocked(void* p, std::size_t& ofs) {
    auto it = std::prev(_views.upper_bound(p));
    DurableMappedFile* const file = it->second;
    if (!file)
        return nullptr;
    const std::size_t offset = static_cast<char*>(p) - static_cast<char*>(it->first);
    if (offset >= file->length())
        return nullptr;
    ofs = offset;
    return file;
}

std::size_t PointerToDurableMappedFile::viewCount() {
    mutex::Guard lk(_mutex);
    return _views.size();
}

void makeChunkWritable(std::size_t chunkno) {
    mutex::Guard mapViewLock(mapViewMutex());
    if (WritableChunks::get(chunkno))
        return;
    char* const chunkStart = reinterpret_cast<char*>(static_cast<std::uintptr_t>(chunkno) << kChunkShift);
    char* const chunkEnd = chunkStart + MemoryMappedFile::ChunkSize;

    mutex::Guard viewsLock(privateViewMap.viewsMutex());
    const auto& views = privateViewMap.views();
    // From the last view that starts inside the chunk towards lower
    // addresses, until the sentinel or a view that ends before the chunk.
    for (auto it = std::prev(views.upper_bound(chunkEnd - 1)); it->second; --it) {
        char* const viewStart = static_cast<char*>(it->first);
        char* const viewEnd = viewStart + it->second->length();
        if (viewEnd <= chunkStart)
            break;
        char* const protectStart = std::max(viewStart, chunkStart);
        char* const protectEnd = std::min(viewEnd, chunkEnd);
        const int error = platform::makePrivateRangeWritable(protectStart, protectEnd - protectStart);
        if (error != 0) {
            std::stringstream address;
            address << std::hex << reinterpret_cast<std::uintptr_t>(protectStart);
            log() << "mprotect for " << it->second->filename() << " chunk " << chunkno << " failed with "
                  << errnoWithDescription(error) << " (chunk size is " << (protectEnd - protectStart)
                  << ", address is " << address.str() << ") in telvo::makeChunkWritable, terminating";
            fassertFailed(16362);
        }
    }
    WritableChunks::set(chunkno);
}

void MemoryMappedFile::makeRangeWritable(void* address, unsigned length) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(address);
    const std::size_t first = start >> kChunkShift;
    const std::size_t last = (start + length) >> kChunkShift;
    for (std::size_t c = first; c <= last; ++c) {
        if (!WritableChunks::get(c))
            makeChunkWritable(c);
    }
}

DurableMappedFile::~DurableMappedFile() {
    try {
        close();
    } catch (...) {
        error() << "exception in ~DurableMappedFile";
    }
}

void DurableMappedFile::setPath(const std::string& fname) {
    const std::string::size_type dot = fname.rfind('.');
    uassert(13520, "DurableMappedFile only supports filenames in a certain format " + fname,
            dot != std::string::npos);
    const std::string suffix = fname.substr(dot + 1);
    _fileSuffixNo = suffix == "ns" ? kNamespaceFileNumber : leadingNumber(suffix);
    _relativePath = dur::relativeDataPath(fname.substr(0, dot));
}

bool DurableMappedFile::open(const std::string& fname, bool sequentialHint) {
    LOG(3) << "mmf open " << fname;
    setPath(fname);
    _view_write = map(fname.c_str(), sequentialHint ? SEQUENTIAL : 0);
    return finishOpening();
}

bool DurableMappedFile::create(const std::string& fname, unsigned long long& len, bool sequentialHint) {
    LOG(3) << "mmf create " << fname;
    setPath(fname);
    _view_write = map(fname.c_str(), len, sequentialHint ? SEQUENTIAL : 0);
    return finishOpening();
}

bool DurableMappedFile::finishOpening() {
    LOG(3) << "mmf finishOpening " << _view_write << ' ' << filename() << " len:" << length();
    if (!_view_write)
        return false;
    if (!storageGlobalParams.dur) {
        _view_private = _view_write;
        return true;
    }
    _view_private = createPrivateMap();
    massert(13636,
            "file " + filename() + " open/create failed in createPrivateMap (look in log for more information)",
            _view_private != nullptr);
    privateViewMap.add(_view_private, this);
    return true;
}

void DurableMappedFile::close() {
    LOG(3) << "mmf close " << filename();
    if (_view_write) {
        if (storageGlobalParams.dur)
            dur::onFileClosing();
        // Shutdown first: the thread that closes every file at exit may
        // have no client record to hold locks with.
        if (!inShutdown() && !Lock::isWriteLocked())
            verifyFailed("inShutdown()", TELVO_SOURCE_FILE, __LINE__);
    }
    MappedFilesExclusiveLock lk;
    // With journaling off the private view is the write view and was never
    // registered; removing it finds nothing.
    if (_view_private != _view_write)
        privateViewMap.remove(_view_private);
    _view_write = nullptr;
    _view_private = nullptr;
    MemoryMappedFile::close();
}

void DurableMappedFile::refreshPrivateView() {
    verify(storageGlobalParams.dur);
    // The view is replaced while no operation may use it.
    verify(Lock::isW());
    void* const old = _view_private;
    _view_private = remapPrivateView(old);
    fassert(16112, _view_private == old);
}

}  // namespace telvo
