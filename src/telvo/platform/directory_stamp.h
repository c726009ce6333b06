// What a directory's status tells about its entries: its identity (device
// and inode), size, link count and permission bits, and the times of its
// last change of contents and of status, to the nanosecond the file system
// keeps. Creating, removing or renaming an entry changes the contents time
// (and the status time); changing the directory's permissions or owner
// changes the status time. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace telvo::platform {

struct DirectoryStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t linkCount = 0;
    std::uint32_t mode = 0;
    // Nanoseconds since 1970-01-01T00:00:00Z, as the file system keeps them.
    std::int64_t contentsChangedNanos = 0;
    std::int64_t statusChangedNanos = 0;

    bool operator==(const DirectoryStamp&) const = default;
};

// Reads the stamp of the directory at path (symbolic links followed, as a
// listing of the path follows them). Returns 0 or the system error number;
// ENOTDIR when the path names something else than a directory.
int readDirectoryStamp(const std::string& path, DirectoryStamp* stamp);

}  // namespace telvo::platform
