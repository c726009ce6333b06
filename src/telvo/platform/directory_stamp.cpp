#include "telvo/platform/directory_stamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace telvo::platform {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t nanosOf(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * kNanosPerSecond + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

int readDirectoryStamp(const std::string& path, DirectoryStamp* stamp) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return errno;
    if (!S_ISDIR(status.st_mode))
        return ENOTDIR;
    stamp->device = static_cast<std::uint64_t>(status.st_dev);
    stamp->inode = static_cast<std::uint64_t>(status.st_ino);
    stamp->size = static_cast<std::uint64_t>(status.st_size);
    stamp->linkCount = static_cast<std::uint64_t>(status.st_nlink);
    stamp->mode = static_cast<std::uint32_t>(status.st_mode);
    stamp->contentsChangedNanos = nanosOf(status.st_mtim);
    stamp->statusChangedNanos = nanosOf(status.st_ctim);
    return 0;
}

}  // namespace telvo::platform
