// File: the small positional file handle that the journal, repair, the
// oplog set-up and the script loader use. Failures are logged and set a
// sticky "bad" flag instead of throwing; only a short read raises (10438).
// Every read and write names its offset, so no operation depends on the
// position left by another.
//
// A File owns its descriptor and closes it when destroyed. It has no lock:
// one thread uses it at a time.
#pragma once

#include <cstdint>
#include <string>

namespace telvo {

class File {
public:
    File() = default;
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens the file, creating it empty when missing (also when read-only);
    // the directory entry of a created file is flushed.
    // The direct flag is accepted for callers that ask for unbuffered access
    // and has no effect: these reads and writes have any offset and length.
    void open(const char* filename, bool readOnly = false, bool direct = false);

    bool is_open() const {
        return _fd >= 0;
    }
    bool bad() const {
        return _bad;
    }

    // 0 on failure.
    std::uint64_t len();
    // Shortens the file; a size not below its length does nothing.
    void truncate(std::uint64_t size);
    void write(std::uint64_t offset, const char* data, unsigned count);
    // Reading fewer bytes than asked (the end of the file came first) is
    // message assertion 10438; the buffer holds what was read.
    void read(std::uint64_t offset, char* buffer, unsigned count);
    // Flushes the file's data and metadata to the device; a failure is only
    // logged.
    void fsync() const;

    // Free bytes on the file system of path available to an unprivileged
    // user; -1 after logging a failure.
    static std::int64_t freeSpace(const std::string& path);

private:
    bool _bad = true;
    int _fd = -1;
    std::string _name;
};

}  // namespace telvo
