// LogFile: an append-only file written around the page cache (O_DIRECT),
// to which the journal appends whole pages at the current position, with
// positioned reads and writes and truncation at the current position.
//
// Appends must be multiples of the page size from page-aligned memory (an
// AlignedBuilder gives both). Where the file system refuses O_DIRECT
// (tmpfs), the file is written through the page cache instead. Either way
// every append and positioned write is followed by fdatasync, so that it is
// on the device when the call returns.
//
// A LogFile owns its descriptor; it locks nothing and is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace telvo {

class LogFile {
public:
    // Opens or creates the file for writing (and reading when readwrite is
    // set), positioned at offset 0 even when it exists; user assertion
    // 13518 when it cannot be opened.
    explicit LogFile(const std::string& name, bool readwrite = false);
    ~LogFile();

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Writes len bytes at the current position, in pieces of at most 8 MB,
    // and advances it. len must be a multiple of the page size.
    void appendAligned(const void* buf, std::size_t len);

    // A read or write of exactly len bytes at offset; anything less fails a
    // verify after the failure is logged.
    void readAt(std::uint64_t offset, void* buf, std::size_t len);
    void writeAt(std::uint64_t offset, const void* buf, std::size_t len);

    // Cuts the file at the current position (message assertion 15871).
    void truncate();

    const std::string& name() const {
        return _name;
    }
    // Whether writes bypass the page cache.
    bool isDirect() const {
        return _direct;
    }

private:
    void syncData(const char* operation);

    const std::string _name;
    int _fd = -1;
    bool _direct = false;
    std::uint64_t _position = 0;
};

}  // namespace telvo
