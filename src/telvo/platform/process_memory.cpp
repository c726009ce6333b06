/*
 * Reads the first two page counts of the kernel's one-line report and scales them to bytes; both
 * outputs stay untouched on failure.
 */
#include "telvo/platform/process_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "telvo/platform/memory_map.h"

namespace telvo::platform {

int readProcessMemory(std::uint64_t* virtualBytes, std::uint64_t* residentBytes) {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char text[128] = {};
    // One byte is held back so that the text stays zero-terminated for sscanf.
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    // Saved before close, which may overwrite errno.
    const int readError = n < 0 ? errno : 0;
    ::close(fd);
    if (n < 0)
        return readError;
    unsigned long long virtualPages = 0;
    unsigned long long residentPages = 0;
    if (std::sscanf(text, "%llu %llu", &virtualPages, &residentPages) != 2)
        return EIO;
    *virtualBytes = virtualPages * systemPageSize();
    *residentBytes = residentPages * systemPageSize();
    return 0;
}

}  // namespace telvo::platform
