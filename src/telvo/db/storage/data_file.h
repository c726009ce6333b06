// DataFile and DataFileHeader: one numbered data file of a database,
// "<db>.<n>", mapped through the journal-aware mapped file, and the
// 8192-byte header at its start. The space behind the header is handed out
// front to back, as extent areas; the last 16 bytes of a file are never
// handed out.
//
// A DataFile is owned by its database's extent manager and used under the
// database's locks; it has no lock of its own. Every change to a header is
// declared to the journal first.
#pragma once

#include <string>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/foundation/status.h"

namespace telvo {

#pragma pack(push, 1)
class DataFileHeader {
public:
    static constexpr int HeaderSize = 8192;
    static constexpr int CurrentVersion = 4;
    static constexpr int CurrentVersionMinor = 5;
    // The last bytes of a file that no extent gets.
    static constexpr int TailReserve = 16;

    DataFileHeader() = delete;
    DataFileHeader(const DataFileHeader&) = delete;
    DataFileHeader& operator=(const DataFileHeader&) = delete;

    int version;
    // 5 when created; 6 in file 0 of a database admitted to the newer index types.
    int versionMinor;
    int fileLength;
    // The first byte not yet given to an extent.
    DiskLoc unused;
    int unusedLength;
    char reserved[HeaderSize - 4 * 4 - 8];

    // Initializes a header that never was, under a write lock; outside one
    // the header is left alone and the bypass is logged. A length of 32768
    // or less is message assertion 13640.
    void init(int fileno, int filelength, const char* filename);

    bool uninitialized() const {
        return version == 0;
    }
};
#pragma pack(pop)

static_assert(sizeof(DataFileHeader) == DataFileHeader::HeaderSize);

class DataFile {
public:
    explicit DataFile(int fn) : fileNo(fn) {}

    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    // Maps an existing file: InvalidPath when it does not exist,
    // InternalError when it cannot be mapped. The header is not checked.
    Status openExisting(const char* filename);

    // Creates (or maps a preallocated) file of at least minSize bytes and
    // initializes its header; with preallocateOnly only asks the file
    // allocator for it (when data-file preallocation is on).
    void open(const char* filename, int minSize = 0, bool preallocateOnly = false);

    // Takes size bytes from the front of the unused area.
    DiskLoc allocExtentArea(int size);

    DataFileHeader* header() {
        return static_cast<DataFileHeader*>(_mb);
    }
    const DataFileHeader* header() const {
        return static_cast<const DataFileHeader*>(_mb);
    }
    int getFileNo() const {
        return fileNo;
    }
    const DurableMappedFile& mappedFile() const {
        return mmf;
    }

    void flush(bool sync);

    // The largest data file: 0x7ff00000 bytes, 0x1ffc0000 with small files.
    static int maxSize();
    // The size of a new file of this number.
    int defaultSize() const;

    // User assertion 13440 for an offset inside the header.
    [[noreturn]] void badOfs(int ofs) const;

private:
    const int fileNo;
    DurableMappedFile mmf;
    void* _mb = nullptr;
};

// Where the documentation explains how to recover a damaged data directory.
extern const char* const kDataRecoveryPage;

}  // namespace telvo
