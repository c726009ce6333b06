/*
 * Asks stat for the device number, following symbolic links; on failure *device is left as it was.
 */
#include "telvo/platform/path_device.h"

#include <sys/stat.h>

#include <cerrno>

namespace telvo::platform {

int pathDevice(const std::string& path, std::uint64_t* device) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return errno;
    *device = static_cast<std::uint64_t>(status.st_dev);
    return 0;
}

}  // namespace telvo::platform
