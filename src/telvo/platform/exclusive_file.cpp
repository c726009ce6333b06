#include "telvo/platform/exclusive_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace telvo::platform {

int createExclusiveFile(const std::string& path, int* fd) {
    // O_EXCL with O_CREAT fails on any existing name and never follows a
    // symbolic link; the mode leaves nothing to the group or others
    // whatever the umask.
    int result;
    do {
        result = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        return errno;
    *fd = result;
    return 0;
}

}  // namespace telvo::platform
