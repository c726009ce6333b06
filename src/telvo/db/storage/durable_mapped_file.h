// DurableMappedFile: how every namespace file and numbered data file of a
// database is mapped. While journaling is on it keeps two views of the
// file: the write view, a shared mapping whose pages are the file's pages,
// and the private view, a copy-on-write mapping through which the whole
// storage layer reads and writes; the journal applies declared changes to
// the write view and later remaps the private view so that it shows the
// file again. With journaling off the private view is the write view.
//
// privateViewMap maps private-view addresses to their files, so that the
// journal and the writable-chunk routine can turn any address inside a
// private view into its file and offset. Its mutex comes after the
// registry lock "mmmutex" and after "mapView".
//
// A file is opened and closed under its database's write lock (or during
// shutdown); the views belong to the file.
#pragma once

#include <map>
#include <string>

#include "telvo/foundation/mutex.h"
#include "telvo/util/mmap.h"

namespace telvo {

class DurableMappedFile : public MemoryMappedFile {
public:
    // The file number of a namespace file ("<db>.ns").
    static constexpr int kNamespaceFileNumber = 0x7fffffff;

    DurableMappedFile() = default;
    ~DurableMappedFile() override;

    // Maps an existing file; false when it cannot be mapped (the mapping
    // layer has logged why). A name without a '.' is user assertion 13520.
    bool open(const std::string& fname, bool sequentialHint);
    // Maps a file the file allocator makes at full length; len may be
    // replaced by an existing file's length.
    bool create(const std::string& fname, unsigned long long& len, bool sequentialHint);

    bool isDurableMappedFile() override {
        return true;
    }
    // Unmaps and closes; needs a write lock unless shutdown has begun.
    void close() override;
    unsigned long long length() const override {
        return MemoryMappedFile::length();
    }
    // The shared view, so that flushing writes it to disk.
    void* viewToFlush() override {
        return _view_write;
    }

    void* privateView() const {
        return _view_private;
    }
    void* view_write() const {
        return _view_write;
    }
    // Set by the journal when it journaled a write into this file, cleared
    // when it remaps the private view.
    bool& needsRemap() {
        return _willNeedRemap;
    }

    // The path without its last dot and suffix, relative to the data path.
    const std::string& dbRelativePath() const {
        return _relativePath;
    }
    int fileNumber() const {
        return _fileSuffixNo;
    }

    // Remaps the private view at the same address (journaling on, under the
    // global write lock); a view that moved ends the process (16112).
    void refreshPrivateView();

private:
    void setPath(const std::string& fname);
    bool finishOpening();

    void* _view_write = nullptr;
    void* _view_private = nullptr;
    bool _willNeedRemap = false;
    std::string _relativePath;
    int _fileSuffixNo = 0;
};

// The process-wide map from private-view start addresses to their files.
// Sentinel entries at address 0 and at the highest address (with no file)
// give every lookup a predecessor and a successor.
class PointerToDurableMappedFile {
public:
    PointerToDurableMappedFile();

    // Registers a view; an address already registered keeps its file.
    void add(void* view, DurableMappedFile* f);
    void remove(void* view);

    // The file whose private view holds p, with p's offset in it, or null.
    DurableMappedFile* find(void* p, std::size_t& ofs);
    // The same for a caller that holds viewsMutex().
    DurableMappedFile* findLocked(void* p, std::size_t& ofs);

    // Entries, the two sentinels included.
    std::size_t viewCount();

    mutex& viewsMutex() {
        return _mutex;
    }
    // The entries; the caller holds viewsMutex().
    const std::map<void*, DurableMappedFile*>& views() const {
        return _views;
    }

private:
    mutex _mutex{"PointerToDurableMappedFile"};
    std::map<void*, DurableMappedFile*> _views;
};

extern PointerToDurableMappedFile& privateViewMap;

}  // namespace telvo
