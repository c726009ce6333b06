#include "telvo/platform/file_permissions.h"

#include <cerrno>
#include <sys/stat.h>

namespace telvo::platform {

int filePermissions(const std::string& path, unsigned* permissions) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return errno;
    *permissions = static_cast<unsigned>(status.st_mode) & 0777u;
    return 0;
}

}  // namespace telvo::platform
