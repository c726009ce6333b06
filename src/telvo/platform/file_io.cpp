#include "telvo/platform/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>

namespace telvo::platform {

namespace {

// Data files hold the database's contents: only their owner reads them.
constexpr mode_t kNewFilePermissions = S_IRUSR | S_IWUSR;

std::atomic<DirectorySyncObserver> directorySyncObserver{nullptr};

int accessFlags(FileOpenMode mode) {
    switch (mode) {
        case FileOpenMode::kReadOnly:
            return O_RDONLY;
        case FileOpenMode::kWriteOnly:
            return O_WRONLY;
        case FileOpenMode::kReadWrite:
            break;
    }
    return O_RDWR;
}

int openWithFlags(const std::string& path, int flags, int* fd) {
    int result;
    do {
        result = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, kNewFilePermissions);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        return errno;
    *fd = result;
    return 0;
}

}  // namespace

int openFile(const std::string& path, FileOpenMode mode, int* fd) {
    return openWithFlags(path, accessFlags(mode), fd);
}

int openFileUnbuffered(const std::string& path, FileOpenMode mode, int* fd, bool* direct) {
    const int error = openWithFlags(path, accessFlags(mode) | O_DIRECT, fd);
    if (error != EINVAL) {
        *direct = error == 0;
        return error;
    }
    *direct = false;
    return openWithFlags(path, accessFlags(mode), fd);
}

int closeFile(int fd) {
    // Linux releases the descriptor even when close reports EINTR, so it
    // is never retried.
    if (::close(fd) != 0 && errno != EINTR)
        return errno;
    return 0;
}

int fileLength(int fd, std::uint64_t* length) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return errno;
    *length = static_cast<std::uint64_t>(status.st_size);
    return 0;
}

int readAt(int fd, std::uint64_t offset, void* buffer, std::size_t count, std::size_t* transferred) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *transferred = done;
            return errno;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    *transferred = done;
    return 0;
}

int writeAt(int fd, std::uint64_t offset, const void* data, std::size_t count, std::size_t* transferred) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    int error = 0;
    while (done < count) {
        const ssize_t n =
            ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (n == 0) {
            error = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (transferred)
        *transferred = done;
    return error;
}

int syncFile(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

int syncFileData(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int truncateFile(int fd, std::uint64_t length) {
    int result;
    do {
        result = ::ftruncate(fd, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

int allocateFileSpace(int fd, std::uint64_t offset, std::uint64_t length) {
    int error;
    do {
        // posix_fallocate returns the error instead of setting errno.
        error = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (error == EINTR);
    return error;
}

int renameFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int syncDirectory(const std::string& directory) {
    int error = 0;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        error = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
    }
    if (const DirectorySyncObserver observer = directorySyncObserver.load())
        observer(directory, error);
    return error;
}

void setDirectorySyncObserver(DirectorySyncObserver observer) {
    directorySyncObserver.store(observer);
}

int freeSpaceOf(const std::string& path, std::int64_t* freeBytes) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0)
        return errno;
    *freeBytes = static_cast<std::int64_t>(status.f_bavail) * static_cast<std::int64_t>(status.f_frsize);
    return 0;
}

}  // namespace telvo::platform
