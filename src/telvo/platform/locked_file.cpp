/*
 * Opens a file and locks that same descriptor without waiting, and writes through such a
 * descriptor. Interrupted calls are repeated; other errors go back to the caller.
 */
#include "telvo/platform/locked_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace telvo::platform {

int openLockedFile(const std::string& path, int* fd) {
    constexpr mode_t kLockFilePermissions = 0644;
    int opened;
    do {
        opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFilePermissions);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return errno;

    int rc;
    do {
        rc = ::flock(opened, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(opened);
        return err;
    }
    *fd = opened;
    return 0;
}

// A short write counts as success and is not continued, so the caller must compare *written with
// count.
int writeAtCurrentPosition(int fd, const void* data, std::size_t count, std::size_t* written) {
    ssize_t n;
    do {
        n = ::write(fd, data, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *written = 0;
        return errno;
    }
    *written = static_cast<std::size_t>(n);
    return 0;
}

}  // namespace telvo::platform
